#include "zelkctl/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "pkg/bootstrap/bootstrap.hpp"
#include "pkg/bootstrap/config_password.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/installer.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/unit_file.hpp"

namespace zelkctl {

namespace {

// Room kept free beyond the estimate of the new tree: the journal, the unit text, file system overhead.
constexpr std::uintmax_t kRoomMargin = 1 << 20;

bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

Error switchError(const Error& cause) { return Error::wrap("Issue switching zelk releases", cause); }

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(switchError(Error::fromErrno("rename", from + " " + to, errno)));
  }
  return {};
}

// Flushes one file or directory to disk.
Status syncPath(const std::string& path, bool directory) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (fd.get() < 0) return fail(Error::fromErrno("open", path, errno));
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync", path, errno));
  return {};
}

// Flushes every file and directory of the tree at `root`, children before their directory, so that a
// power cut after this cannot leave a file of it empty or missing.
Status syncTree(const std::string& root) {
  std::error_code error;
  std::vector<std::string> directories{root};
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (error) break;
    if (std::filesystem::is_directory(status)) {
      directories.push_back(it->path().string());
    } else if (std::filesystem::is_regular_file(status)) {
      ZELK_TRY(syncPath(it->path().string(), false));
    }
  }
  if (error) return fail(Error(fmt::format("read {}: {}", root, error.message())));
  // Deepest first: a directory after everything in it.
  std::reverse(directories.begin(), directories.end());
  for (const std::string& dir : directories) ZELK_TRY(syncPath(dir, true));
  return {};
}

// The bytes the tree at `root` takes on disk (links not followed).
std::uintmax_t diskUsage(const std::string& root) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uintmax_t>(st.st_blocks) * 512;
  }
  return total;
}

// The bytes free for root on the file system that holds `dir`, or of its nearest existing parent.
std::optional<std::uintmax_t> freeSpace(std::string dir) {
  for (;;) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) == 0) {
      return static_cast<std::uintmax_t>(st.f_bavail) * static_cast<std::uintmax_t>(st.f_frsize);
    }
    if (errno != ENOENT || dir == "/") return std::nullopt;
    dir = path::dir(dir);
  }
}

std::string previousInstallDir(const Session& s) {
  return s.detectedInstallDir.empty() ? std::string(bootstrap::defaultInstallDir) : s.detectedInstallDir;
}

// Whether two directory names name one directory ("/opt" and "/opt/", or a link to it).
bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return path::clean(a) == path::clean(b);
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The directories that enabling the unit `text` links it from: "<target>.wants" and "<target>.requires".
std::vector<std::string> installDirectories(std::string_view text) {
  std::vector<std::string> dirs;
  const auto options = unitfile::parse(text);
  if (!options) return dirs;
  for (const auto& option : *options) {
    if (text::toLower(option.Section) != "install") continue;
    const std::string name = text::toLower(option.Name);
    const char* kind = name == "wantedby" ? ".wants" : name == "requiredby" ? ".requires" : nullptr;
    if (kind == nullptr) continue;
    std::istringstream targets(option.Value);
    for (std::string target; targets >> target;) {
      if (target.find('/') == std::string::npos && target != "." && target != "..") dirs.push_back(target + kind);
    }
  }
  return dirs;
}

// Removes the directories, when empty, that enabling `newUnit` may have made in `unitDir` and `previousUnit`
// does not use.
void removeInstallDirectories(const std::string& unitDir, std::string_view newUnit, std::string_view previousUnit) {
  const std::vector<std::string> kept = installDirectories(previousUnit);
  for (const std::string& dir : installDirectories(newUnit)) {
    if (std::find(kept.begin(), kept.end(), dir) == kept.end()) (void)::rmdir(path::join({unitDir, dir}).c_str());
  }
}

std::optional<std::string> readUnit(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

shell::CommandOutput systemctl(Context& ctx, const std::vector<std::string>& args) {
  return ctx.runner.run("systemctl", args, kInitCommandLimit, shell::Capture::combined);
}

}  // namespace

int renameExchange(const char* a, const char* b) { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); }

DeviceReleaseStaging::DeviceReleaseStaging(Context& ctx, ExchangeFunction exchange) : ctx_(ctx), exchange_(exchange) {}

DeviceReleaseStaging::DeviceReleaseStaging(Context& ctx, SwitchJournal journal, ExchangeFunction exchange)
    : ctx_(ctx),
      exchange_(exchange),
      installDir_(journal.installDir),
      previousDir_(journal.previousDir),
      newUnit_(journal.newUnit),
      journal_(std::move(journal)) {}

InstallPath DeviceReleaseStaging::plan() {
  // The settings are complete by now: prompts and bootstrap files may have moved the installation.
  installDir_ = ctx_.session.currentBootstrap.InstallDir;
  previousDir_ = previousInstallDir(ctx_.session);
  if (!ctx_.session.zelkInstalled || !treeIdAt(zelkTreePath(previousDir_))) return InstallPath::inPlace;
  // The new release is taken to be about as large as the running one. A file system that cannot be asked is
  // tried: a full one is met while staging.
  const std::optional<std::uintmax_t> available = freeSpace(installDir_);
  if (available && *available < diskUsage(zelkTreePath(previousDir_)) + kRoomMargin) return InstallPath::noRoom;
  return InstallPath::staged;
}

Status DeviceReleaseStaging::stage() {
  const std::string staging = stagingDir(installDir_);
  // What an earlier run left here is no release of ours any more.
  ZELK_TRY(removeWithoutFollowing(staging));
  if (Status made = filesystemhelper::mkdirAll(installDir_, 0755); !made) return made;
  if (::mkdir(staging.c_str(), 0700) != 0) return fail(Error::fromErrno("mkdir", staging, errno));
  ZELK_TRY(installRelease(ctx_, staging, zelkBootstrapPath(staging)));
  if (isSystemd(ctx_)) {
    ZELK_TRY_ASSIGN(newUnit_, prepareUnitFile(ctx_, staging));
  }
  return {};
}

Status DeviceReleaseStaging::setPassword(const std::string& password) {
  return bootstrap::ChangeZelkConfigPassword(zelkConfPath(stagingDir(installDir_)), password, ctx_.out);
}

Status DeviceReleaseStaging::prepareSwitch() {
  const std::string staging = stagingDir(installDir_);
  const std::string staged = stagedTreePath(installDir_);
  // Children before their directory, the staging directory's own name last: a rename is durable on ext4,
  // f2fs and UBIFS once the directories on both sides are flushed.
  ZELK_TRY(syncTree(staged));
  ZELK_TRY(syncPath(staging, true));
  ZELK_TRY(syncPath(installDir_, true));
  SwitchJournal journal;
  journal.installDir = installDir_;
  journal.previousDir = previousDir_;
  const std::optional<TreeId> stagedId = treeIdAt(staged);
  if (!stagedId) return fail(Error::fromErrno("stat", staged, ENOENT));
  journal.staged = *stagedId;
  journal.replaced = treeIdAt(zelkTreePath(installDir_));
  journal.initSystem = ctx_.session.currentBootstrap.InitSystem;
  if (isSystemd(ctx_)) {
    journal.previousUnit = readUnit(ctx_.unitFilePath);
    const auto enabled = systemctl(ctx_, {"is-enabled", "zelk"});
    journal.previousUnitEnabled = enabled.ok() && enabled.output == "enabled";
    journal.newUnit = newUnit_;
  }
  ZELK_TRY(writeSwitchJournal(switchJournalPath(installDir_), journal));
  journal_ = std::move(journal);
  return {};
}

Status DeviceReleaseStaging::switchReleases() {
  const std::string target = zelkTreePath(installDir_);
  const std::string staged = stagedTreePath(installDir_);
  if (!treeIdAt(target)) {
    ZELK_TRY(renamePath(staged, target));
  } else if (exchange_(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (!unsupported(err)) return fail(switchError(Error::fromErrno("exchange", staged + " " + target, err)));
    // The file system cannot exchange two names in one step: two renames, which the journal names the trees
    // of, so that the next run can finish or undo a switch cut off between them.
    ZELK_TRY(renamePath(target, stagedPreviousPath(installDir_)));
    ZELK_TRY(renamePath(staged, target));
  }
  ZELK_TRY(syncPath(installDir_, true));
  ZELK_TRY(syncPath(stagingDir(installDir_), true));
  if (journal_ && isSystemd(journal_->initSystem)) ZELK_TRY(activateUnit(journal_->newUnit));
  return {};
}

Status DeviceReleaseStaging::activateUnit(const std::string& text) {
  if (readUnit(ctx_.unitFilePath) != text) {
    if (const Status written = writeFileAtomic(ctx_.unitFilePath, text, 0644); !written) {
      return fail(Error::wrap(fmt::format("Issue saving zelk.service systemd init file '{}'", ctx_.unitFilePath),
                              written.error()));
    }
  }
  // systemd reads a replaced unit file only when told to.
  if (const auto reloaded = systemctl(ctx_, {"daemon-reload"}); !reloaded.ok()) {
    return fail(serviceCommandFailure("reloading", reloaded));
  }
  if (const auto enabled = systemctl(ctx_, {"enable", "zelk"}); !enabled.ok()) {
    return fail(serviceCommandFailure("enabling", enabled));
  }
  return {};
}

bool DeviceReleaseStaging::switched() const {
  return journal_ && treeIdAt(zelkTreePath(installDir_)) == journal_->staged;
}

Status DeviceReleaseStaging::activate() {
  if (!journal_ || !isSystemd(journal_->initSystem)) return {};
  return activateUnit(journal_->newUnit);
}

bool DeviceReleaseStaging::committed() const { return journal_ && journal_->committed; }

bool DeviceReleaseStaging::restoring() const {
  return journal_ && (journal_->restoring || switchUndoMarked(installDir_));
}

Result<Restored> DeviceReleaseStaging::switchBack() {
  Restored restored;
  if (!journal_) return restored;
  if (!journal_->restoring) {
    // Once decided, the way back is taken also by a later run, whatever the new release would do by then.
    journal_->restoring = true;
    if (!writeSwitchJournal(switchJournalPath(installDir_), *journal_)) markSwitchUndo(installDir_);
  }
  const SwitchJournal& journal = *journal_;
  const std::string target = zelkTreePath(installDir_);
  const std::string staged = stagedTreePath(installDir_);
  const std::string previous = stagedPreviousPath(installDir_);
  const auto isReplaced = [&](const std::string& at) { return journal.replaced && treeIdAt(at) == journal.replaced; };
  const std::optional<TreeId> inPlace = treeIdAt(target);
  if (inPlace == journal.staged) {
    if (isReplaced(staged)) {
      if (exchange_(target.c_str(), staged.c_str()) != 0) {
        const int err = errno;
        if (!unsupported(err)) return fail(switchError(Error::fromErrno("exchange", target + " " + staged, err)));
        ZELK_TRY(renamePath(staged, previous));
      }
    }
    if (isReplaced(previous)) {
      ZELK_TRY(renamePath(target, staged));
      ZELK_TRY(renamePath(previous, target));
    } else if (!journal.replaced) {
      // The directory held no tree before the switch.
      ZELK_TRY(renamePath(target, staged));
    }
  } else if (!inPlace && isReplaced(previous)) {
    // Cut off between the two renames of a switch.
    ZELK_TRY(renamePath(previous, target));
  }
  if (journal.replaced && treeIdAt(target) != journal.replaced) {
    return fail(switchError(
        Error(fmt::format("the previous release is not at {} nor in {}", target, stagingDir(installDir_)))));
  }
  ZELK_TRY(syncPath(installDir_, true));
  if (isSystemd(journal.initSystem)) {
    if (journal.previousUnit) {
      if (readUnit(ctx_.unitFilePath) != journal.previousUnit) {
        // Whatever enabling the new unit made (links, wants directories) goes with it, as it came.
        (void)systemctl(ctx_, {"disable", "zelk"});
        removeInstallDirectories(path::dir(ctx_.unitFilePath), journal.newUnit, *journal.previousUnit);
        // A unit directory too full for a new file still lets the old text be written over the unit file.
        if (const Status written = writeFileAtomic(ctx_.unitFilePath, *journal.previousUnit, 0644);
            !written && !(written.error().kind() == Error::Kind::no_space &&
                          overwriteInPlace(ctx_.unitFilePath, *journal.previousUnit))) {
          return fail(Error::wrap(fmt::format("Issue restoring zelk.service systemd init file '{}'", ctx_.unitFilePath),
                                  written.error()));
        }
      }
    } else {
      (void)systemctl(ctx_, {"disable", "zelk"});
      std::error_code ignored;
      std::filesystem::remove(ctx_.unitFilePath, ignored);
    }
    (void)systemctl(ctx_, {"daemon-reload"});
    if (journal.previousUnit) {
      if (journal.previousUnitEnabled) {
        // A unit that was never replaced was never disabled either: still enabled, it needs nothing more.
        const auto state = systemctl(ctx_, {"is-enabled", "zelk"});
        if (!(state.ok() && state.output == "enabled")) {
          if (const auto enabled = systemctl(ctx_, {"enable", "zelk"}); !enabled.ok()) {
            restored.notEnabled = serviceCommandFailure("enabling", enabled);
          }
        }
      } else {
        (void)systemctl(ctx_, {"disable", "zelk"});
      }
    }
  }
  return restored;
}

void DeviceReleaseStaging::commit() {
  if (journal_) {
    // From here on the previous release is only waiting to be removed, also for a run after a power cut.
    journal_->committed = true;
    (void)writeSwitchJournal(switchJournalPath(installDir_), *journal_);
    if (!sameDirectory(previousDir_, installDir_)) (void)removeWithoutFollowing(zelkTreePath(previousDir_));
  }
  discard();
}

std::string DeviceReleaseStaging::keptTree() const {
  std::string previous = stagedPreviousPath(installDir_);
  if (journal_ && journal_->replaced && treeIdAt(previous) == journal_->replaced) return previous;
  return stagedTreePath(installDir_);
}

void DeviceReleaseStaging::discard() {
  (void)removeWithoutFollowing(stagingDir(installDir_));
  if (switchUndoMarked(installDir_)) clearSwitchUndo();
  journal_.reset();
}

}  // namespace zelkctl
