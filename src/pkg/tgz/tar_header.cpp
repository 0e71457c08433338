/*
 * Builds the blocks that stand before an entry's content in a tar archive. encodeTarHeader
 * compares each value with its field, gathers PAX records for those that do not fit, and emits
 * them under a type 'x' header ahead of the entry's own. Both headers come from ustarBlock. The
 * comparison has to come first, because the field writers cut off excess without reporting it.
 */
#include "pkg/tgz/tar_header.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace zelkctl::tgz {

namespace {

// Field offsets and widths of the ustar header.
struct Field {
  std::size_t offset;
  std::size_t width;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeflag = 156;
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};

using Block = std::array<char, kTarBlockSize>;

// Text shorter than the field leaves the block's zero bytes behind it; text that fills the field
// gets no NUL.
void putText(Block& block, Field field, std::string_view text) {
  std::copy_n(text.begin(), std::min(text.size(), field.width), block.begin() + static_cast<long>(field.offset));
}

// The largest value an octal field of `width` bytes holds (width - 1 digits and a NUL).
constexpr std::uint64_t octalLimit(Field field) { return (std::uint64_t{1} << (3 * (field.width - 1))) - 1; }

// Fills the field from its last digit backwards, three bits a digit, with leading zeros: 0644 in a
// width of 8 becomes "0000644" and a NUL. Bits beyond the field are dropped.
void putOctal(Block& block, Field field, std::uint64_t value) {
  std::size_t at = field.offset + field.width - 1;
  block[at] = '\0';
  while (at > field.offset) {
    block[--at] = static_cast<char>('0' + (value & 7U));
    value >>= 3U;
  }
}

// One PAX record: "<length> <key>=<value>\n", the length counting the whole record.
std::string paxRecord(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;
  // The length includes its own digits, so the count grows until it agrees with itself. A "path"
  // of 130 bytes has a body of 137; one and two digits give 138 and 139, three give 140, which has
  // three digits.
  std::size_t digits = 1;
  while (std::to_string(body + digits).size() != digits) ++digits;
  std::string record = std::to_string(body + digits);
  record += ' ';
  record += key;
  record += '=';
  record += value;
  record += '\n';
  return record;
}

Block ustarBlock(std::string_view name, char typeflag, std::uint32_t mode, std::uint64_t uid, std::uint64_t gid,
                 std::uint64_t size, std::uint64_t mtime, std::string_view linkname = {}) {
  Block block{};
  putText(block, kName, name);
  putText(block, kLinkname, linkname);
  putOctal(block, kMode, mode);
  putOctal(block, kUid, uid);
  putOctal(block, kGid, gid);
  putOctal(block, kSize, size);
  putOctal(block, kMtime, mtime);
  block[kTypeflag] = typeflag;
  putText(block, kMagic, std::string_view("ustar\0", 6));
  putText(block, kVersion, "00");
  putOctal(block, kDevMajor, 0);
  putOctal(block, kDevMinor, 0);

  // The checksum is taken with its own field blank and must follow all other writes to the block.
  std::fill_n(block.begin() + static_cast<long>(kChecksum.offset), kChecksum.width, ' ');
  unsigned sum = 0;
  // Bytes count as 0 to 255; a signed char would subtract for non-ASCII names.
  for (const char c : block) sum += static_cast<unsigned char>(c);
  putOctal(block, Field{kChecksum.offset, 7}, sum);  // six digits, a NUL, and the blank left in place
  return block;
}

}  // namespace

std::string encodeTarHeader(const TarHeader& header) {
  std::string records;
  // Exactly 100 bytes still fit, so no record is written for them.
  if (header.name.size() > kName.width) records += paxRecord("path", header.name);
  if (header.linkname.size() > kLinkname.width) records += paxRecord("linkpath", header.linkname);
  // Seven octal digits reach 2097151; a larger id goes to a record and its field holds 0.
  const bool uidFits = header.uid <= octalLimit(kUid);
  if (!uidFits) records += paxRecord("uid", std::to_string(header.uid));
  const bool gidFits = header.gid <= octalLimit(kGid);
  if (!gidFits) records += paxRecord("gid", std::to_string(header.gid));
  const bool sizeFits = header.size <= octalLimit(kSize);
  if (!sizeFits) records += paxRecord("size", std::to_string(header.size));
  // A time before the epoch has no octal form here, so -1 becomes a record.
  const bool mtimeFits = header.mtime >= 0 && static_cast<std::uint64_t>(header.mtime) <= octalLimit(kMtime);
  if (!mtimeFits) records += paxRecord("mtime", std::to_string(header.mtime));
  const std::uint64_t mtime = mtimeFits ? static_cast<std::uint64_t>(header.mtime) : 0;

  std::string out;
  if (!records.empty()) {
    std::string_view base = header.name;
    if (const std::size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    const std::string paxName = "PaxHeaders/" + std::string(base);
    // The size given is that of the records without their padding.
    const Block pax = ustarBlock(paxName, 'x', 0644, 0, 0, records.size(), mtime);
    out.append(pax.data(), pax.size());
    out += records;
    // The outer remainder adds nothing when the records end on a block boundary; 187 bytes get 325
    // zeros.
    out.append((kTarBlockSize - records.size() % kTarBlockSize) % kTarBlockSize, '\0');
  }
  const Block ustar = ustarBlock(header.name, header.typeflag, header.mode & 07777U, uidFits ? header.uid : 0,
                                 gidFits ? header.gid : 0, sizeFits ? header.size : 0, mtime, header.linkname);
  out.append(ustar.data(), ustar.size());
  return out;
}

}  // namespace zelkctl::tgz
