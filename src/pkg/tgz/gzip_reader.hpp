#pragma once

// The gzip decoder shared by GunzipFile and UnpackTarGz: it pulls compressed bytes from a ByteStream and
// hands out the inflated bytes of every member in turn, each member checked against its CRC-32 and length.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "pkg/tgz/tgz.hpp"

namespace zelkctl::tgz {

// The bytes of a ByteStream, a chunk at a time. When the stream starts over, `fill` fails and `restarted`
// tells why; the chunk that started it over stays available for whoever reads from the start again.
class StreamInput {
 public:
  explicit StreamInput(ByteStream& stream) : stream_(stream) {}

  // Makes at least one byte available; false at the end of the stream.
  Result<bool> fill();

  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(chunk_.data()) + pos_; }
  std::size_t available() const { return chunk_.size() - pos_; }
  void consume(std::size_t n) { pos_ += n; }

  // The stream started over: reading has to begin again from its first byte, which `data` now holds.
  bool restarted() const { return restarted_; }
  void beginAgain() { restarted_ = false; }
  // The last failure of `fill` came from the stream itself (not a restart).
  bool streamFailed() const { return streamFailed_; }

 private:
  ByteStream& stream_;
  std::string_view chunk_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  bool restarted_ = false;
  bool streamFailed_ = false;
};

class GzipReader {
 public:
  explicit GzipReader(StreamInput& input);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header. Failures are those of a stream that is not gzip ("gzip: invalid
  // header", "unexpected EOF", "EOF" for no bytes at all), or of the input.
  Status start();
  // The first member's stored name: nothing without a name field, "" when it was too long to use.
  std::optional<std::string> storedName() const;
  // Inflates up to `size` bytes into `out`; 0 after the last member. Failures are those of damaged data
  // ("unexpected EOF", "gzip: invalid checksum", "flate: corrupt input before offset N (...)", a damaged
  // header of a later member), or of the input.
  Result<std::size_t> read(unsigned char* out, std::size_t size);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The name of a gzip file's content: the last element of `storedName` when that is a plain name (not empty,
// "." or "..", no control characters), else the last element of `gzipPath` without one trailing ".gz".
std::string inflatedName(const std::optional<std::string>& storedName, const std::string& gzipPath);

}  // namespace zelkctl::tgz
