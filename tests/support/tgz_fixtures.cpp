/*
 * Builds tar and gzip fixtures by describing their members in JSON and letting an embedded Python
 * script write the archive. makeTar and makeGzip turn their member lists into a JSON array, with
 * binary content as hex, and pass it to runPython, which runs the script through runCommand and
 * throws when it fails. Timestamps and the random seed are fixed, so they do not vary between
 * runs.
 */
#include "tests/support/tgz_fixtures.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zelkctl::testsupport {

namespace {

// Only a regular file ('0') gets its size and content written; for other types the content is
// ignored.
constexpr const char* kMakeTar = R"(
import io, json, sys, tarfile
described = json.load(open(sys.argv[1]))
with tarfile.open(sys.argv[2], "w", format=tarfile.PAX_FORMAT) as out:
    for m in described:
        info = tarfile.TarInfo(m["name"])
        info.type = m["type"].encode()
        info.mode = m["mode"]
        info.mtime = 1700000000
        info.linkname = m["link"]
        data = bytes.fromhex(m["content"])
        if info.type == tarfile.REGTYPE:
            info.size = len(data)
            out.addfile(info, io.BytesIO(data))
        else:
            out.addfile(info)
)";

// Header and trailer are packed by hand, so deflate runs raw (-15), without zlib's own wrapper.
// Each optional field sets its flag bit: a name and a header CRC give 8 | 2 = 10. The header CRC
// is the low 16 bits of the CRC-32 over all header bytes before it, so it has to be added last.
// The extra field's length 6 covers "AB", a two-byte length of 2 and "zz".
constexpr const char* kMakeGzip = R"(
import json, struct, sys, zlib
out = bytearray()
for m in json.load(open(sys.argv[1])):
    data = bytes.fromhex(m["data"])
    flags, rest = 0, bytearray()
    if m["extra"]:
        flags |= 4
        rest += struct.pack("<H", 6) + b"AB\x02\x00zz"
    if m["name"] is not None:
        flags |= 8
        rest += bytes.fromhex(m["name"]) + b"\0"
    if m["comment"]:
        flags |= 16
        rest += b"made for a test\0"
    if m["hcrc"]:
        flags |= 2
    header = bytearray(b"\x1f\x8b\x08") + bytes([flags]) + struct.pack("<I", 1700000000) + b"\x00\x03" + rest
    if m["hcrc"]:
        header += struct.pack("<H", zlib.crc32(header) & 0xffff)
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    out += header + deflate.compress(data) + deflate.flush()
    out += struct.pack("<II", zlib.crc32(data), len(data) & 0xffffffff)
open(sys.argv[2], "wb").write(out)
)";

// Hex carries arbitrary bytes through JSON, whose strings must be UTF-8. The cast keeps a byte
// such as 0xe9 from going negative where char is signed; it becomes "e9".
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[(static_cast<unsigned char>(c) >> 4U) & 0xfU];
    out += kDigits[static_cast<unsigned char>(c) & 0xfU];
  }
  return out;
}

// Runs `script` with /usr/bin/python3, handing it the JSON `described` (the members to write) in a file and `output`.
void runPython(const char* script, const nlohmann::json& described, const std::string& output) {
  // Removed on return, which is late enough because runCommand waits for python3 to finish.
  TempDir scratch;
  writeFile(scratch / "script.py", script);
  writeFile(scratch / "members.json", described.dump());
  const int status = runCommand("/usr/bin/python3 " + shellQuote(scratch / "script.py") + " " +
                                shellQuote(scratch / "members.json") + " " + shellQuote(output));
  if (status != 0) throw std::runtime_error("python3 fixture failed with status " + std::to_string(status));
}

}  // namespace

std::string randomBytes(std::size_t size) {
  // The fixed seed gives the same bytes on every call, and a shorter result is a prefix of a
  // longer one.
  std::mt19937 generator(42);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xffU);
  return out;
}

int runCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void makeTar(const std::string& path, const std::vector<TarMember>& members) {
  nlohmann::json described = nlohmann::json::array();
  for (const TarMember& m : members) {
    // Unlike the content, name and link go in as they are, so they must be valid UTF-8 or dump()
    // throws.
    described.push_back({{"name", m.name},
                         {"type", std::string(1, m.type)},
                         {"mode", m.mode},
                         {"content", hex(m.content)},
                         {"link", m.link}});
  }
  runPython(kMakeTar, described, path);
}

void makeGzip(const std::string& path, const std::vector<GzipMember>& members) {
  nlohmann::json described = nlohmann::json::array();
  for (const GzipMember& m : members) {
    described.push_back({{"data", hex(m.data)},
                         {"name", m.name ? nlohmann::json(hex(*m.name)) : nlohmann::json(nullptr)},
                         {"extra", m.extra},
                         {"comment", m.comment},
                         {"hcrc", m.headerCrc}});
  }
  runPython(kMakeGzip, described, path);
}

}  // namespace zelkctl::testsupport
