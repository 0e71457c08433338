// The gzip reader and GunzipFile: zlib reads the gzip framing and inflates. The first member's header is
// read on its own (inflate stops right after it), so the stored file name is known before any output is
// made and a damaged header is told apart from damaged data.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/path.hpp"
#include "pkg/tgz/gzip_reader.hpp"
#include "pkg/tgz/tgz.hpp"

namespace zelkctl::tgz {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kMaxStoredName = 4096;  // longer stored names are not used

const char* const kInvalidHeader = "gzip: invalid header";
const char* const kInvalidChecksum = "gzip: invalid checksum";
const char* const kUnexpectedEof = "unexpected EOF";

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

  // Runs inflate over what `in` holds, writing to `out`; returns inflate's result and counts the input used
  // and the output produced.
  int run(StreamInput& in, unsigned char* out, std::size_t size, int flush, std::size_t& used, std::size_t& produced) {
    z_.next_in = const_cast<Bytef*>(in.data());  // zlib's interface; the input is only read
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.available(), UINT32_MAX));
    const uInt before = z_.avail_in;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(size);
    const int r = inflate(&z_, flush);
    used = before - z_.avail_in;
    produced = size - z_.avail_out;
    in.consume(used);
    return r;
  }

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
// fields, so a stream that ends inside the header is told apart from one that is not gzip by its first
// bytes: only a cut-off beginning of the magic bytes and method reads as "unexpected EOF".
Status readHeader(StreamInput& in, GzipStream& stream) {
  static constexpr std::array<unsigned char, 3> kLeadIn{0x1f, 0x8b, Z_DEFLATED};
  std::array<unsigned char, 3> lead{};
  std::size_t leadLength = 0;
  unsigned char scratch[1];  // a header inflates to nothing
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
    std::size_t produced = 0;
    const int r = stream.run(in, scratch, sizeof scratch, Z_BLOCK, used, produced);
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

// The bytes of a file, read through a fixed buffer.
class FileStream final : public ByteStream {
 public:
  FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)), buffer_(kBufferSize) {}

  Result<StreamChunk> next() override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n >= 0) return StreamChunk{std::string_view(buffer_.data(), static_cast<std::size_t>(n)), false};
      const int err = errno;
      if (err != EINTR) return fail(Error::fromErrno("read", path_, err));
    }
  }

 private:
  int fd_;
  std::string path_;
  std::vector<char> buffer_;
};

}  // namespace

Result<bool> StreamInput::fill() {
  if (pos_ < chunk_.size()) return true;
  while (!ended_) {
    auto chunk = stream_.next();
    if (!chunk) {
      streamFailed_ = true;
      return fail(chunk.error());
    }
    chunk_ = chunk->bytes;
    pos_ = 0;
    ended_ = chunk_.empty();
    if (chunk->restarted) {
      restarted_ = true;
      return fail("the stream started over");
    }
    if (!chunk_.empty()) return true;
  }
  return false;
}

class GzipReader::Impl {
 public:
  explicit Impl(StreamInput& in) : in_(in) {}

  Status start() {
    ZELK_TRY(stream_.init());
    ZELK_TRY_ASSIGN(const bool more, in_.fill());
    if (!more) return fail("EOF");
    ZELK_TRY(readHeader(in_, stream_));
    storedName_ = stream_.storedName();
    return {};
  }

  const std::optional<std::string>& storedName() const { return storedName_; }

  Result<std::size_t> read(unsigned char* out, std::size_t size) {
    while (!ended_) {
      if (betweenMembers_) {
        // Another member may follow; anything else after a member is damage.
        ZELK_TRY_ASSIGN(const bool more, in_.fill());
        if (!more) {
          ended_ = true;
          break;
        }
        ZELK_TRY(stream_.reset());
        ZELK_TRY(readHeader(in_, stream_));
        betweenMembers_ = false;
        consumed_ = 0;
      }
      ZELK_TRY_ASSIGN(const bool more, in_.fill());
      if (!more) return fail(kUnexpectedEof);
      std::size_t used = 0;
      std::size_t produced = 0;
      const int r = stream_.run(in_, out, size, Z_NO_FLUSH, used, produced);
      consumed_ += used;
      if (r == Z_DATA_ERROR) {
        if (isChecksumMessage(stream_.message())) return fail(kInvalidChecksum);
        const char* why = stream_.message() != nullptr ? stream_.message() : "invalid data";
        return fail("flate: corrupt input before offset " + std::to_string(consumed_) + " (" + why + ")");
      }
      if (r == Z_MEM_ERROR) return fail("out of memory");
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return fail("inflate failed (" + std::to_string(r) + ")");
      if (r == Z_STREAM_END) betweenMembers_ = true;
      if (produced > 0) return produced;
    }
    return std::size_t{0};
  }

 private:
  StreamInput& in_;
  GzipStream stream_;
  std::optional<std::string> storedName_;
  bool betweenMembers_ = false;
  bool ended_ = false;
  std::uint64_t consumed_ = 0;  // compressed bytes of the current member, for error texts
};

GzipReader::GzipReader(StreamInput& input) : impl_(std::make_unique<Impl>(input)) {}
GzipReader::~GzipReader() = default;
Status GzipReader::start() { return impl_->start(); }
std::optional<std::string> GzipReader::storedName() const { return impl_->storedName(); }
Result<std::size_t> GzipReader::read(unsigned char* out, std::size_t size) { return impl_->read(out, size); }

std::string inflatedName(const std::optional<std::string>& storedName, const std::string& gzipPath) {
  if (storedName) {
    std::string name = lastElement(*storedName);
    if (plainName(name)) return name;
  }
  const std::size_t slash = gzipPath.rfind('/');
  std::string name = slash == std::string::npos ? gzipPath : gzipPath.substr(slash + 1);
  if (name.ends_with(".gz")) name.resize(name.size() - 3);
  return name;
}

Result<std::string> GunzipFile(const std::string& src, const std::string& dstDir, Source source) {
  UniqueFd srcFd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!srcFd) {
    const int err = errno;
    return fail(Error::wrap("error opening .gz file", Error::fromErrno("open", src, err)));
  }
  FileStream file(srcFd.get(), src);
  StreamInput in(file);
  GzipReader reader(in);
  if (const Status header = reader.start(); !header)
    return fail(Error::wrap("error creating gzip reader", header.error()));

  const std::string outPath = path::join({dstDir, inflatedName(reader.storedName(), src)});
  // Truncating the .gz file itself (a stored name equal to its own) would destroy the input.
  struct stat srcStat {};
  struct stat outStat {};
  if (::fstat(srcFd.get(), &srcStat) == 0 && ::stat(outPath.c_str(), &outStat) == 0 &&
      srcStat.st_dev == outStat.st_dev && srcStat.st_ino == outStat.st_ino) {
    return fail(Error::wrap("error creating output file", Error(outPath + " is the .gz file itself")));
  }
  // The stored name comes from the file, so whatever it names is never opened: the content goes to a new
  // file of our own (O_EXCL, and O_NOFOLLOW) beside it, which replaces the name only once the whole stream
  // has inflated and checked out. rename replaces a symbolic link there instead of writing through it, and a
  // failure leaves whatever had the name untouched.
  if (::lstat(outPath.c_str(), &outStat) == 0 && S_ISDIR(outStat.st_mode)) {
    return fail(Error::wrap("error creating output file", Error::fromErrno("open", outPath, EISDIR)));
  }
  // The output is not flushed to disk (PendingFile would): it is a plain inflate, not a file the device's
  // recovery depends on.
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

  std::vector<unsigned char> buffer(kBufferSize);
  Status inflated = [&]() -> Status {
    for (;;) {
      ZELK_TRY_ASSIGN(const std::size_t n, reader.read(buffer.data(), buffer.size()));
      if (n == 0) return {};
      ZELK_TRY(writeAll(out.get(), std::string_view(reinterpret_cast<const char*>(buffer.data()), n), outPath));
    }
  }();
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
