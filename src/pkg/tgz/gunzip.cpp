// GunzipFile: the gzip framing (RFC 1952 header and trailer) is read here, so the stored file name is
// known before the output is created and a damaged header is told apart from damaged data; zlib
// inflates the raw deflate data of each member.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/path.hpp"
#include "pkg/tgz/tgz.hpp"

namespace zelkctl::tgz {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kMaxStoredName = 4096;  // longer stored names are skipped, not kept

// Header flag bits (RFC 1952, 2.3.1).
constexpr unsigned kFlagHcrc = 0x02;
constexpr unsigned kFlagExtra = 0x04;
constexpr unsigned kFlagName = 0x08;
constexpr unsigned kFlagComment = 0x10;
constexpr unsigned kFlagReserved = 0xe0;

const char* const kInvalidHeader = "gzip: invalid header";
const char* const kInvalidChecksum = "gzip: invalid checksum";
const char* const kUnexpectedEof = "unexpected EOF";

// Buffered reading of the .gz file.
class Input {
 public:
  Input(int fd, std::string path) : fd_(fd), path_(std::move(path)), buffer_(kBufferSize) {}

  // Makes at least one byte available; false at the end of the file.
  Result<bool> fill() {
    if (pos_ < len_) return true;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        return fail(Error::fromErrno("read", path_, err));
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  // The next byte; the end of the file reads as "unexpected EOF".
  Result<std::uint8_t> byte() {
    ZELK_TRY_ASSIGN(const bool more, fill());
    if (!more) return fail(kUnexpectedEof);
    return buffer_[pos_++];
  }

  unsigned char* data() { return buffer_.data() + pos_; }
  std::size_t available() const { return len_ - pos_; }
  void consume(std::size_t n) { pos_ += n; }

 private:
  int fd_;
  std::string path_;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct MemberHeader {
  bool hasName = false;
  std::string name;  // the stored name's bytes, when stored and not longer than kMaxStoredName
};

// Reads one member header. The caller has seen at least one byte of it, or `emptyIsEof` asks for a
// file with no bytes at all to read as "EOF".
Result<MemberHeader> readHeader(Input& in, bool emptyIsEof) {
  if (emptyIsEof) {
    ZELK_TRY_ASSIGN(const bool more, in.fill());
    if (!more) return fail("EOF");
  }
  uLong crc = crc32(0, nullptr, 0);
  auto next = [&]() -> Result<std::uint8_t> {
    ZELK_TRY_ASSIGN(const std::uint8_t b, in.byte());
    crc = crc32(crc, &b, 1);
    return b;
  };
  // The magic bytes and method are checked as they arrive, so that trailing garbage reads as such.
  constexpr std::array<std::uint8_t, 3> kLeadIn{0x1f, 0x8b, Z_DEFLATED};
  for (const std::uint8_t expected : kLeadIn) {
    ZELK_TRY_ASSIGN(const std::uint8_t b, next());
    if (b != expected) return fail(kInvalidHeader);
  }
  ZELK_TRY_ASSIGN(const unsigned flags, next());
  if ((flags & kFlagReserved) != 0) return fail(kInvalidHeader);
  for (int i = 0; i < 6; ++i) ZELK_TRY(next());  // modification time, extra flags, operating system

  MemberHeader header;
  if ((flags & kFlagExtra) != 0) {
    ZELK_TRY_ASSIGN(const std::uint8_t lo, next());
    ZELK_TRY_ASSIGN(const std::uint8_t hi, next());
    for (unsigned left = lo | (static_cast<unsigned>(hi) << 8U); left > 0; --left) ZELK_TRY(next());
  }
  if ((flags & kFlagName) != 0) {
    header.hasName = true;
    for (;;) {
      ZELK_TRY_ASSIGN(const std::uint8_t b, next());
      if (b == 0) break;
      if (header.name.size() < kMaxStoredName + 1) header.name += static_cast<char>(b);
    }
    if (header.name.size() > kMaxStoredName) header.name.clear();
  }
  if ((flags & kFlagComment) != 0) {
    for (;;) {
      ZELK_TRY_ASSIGN(const std::uint8_t b, next());
      if (b == 0) break;
    }
  }
  if ((flags & kFlagHcrc) != 0) {
    const unsigned expected = crc & 0xffffU;
    ZELK_TRY_ASSIGN(const std::uint8_t lo, in.byte());
    ZELK_TRY_ASSIGN(const std::uint8_t hi, in.byte());
    if ((lo | (static_cast<unsigned>(hi) << 8U)) != expected) return fail(kInvalidHeader);
  }
  return header;
}

// The last element of `path`, trailing "/" ignored; "" when `path` holds nothing but slashes.
std::string lastElement(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `name` can name a file of its own in the output directory: not empty, "." or "..", and free
// of control characters (a line break in a file name would garble every message that shows it).
bool plainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::string outputName(const MemberHeader& header, const std::string& src) {
  if (header.hasName) {
    std::string name = lastElement(header.name);
    if (plainName(name)) return name;
  }
  const std::size_t slash = src.rfind('/');
  std::string name = slash == std::string::npos ? src : src.substr(slash + 1);
  if (name.ends_with(".gz")) name.resize(name.size() - 3);
  return name;
}

// Random letters for a temporary file's name.
std::string randomSuffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kLetters[device() % (sizeof kLetters - 1)];
  return suffix;
}

struct InflateStream {
  z_stream z{};
  bool ready = false;
  ~InflateStream() {
    if (ready) inflateEnd(&z);
  }
};

// Inflates every member of `in` (whose first header has been read) into `out`.
Status inflateMembers(Input& in, int out, const std::string& outPath) {
  InflateStream stream;
  if (inflateInit2(&stream.z, -MAX_WBITS) != Z_OK) return fail("out of memory");
  stream.ready = true;
  std::vector<unsigned char> buffer(kBufferSize);
  std::uint64_t consumed = 0;  // compressed bytes of the current member, for error texts

  for (;;) {
    uLong crc = crc32(0, nullptr, 0);
    std::uint32_t size = 0;
    for (int r = Z_OK; r != Z_STREAM_END;) {
      ZELK_TRY_ASSIGN(const bool more, in.fill());
      if (!more) return fail(kUnexpectedEof);
      stream.z.next_in = in.data();
      stream.z.avail_in = static_cast<uInt>(in.available());
      stream.z.next_out = buffer.data();
      stream.z.avail_out = static_cast<uInt>(buffer.size());
      r = inflate(&stream.z, Z_NO_FLUSH);
      const std::size_t used = in.available() - stream.z.avail_in;
      in.consume(used);
      consumed += used;
      if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
        const char* why = stream.z.msg != nullptr ? stream.z.msg : "invalid data";
        return fail("flate: corrupt input before offset " + std::to_string(consumed) + " (" + why + ")");
      }
      if (r == Z_MEM_ERROR) return fail("out of memory");
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return fail("inflate failed (" + std::to_string(r) + ")");
      const std::size_t produced = buffer.size() - stream.z.avail_out;
      crc = crc32(crc, buffer.data(), static_cast<uInt>(produced));
      size += static_cast<std::uint32_t>(produced);  // ISIZE is the length modulo 2^32
      ZELK_TRY(writeAll(out, std::string_view(reinterpret_cast<const char*>(buffer.data()), produced), outPath));
    }

    std::array<std::uint8_t, 8> trailer{};
    for (auto& b : trailer) {
      ZELK_TRY_ASSIGN(b, in.byte());
    }
    auto le32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(trailer[at]) | static_cast<std::uint32_t>(trailer[at + 1]) << 8U |
             static_cast<std::uint32_t>(trailer[at + 2]) << 16U | static_cast<std::uint32_t>(trailer[at + 3]) << 24U;
    };
    if (le32(0) != static_cast<std::uint32_t>(crc) || le32(4) != size) return fail(kInvalidChecksum);

    // Another member may follow; anything else after a member is damage.
    ZELK_TRY_ASSIGN(const bool more, in.fill());
    if (!more) return {};
    ZELK_TRY(readHeader(in, false));
    if (inflateReset(&stream.z) != Z_OK) return fail("out of memory");
    consumed = 0;
  }
}

}  // namespace

Result<std::string> GunzipFile(const std::string& src, const std::string& dstDir, Source source) {
  UniqueFd srcFd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!srcFd) {
    const int err = errno;
    return fail(Error::wrap("error opening .gz file", Error::fromErrno("open", src, err)));
  }
  Input in(srcFd.get(), src);
  auto header = readHeader(in, true);
  if (!header) return fail(Error::wrap("error creating gzip reader", header.error()));

  const std::string outPath = path::join({dstDir, outputName(*header, src)});
  // Truncating the .gz file itself (a stored name equal to its own) would destroy the input.
  struct stat srcStat {};
  struct stat outStat {};
  if (::fstat(srcFd.get(), &srcStat) == 0 && ::stat(outPath.c_str(), &outStat) == 0 &&
      srcStat.st_dev == outStat.st_dev && srcStat.st_ino == outStat.st_ino) {
    return fail(Error::wrap("error creating output file", Error(outPath + " is the .gz file itself")));
  }
  // The stored name comes from the download, so whatever it names is never opened: the content goes to
  // a new file of our own (O_EXCL, and O_NOFOLLOW) beside it, which replaces the name only once the
  // whole stream has inflated and checked out. rename replaces a symbolic link there instead of
  // writing through it, and a failure leaves whatever had the name untouched.
  if (::lstat(outPath.c_str(), &outStat) == 0 && S_ISDIR(outStat.st_mode)) {
    return fail(Error::wrap("error creating output file", Error::fromErrno("open", outPath, EISDIR)));
  }
  const std::string temporaryPrefix = path::dir(outPath) + "/." + lastElement(outPath) + ".tmp-";
  std::string temporary;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    temporary = temporaryPrefix + randomSuffix();
    out.reset(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out && errno != EEXIST) break;
  }
  if (!out) {
    const int err = errno;
    return fail(Error::wrap("error creating output file", Error::fromErrno("open", outPath, err)));
  }

  Status inflated = inflateMembers(in, out.get(), outPath);
  if (inflated && out.close() != 0) {
    const int err = errno;
    inflated = fail(Error::fromErrno("close", outPath, err));
  }
  if (!inflated) {
    out.reset();
    ::unlink(temporary.c_str());
    return fail(Error::wrap("error decompressing file", inflated.error()));
  }
  if (::rename(temporary.c_str(), outPath.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail(Error::wrap("error creating output file", Error::fromErrno("rename", outPath, err)));
  }
  srcFd.reset();
  if (source == Source::remove) ::unlink(src.c_str());
  return outPath;
}

}  // namespace zelkctl::tgz
