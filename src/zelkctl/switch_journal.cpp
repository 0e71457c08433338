/*
 * Converts the switch journal to JSON and back, stores it through an atomic file replacement, and
 * keeps a separate undo marker in the temporary directory. Decoding is strict: a missing or
 * mistyped required member, or a relative directory, makes the whole text no journal. Reading
 * keeps "no file" apart from "a file that cannot be used", so a caller can tell a clean start from
 * an unreadable record.
 */
#include "zelkctl/switch_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/own_file.hpp"
#include "common/path.hpp"

namespace zelkctl {

namespace {

// Unit files are small; the journal holds two of them.
constexpr std::size_t kMaxJournalSize = 256 * 1024;

nlohmann::json encodeId(const TreeId& id) { return {{"device", id.device}, {"inode", id.inode}}; }

// A device or inode number: only a whole number that is not negative. (The library's own conversion
// of a fraction or a huge number to an integer is undefined.)
std::uint64_t decodeNumber(const nlohmann::json& value) {
  // The parser marks a value unsigned only when it is a non-negative whole number that fits 64
  // bits; -2, 2.5 and 18446744073709551616 all fail here. The exception is caught in
  // decodeSwitchJournal.
  if (!value.is_number_unsigned()) throw nlohmann::json::type_error::create(302, "not a whole number", &value);
  return value.get<std::uint64_t>();
}

TreeId decodeId(const nlohmann::json& value) {
  return {decodeNumber(value.at("device")), decodeNumber(value.at("inode"))};
}

bool absolute(const std::string& dir) { return !dir.empty() && dir.front() == '/'; }

}  // namespace

std::optional<TreeId> treeIdAt(const std::string& path) {
  struct stat st {};
  // Any lstat failure, not just a missing path, reads as no tree.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return TreeId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string encodeSwitchJournal(const SwitchJournal& journal) {
  // Absent optionals are written as null instead of being left out, because the decoder requires
  // their keys to exist.
  const nlohmann::json value = {
      {"install_dir", journal.installDir},
      {"previous_dir", journal.previousDir},
      {"staged", encodeId(journal.staged)},
      {"replaced", journal.replaced ? encodeId(*journal.replaced) : nlohmann::json()},
      {"init_system", journal.initSystem},
      {"previous_unit", journal.previousUnit ? nlohmann::json(*journal.previousUnit) : nlohmann::json()},
      {"new_unit", journal.newUnit},
      {"previous_unit_enabled", journal.previousUnitEnabled},
      {"committed", journal.committed},
      {"restoring", journal.restoring},
  };
  return value.dump(2) + "\n";
}

std::optional<SwitchJournal> decodeSwitchJournal(std::string_view text) {
  // With exceptions switched off, malformed text gives a discarded value, which is not an object
  // and so fails the next test.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  SwitchJournal journal;
  // at() throws on a missing key and get() on a wrong type; both end in the one handler, so no
  // half-filled journal gets out.
  try {
    journal.installDir = value.at("install_dir").get<std::string>();
    journal.previousDir = value.at("previous_dir").get<std::string>();
    journal.staged = decodeId(value.at("staged"));
    if (const auto& replaced = value.at("replaced"); !replaced.is_null()) journal.replaced = decodeId(replaced);
    journal.initSystem = value.at("init_system").get<std::string>();
    if (const auto& unit = value.at("previous_unit"); !unit.is_null()) journal.previousUnit = unit.get<std::string>();
    journal.newUnit = value.at("new_unit").get<std::string>();
    journal.previousUnitEnabled = value.at("previous_unit_enabled").get<bool>();
    journal.committed = value.at("committed").get<bool>();
    // The one member that may be missing: it then reads as false. A value of the wrong type still
    // throws.
    journal.restoring = value.value("restoring", false);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!absolute(journal.installDir) || !absolute(journal.previousDir)) return std::nullopt;
  return journal;
}

Status writeSwitchJournal(const std::string& path, const SwitchJournal& journal) {
  return replaceFile(path, encodeSwitchJournal(journal), 0644);
}

Result<std::optional<SwitchJournal>> readSwitchJournal(const std::string& path) {
  const Result<std::string> text = readOwnFile(path, kMaxJournalSize);
  if (!text) {
    // A missing file is a success holding an empty optional; other read errors are passed on.
    if (text.error().kind() == Error::Kind::not_found) return std::optional<SwitchJournal>();
    return fail(text.error());
  }
  auto journal = decodeSwitchJournal(*text);
  if (!journal) return fail(Error("read " + path + ": not a journal of a staged zelk upgrade"));
  return journal;
}

std::string switchUndoPath() { return path::join({tempDir(), "zelk.switch.undo"}); }

// The marker is a single file, so a new mark replaces one for another directory. The outcome of
// the write is dropped.
void markSwitchUndo(const std::string& installDir) { (void)replaceFile(switchUndoPath(), installDir, 0600); }

// Both sides are cleaned, so different spellings of one directory match. An unreadable marker, or
// one naming another directory, counts as unmarked.
bool switchUndoMarked(const std::string& installDir) {
  const Result<std::string> named = readOwnFile(switchUndoPath(), 4096);
  return named && path::clean(*named) == path::clean(installDir);
}

// Removes the marker whichever directory it names.
void clearSwitchUndo() { (void)::unlink(switchUndoPath().c_str()); }

}  // namespace zelkctl
