// GunzipFile: zlib reads the gzip framing and inflates. The first member's header is read on its own
// (inflate stops right after it), so the stored file name is known before the output is created and a
// damaged header is told apart from damaged data.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/path.hpp"
#include "pkg/tgz/tgz.hpp"

namespace zelkctl::tgz {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kMaxStoredName = 4096;  // longer stored names are not used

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

// A zlib stream that reads gzip members only (no zlib or raw deflate), with the header of the current
// member reported into `header`.
class GzipStream {
 public:
  GzipStream() = default;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() {
    if (ready_) inflateEnd(&z_);
  }

  Status init() {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return fail("out of memory");
    ready_ = true;
    return watchHeader(true);
  }

  // Starts the next member; its header is read but not kept.
  Status reset() {
    if (inflateReset(&z_) != Z_OK) return fail("out of memory");
    return watchHeader(false);
  }

  // Runs inflate over what `in` holds, writing to `out`; returns inflate's result and counts the input used.
  int run(Input& in, std::vector<unsigned char>& out, int flush, std::size_t& used) {
    z_.next_in = in.data();
    z_.avail_in = static_cast<uInt>(in.available());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z_, flush);
    used = in.available() - z_.avail_in;
    in.consume(used);
    return r;
  }

  std::size_t produced(const std::vector<unsigned char>& out) const { return out.size() - z_.avail_out; }
  bool headerDone() const { return header_.done != 0; }
  const char* message() const { return z_.msg; }

  // The first member's stored name: nullopt without a name field, "" when it was too long to use.
  std::optional<std::string> storedName() const {
    if (header_.name == Z_NULL) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(name_.data());
    const std::size_t length = strnlen(bytes, name_.size());
    return length > kMaxStoredName ? std::string() : std::string(bytes, length);
  }

 private:
  Status watchHeader(bool keepName) {
    header_ = gz_header{};
    if (keepName) {
      name_.assign(kMaxStoredName + 1, 0);  // a longer name fills it without its NUL
      header_.name = name_.data();
      header_.name_max = static_cast<uInt>(name_.size());
    }
    if (inflateGetHeader(&z_, &header_) != Z_OK) return fail("out of memory");
    return {};
  }

  z_stream z_{};
  gz_header header_{};
  std::vector<Bytef> name_;
  bool ready_ = false;
};

// Reads the header of the member that starts at `in`, stopping before its data. zlib waits for whole
// fields, so a file that ends inside the header is told apart from one that is not gzip by its first
// bytes: only a cut-off beginning of the magic bytes and method reads as "unexpected EOF".
Status readHeader(Input& in, GzipStream& stream, std::vector<unsigned char>& out) {
  static constexpr std::array<unsigned char, 3> kLeadIn{0x1f, 0x8b, Z_DEFLATED};
  std::array<unsigned char, 3> lead{};
  std::size_t leadLength = 0;
  while (!stream.headerDone()) {
    ZELK_TRY_ASSIGN(const bool more, in.fill());
    if (!more) {
      const bool gzip = std::equal(lead.begin(), lead.begin() + static_cast<long>(leadLength), kLeadIn.begin());
      return fail(gzip ? kUnexpectedEof : kInvalidHeader);
    }
    const std::size_t take = std::min(lead.size() - leadLength, in.available());
    std::copy_n(in.data(), take, lead.begin() + static_cast<long>(leadLength));
    leadLength += take;

    std::size_t used = 0;
    const int r = stream.run(in, out, Z_BLOCK, used);
    if (r == Z_DATA_ERROR) return fail(kInvalidHeader);
    if (r == Z_MEM_ERROR) return fail("out of memory");
    if (r != Z_OK && r != Z_BUF_ERROR) return fail("inflate failed (" + std::to_string(r) + ")");
  }
  return {};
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

std::string outputName(const std::optional<std::string>& storedName, const std::string& src) {
  if (storedName) {
    std::string name = lastElement(*storedName);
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

bool isChecksumMessage(const char* message) {
  return message != nullptr &&
         (std::strcmp(message, "incorrect data check") == 0 || std::strcmp(message, "incorrect length check") == 0);
}

// Inflates every member of `in` (whose first header has been read) into `out`, each checked against the
// CRC-32 and length of its trailer.
Status inflateMembers(Input& in, GzipStream& stream, std::vector<unsigned char>& buffer, int out,
                      const std::string& outPath) {
  for (;;) {
    std::uint64_t consumed = 0;  // compressed bytes of the current member, for error texts
    for (int r = Z_OK; r != Z_STREAM_END;) {
      ZELK_TRY_ASSIGN(const bool more, in.fill());
      if (!more) return fail(kUnexpectedEof);
      std::size_t used = 0;
      r = stream.run(in, buffer, Z_NO_FLUSH, used);
      consumed += used;
      if (r == Z_DATA_ERROR) {
        if (isChecksumMessage(stream.message())) return fail(kInvalidChecksum);
        const char* why = stream.message() != nullptr ? stream.message() : "invalid data";
        return fail("flate: corrupt input before offset " + std::to_string(consumed) + " (" + why + ")");
      }
      if (r == Z_MEM_ERROR) return fail("out of memory");
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return fail("inflate failed (" + std::to_string(r) + ")");
      const std::size_t produced = stream.produced(buffer);
      ZELK_TRY(writeAll(out, std::string_view(reinterpret_cast<const char*>(buffer.data()), produced), outPath));
    }

    // Another member may follow; anything else after a member is damage.
    ZELK_TRY_ASSIGN(const bool more, in.fill());
    if (!more) return {};
    ZELK_TRY(stream.reset());
    ZELK_TRY(readHeader(in, stream, buffer));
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
  GzipStream stream;
  std::vector<unsigned char> buffer(kBufferSize);
  const Status header = [&]() -> Status {
    ZELK_TRY(stream.init());
    ZELK_TRY_ASSIGN(const bool more, in.fill());
    if (!more) return fail("EOF");
    return readHeader(in, stream, buffer);
  }();
  if (!header) return fail(Error::wrap("error creating gzip reader", header.error()));

  const std::string outPath = path::join({dstDir, outputName(stream.storedName(), src)});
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
  // The output is an intermediate file, unpacked and deleted right after, so it is not flushed to disk
  // (PendingFile would): the flush would write the whole bundle to the device's flash once more, for a
  // file that no crash recovery reads.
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

  Status inflated = inflateMembers(in, stream, buffer, out.get(), outPath);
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
