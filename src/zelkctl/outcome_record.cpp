/*
 * Converts outcome records to JSON and back, replaces the record on disk, and collects the notes
 * from which a run's outcome is judged. Writing and reading share one table of outcome names, and
 * reading refuses a record as a whole rather than returning a partly filled one. The notes are one
 * set of process-wide state: `outcomeOf` reads them, so it must be called after the run has noted
 * its changes and kept paths.
 */
#include "zelkctl/outcome_record.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/own_file.hpp"
#include "common/path.hpp"
#include "pkg/bootstrap/bootstrap.hpp"
#include "zelkctl/layout.hpp"

namespace zelkctl {

namespace {

struct Named {
  Outcome outcome;
  std::string_view text;
};

// Used in both directions. An `Outcome` without a row here would be written as "failed" and read
// back as `Outcome::failed`.
constexpr Named kOutcomes[] = {
    {Outcome::running, "running"},
    {Outcome::succeeded, "succeeded"},
    {Outcome::failedUnchanged, "failed-unchanged"},
    {Outcome::failedRestored, "failed-restored"},
    {Outcome::failedKept, "failed-kept"},
    {Outcome::failedNoPrevious, "failed-no-previous"},
    {Outcome::failed, "failed"},
};

std::optional<Outcome> outcomeNamed(std::string_view text) {
  for (const Named& row : kOutcomes) {
    if (row.text == text) return row.outcome;
  }
  return std::nullopt;
}

// A bootstrap file is small; anything larger is no installation's.
constexpr std::size_t kMaxBootstrapSize = 64 * 1024;

// An absent value becomes an explicit null, not a missing key; `decodeOutcomeRecord` refuses a
// record that lacks one of its keys.
template <class T>
nlohmann::json orNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

std::optional<std::string> optionalText(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

struct Notes {
  std::optional<std::string> failure;
  bool changed = false;
  std::vector<std::string> kept;
};

Notes& notes() {
  static Notes instance;
  return instance;
}

// Whole numbers only: the library's conversion of a fraction or a huge number is undefined.
bool wholeNumber(const nlohmann::json& value, long long low, long long high) {
  // 1.5 and 1e77 parse as floating point and stop at the first test. An unsigned value above the
  // signed range wraps to a negative one, 18446744073709551615 to -1, and is refused because both
  // callers pass 0 as `low`.
  return value.is_number_integer() && value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
}

}  // namespace

std::string_view outcomeText(Outcome outcome) {
  for (const Named& row : kOutcomes) {
    if (row.outcome == outcome) return row.text;
  }
  return "failed";
}

std::string encodeOutcomeRecord(const OutcomeRecord& record) {
  const nlohmann::json value = {
      {"command", record.command},
      {"outcome", outcomeText(record.outcome)},
      {"status", orNull(record.status)},
      {"pid", record.pid},
      {"started", record.started},
      {"ended", orNull(record.ended)},
      {"install_dir", record.installDir},
      {"release_before", orNull(record.releaseBefore)},
      {"release_after", orNull(record.releaseAfter)},
      {"message", orNull(record.message)},
      {"kept", record.kept},
  };
  // Keys in the order a reader sees them documented, not sorted.
  nlohmann::ordered_json ordered;
  // This list decides what is written: a key added to `value` alone is silently left out, and one
  // added here alone makes `at` throw.
  for (const char* key : {"command", "outcome", "status", "pid", "started", "ended", "install_dir", "release_before",
                          "release_after", "message", "kept"}) {
    ordered[key] = value.at(key);
  }
  // Bytes that are not valid UTF-8, possible in a path or a message, become replacement
  // characters; the default handler would throw and lose the record.
  return ordered.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<OutcomeRecord> decodeOutcomeRecord(std::string_view text) {
  // With exceptions off, broken text yields a discarded value, which is no object either, so the
  // next line covers both cases.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  OutcomeRecord record;
  // `at` throws on a missing key and `get` on a wrong type; either one ends in the handler below.
  // Unknown extra keys are ignored.
  try {
    record.command = value.at("command").get<std::string>();
    const std::optional<Outcome> outcome = outcomeNamed(value.at("outcome").get<std::string>());
    if (!outcome) return std::nullopt;
    record.outcome = *outcome;
    if (const auto& status = value.at("status"); !status.is_null()) {
      if (!wholeNumber(status, 0, 255)) return std::nullopt;
      record.status = static_cast<int>(status.get<std::int64_t>());
    }
    const auto& pid = value.at("pid");
    if (!wholeNumber(pid, 0, std::numeric_limits<long>::max())) return std::nullopt;
    record.pid = static_cast<long>(pid.get<std::int64_t>());
    record.started = value.at("started").get<std::string>();
    record.ended = optionalText(value.at("ended"));
    record.installDir = value.at("install_dir").get<std::string>();
    record.releaseBefore = optionalText(value.at("release_before"));
    record.releaseAfter = optionalText(value.at("release_after"));
    record.message = optionalText(value.at("message"));
    record.kept = value.at("kept").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return record;
}

Status writeOutcomeRecord(const std::string& path, const OutcomeRecord& record) {
  const std::string dir = path::dir(path);
  // Makes one level only, so the parent must exist. EEXIST also comes back when a plain file has
  // that name; the error then comes from `replaceFile`.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(Error::fromErrno("mkdir", dir, errno));
  return replaceFile(path, encodeOutcomeRecord(record), 0644);
}

std::optional<std::string> installedRelease(const std::string& installDir) {
  if (installDir.empty()) return std::nullopt;
  const Result<std::string> text = readOwnFile(zelkBootstrapPath(installDir), kMaxBootstrapSize);
  if (!text) return std::nullopt;
  bootstrap::BootstrapFile file;
  // Cleared so that only a version read from the file counts; a value the struct starts with would
  // otherwise pass for the installed release.
  file.Version.clear();
  if (!bootstrap::decodeBootstrapInto(file, *text) || file.Version.empty()) return std::nullopt;
  return file.Version;
}

std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

namespace outcome_notes {

void failure(std::string_view text) {
  if (!notes().failure) notes().failure = std::string(text);
}
void deviceChanged() { notes().changed = true; }
void kept(std::string path) { notes().kept.push_back(std::move(path)); }
void forgetFailure() { notes().failure.reset(); }
void reset() { notes() = Notes(); }

std::optional<std::string> firstFailure() { return notes().failure; }
bool changedDevice() { return notes().changed; }
const std::vector<std::string>& keptPaths() { return notes().kept; }

}  // namespace outcome_notes

// The order of the tests matters. Kept paths come before the command, so a `start` that could not
// restore is still `failedKept`. That the previous agent was put back is inferred: an install with
// status 1, a noted change, `hadAgent` true and nothing kept gives `failedRestored`.
Outcome outcomeOf(std::string_view command, int status, bool hadAgent) {
  if (status == 0) return Outcome::succeeded;
  if (!outcome_notes::keptPaths().empty()) return Outcome::failedKept;
  if (command != "install" && command != "change-password") return Outcome::failed;
  if (!outcome_notes::changedDevice()) return Outcome::failedUnchanged;
  return hadAgent ? Outcome::failedRestored : Outcome::failedNoPrevious;
}

}  // namespace zelkctl
