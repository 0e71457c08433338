#pragma once

// The outcome record: what the last run that changed the device did, as a small JSON file that programs
// read instead of the progress text (a fleet's Ansible role, a provisioning script, a census). Its keys are
// an interface and are kept:
//
//   {
//     "command": "install",              the command of the run
//     "outcome": "failed-restored",      see Outcome
//     "status": 1,                       the exit status; null while the run goes on
//     "pid": 4242,                       the run's process
//     "started": "2026-12-18T09:30:00Z", UTC
//     "ended": "2026-12-18T09:31:10Z",   null while the run goes on
//     "install_dir": "/opt",             the installation the run worked on; empty when none was known
//     "release_before": "4.1.0",         the agent release installed when the run began; null: none
//     "release_after": "4.1.0",          the agent release installed when it ended; null: none
//     "message": "Issue installing ...", the failure the run reported first; null after a success
//     "kept": ["/tmp/zelk_backup.tar"]   where a previous installation or configuration that could not be
//   }                                    put back is kept
//
// A run writes it as "running" once it holds the run lock, and again when it ends. A record that still says
// "running" while no process `pid` runs (or another one does) is a run ended by SIGKILL, the OOM killer or a
// power cut: the next install, change-password or start finishes or undoes it. Nothing secret goes in: the
// file is readable by all, writable by root only.
//
// The parts of the run that know what happened note it here as they go (the failure printed, the device
// changed, a backup kept); the run's entry point starts the record and finishes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelkctl {

// "/var/lib/zelkctl/last-run.json".
inline constexpr std::string_view kOutcomeRecordPath = "/var/lib/zelkctl/last-run.json";

enum class Outcome {
  running,           // "running": the run goes on, or was ended by a signal it could not take over
  succeeded,         // "succeeded": status 0
  failedUnchanged,   // "failed-unchanged": the run stopped before it changed the installation
  failedRestored,    // "failed-restored": it changed the installation and put the previous one back
  failedKept,        // "failed-kept": the previous installation or configuration is kept in `kept`
  failedNoPrevious,  // "failed-no-previous": there was no agent to put back; what was written stays
  failed,            // "failed": a service command (start, stop, uninstall) failed
};

std::string_view outcomeText(Outcome outcome);

struct OutcomeRecord {
  std::string command;
  Outcome outcome = Outcome::running;
  std::optional<int> status;
  long pid = 0;
  std::string started;
  std::optional<std::string> ended;
  std::string installDir;
  std::optional<std::string> releaseBefore;
  std::optional<std::string> releaseAfter;
  std::optional<std::string> message;
  std::vector<std::string> kept;

  bool operator==(const OutcomeRecord&) const = default;
};

std::string encodeOutcomeRecord(const OutcomeRecord& record);
// Nothing when the text is no record of this tool.
std::optional<OutcomeRecord> decodeOutcomeRecord(std::string_view text);

// Replaces the record at `path` (mode 0644, through a new file and a rename), making its directory (0755)
// when missing.
Status writeOutcomeRecord(const std::string& path, const OutcomeRecord& record);

// The agent release that the installation in `installDir` holds: the version of its bootstrap.json.
std::optional<std::string> installedRelease(const std::string& installDir);

// "2026-12-18T09:30:00Z": the time now, in UTC.
std::string utcNow();

// What the parts of a run note for its record; one set per process.
namespace outcome_notes {
// The first failure the run reports, as printed.
void failure(std::string_view text);
// The run stopped the agent or switched releases: from here a failure has changed the device.
void deviceChanged();
// A previous installation or configuration that could not be put back is kept at `path`.
void kept(std::string path);
// Forgets the failure noted so far (one that an interrupted earlier run left, which the run settled).
void forgetFailure();
// Forgets everything (tests).
void reset();

std::optional<std::string> firstFailure();
bool changedDevice();
const std::vector<std::string>& keptPaths();
}  // namespace outcome_notes

// The outcome of a run of `command` that ended with `status`, from what was noted; `hadAgent`: an agent
// was installed when the run began.
Outcome outcomeOf(std::string_view command, int status, bool hadAgent);

}  // namespace zelkctl
