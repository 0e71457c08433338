// UnpackTarGz: a .tar.gz unpacked as its bytes arrive, in pieces of any size, with failures of the stream,
// of the gzip data and of the archive told apart, and a stream that starts over.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/tgz/tgz.hpp"
#include "tests/support/tgz_fixtures.hpp"

namespace zelkctl::tgz {
namespace {

using testsupport::exists;
using testsupport::GzipMember;
using testsupport::makeGzip;
using testsupport::makeTar;
using testsupport::permissionsOf;
using testsupport::readFile;
using testsupport::TarMember;
using testsupport::TempDir;

// A stream that hands out `parts` one after another. A part may start the stream over, or be a failure.
struct Part {
  std::string bytes;
  bool restarted = false;
  std::string failure{};  // not empty: this call fails with it
};

class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(std::vector<Part> parts) : parts_(std::move(parts)) {}

  Result<StreamChunk> next() override {
    if (next_ == parts_.size()) return StreamChunk{};
    const Part& part = parts_[next_++];
    if (!part.failure.empty()) return fail(part.failure);
    return StreamChunk{part.bytes, part.restarted};
  }

 private:
  std::vector<Part> parts_;
  std::size_t next_ = 0;
};

// `bytes` in pieces of 1 to `largest` bytes, the sizes cycling.
std::vector<Part> inPieces(const std::string& bytes, std::size_t largest) {
  std::vector<Part> parts;
  std::size_t size = 1;
  for (std::size_t at = 0; at < bytes.size(); at += size, size = size % largest + 1) {
    parts.push_back(Part{bytes.substr(at, size)});
  }
  return parts;
}

class UnpackTarGzTest : public ::testing::Test {
 protected:
  // The bytes of a .tar.gz holding `members`; the gzip header stores `storedName` when given.
  std::string bundle(const std::vector<TarMember>& members, std::optional<std::string> storedName = std::nullopt) {
    const std::string tar = dir_ / ("a" + std::to_string(++files_) + ".tar");
    makeTar(tar, members);
    const std::string gz = tar + ".gz";
    makeGzip(gz, {GzipMember(readFile(tar), std::move(storedName))});
    return readFile(gz);
  }

  std::vector<TarMember> release(const std::string& program) {
    return {{"zelk/", '5', 0755},
            {"zelk/conf/", '5', 0700},
            {"zelk/conf/conf.json", '0', 0640, R"({"zelk":{}})"},
            {"zelk/zelk", '0', 0755, program}};
  }

  testsupport::ScopedUmask umask_{022};
  TempDir dir_;
  int files_ = 0;
};

TEST_F(UnpackTarGzTest, a_bundle_unpacks_as_it_arrives_in_pieces_of_any_size) {
  const std::string program = testsupport::randomBytes(300 * 1024);  // several buffers' worth
  const std::string bytes = bundle(release(program));
  for (const std::size_t largest : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(largest);
    const std::string dst = dir_ / ("opt" + std::to_string(largest));
    ScriptedStream stream(inPieces(bytes, largest));

    const Status unpacked = UnpackTarGz(stream, dst, "assets.tar.gz");

    ASSERT_TRUE(unpacked) << unpacked.error().text();
    EXPECT_EQ(readFile(dst + "/zelk/conf/conf.json"), R"({"zelk":{}})");
    EXPECT_TRUE(readFile(dst + "/zelk/zelk") == program);
    EXPECT_EQ(permissionsOf(dst + "/zelk/conf"), 0700U);
    EXPECT_EQ(permissionsOf(dst + "/zelk/zelk"), 0755U);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dst)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"zelk"}) << "nothing but the tree: no bundle, no inflated archive";
  }
}

TEST_F(UnpackTarGzTest, failures_name_their_source_with_the_texts_of_the_file_operations) {
  const std::string good = bundle(release("agent"));
  std::string badChecksum = good;
  badChecksum[badChecksum.size() - 8] ^= 0x55;  // the CRC-32 of the trailer
  std::string corrupt = good;
  for (std::size_t i = 20; i < 40; ++i) corrupt[i] = '\xff';
  const std::string hostile = bundle({{"zelk/", '5'}, {"../escape", '0', 0644, "x"}});
  std::string damagedTar;
  {
    // A tar whose first header's checksum is wrong, stored under its own name.
    const std::string tar = dir_ / "damaged.tar";
    makeTar(tar, release("agent"));
    std::string bytes = readFile(tar);
    bytes[148] = 'x';
    makeGzip(tar + ".gz", {GzipMember(bytes, std::string("bundle.tar"))});
    damagedTar = readFile(tar + ".gz");
  }
  const std::string dst = dir_ / "opt";
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string error;  // the start of the failure's text
  };
  const std::vector<Case> cases = {
      {"not gzip", {{"<html>Not Found</html>"}}, "error creating gzip reader: gzip: invalid header"},
      {"nothing at all", {}, "error creating gzip reader: EOF"},
      {"cut inside the header", {{good.substr(0, 2)}}, "error creating gzip reader: unexpected EOF"},
      {"cut inside the data", {{good.substr(0, good.size() / 2)}}, "error decompressing file: unexpected EOF"},
      {"wrong checksum", inPieces(badChecksum, 512), "error decompressing file: gzip: invalid checksum"},
      {"corrupt data", {{corrupt}}, "error decompressing file: flate: corrupt input before offset "},
      {"stream failure",
       {{good.substr(0, 100)}, {"", false, "Get \"https://x/a\": connection reset"}},
       "Get \"https://x/a\": connection reset"},
      {"damaged archive", {{damagedTar}}, "read tar archive " + dst + "/bundle.tar: "},
      {"entry outside", {{hostile}}, "tar entry \"../escape\" refused: it would land outside " + dst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dst);
    ScriptedStream stream(c.parts);

    const Status unpacked = UnpackTarGz(stream, dst, "assets.tar.gz");

    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().text().starts_with(c.error)) << unpacked.error().text();
    EXPECT_FALSE(exists(dir_ / "escape"));
  }
}

TEST_F(UnpackTarGzTest, a_stream_that_starts_over_replaces_what_its_first_bytes_unpacked) {
  // The first body breaks off inside its second file; the second body is another release.
  const std::string first = bundle({{"zelk/", '5', 0755},
                                    {"zelk/old-only/", '5', 0755},
                                    {"zelk/old-only/a", '0', 0644, "old a"},
                                    {"zelk/big", '0', 0644, testsupport::randomBytes(200 * 1024)}});
  const std::string second = bundle(release("new agent"));
  std::vector<Part> parts = inPieces(first.substr(0, first.size() - 1000), 4096);
  std::vector<Part> again = inPieces(second, 4096);
  again.front().restarted = true;
  parts.insert(parts.end(), again.begin(), again.end());
  const std::string dst = dir_ / "opt";
  ScriptedStream stream(parts);

  const Status unpacked = UnpackTarGz(stream, dst, "assets.tar.gz");

  ASSERT_TRUE(unpacked) << unpacked.error().text();
  EXPECT_FALSE(exists(dst + "/zelk/old-only")) << "what the first body unpacked is gone";
  EXPECT_FALSE(exists(dst + "/zelk/big"));
  EXPECT_EQ(readFile(dst + "/zelk/zelk"), "new agent");
  EXPECT_EQ(readFile(dst + "/zelk/conf/conf.json"), R"({"zelk":{}})");
}

TEST_F(UnpackTarGzTest, a_start_over_keeps_what_was_there_before) {
  const std::string dst = dir_ / "opt";
  std::filesystem::create_directories(dst + "/zelk");
  testsupport::writeFile(dst + "/keep", "not ours");
  const std::string bytes = bundle(release("agent"));
  std::vector<Part> parts = {Part{bytes.substr(0, bytes.size() / 2)}, Part{bytes, true}};
  ScriptedStream stream(parts);

  ASSERT_TRUE(UnpackTarGz(stream, dst, "assets.tar.gz"));

  EXPECT_EQ(readFile(dst + "/keep"), "not ours");
  EXPECT_EQ(readFile(dst + "/zelk/zelk"), "agent");
}

}  // namespace
}  // namespace zelkctl::tgz
