#include "zelkctl/backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/own_file.hpp"
#include "common/path.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "pkg/tgz/tgz.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/layout.hpp"

namespace zelkctl {

namespace {

std::string confPath(const Context& ctx) { return zelkConfPath(ctx.session.currentBootstrap.InstallDir); }

// The line that tells which file the backup leaves out, and why.
std::string leftOutLine(const std::string& path, tgz::Transient kind) {
  const char* what = kind == tgz::Transient::socket ? "a socket" : "a named pipe";
  return fmt::format("Leaving '{}' out of the backup: {} only means something to a running agent.\n", path, what);
}

}  // namespace

std::string getZelkConfigBackupFileName() { return path::join({tempDir(), "zelk.config.backup"}); }
std::string archivePath() { return path::join({tempDir(), "zelk_backup.tar"}); }
std::string unitBackupPath() { return path::join({tempDir(), "zelk.service.backup"}); }

Status backupZelk(Context& ctx, const std::function<Status()>& archived) {
  if (isSystemd(ctx)) {
    // The backups are written under fixed names in a directory that others can write to: each replaces its
    // name through a new file, so a link planted there never redirects the write.
    const auto unit = readFile(ctx.unitFilePath);
    const Status copied = unit ? replaceFile(unitBackupPath(), *unit, 0644) : Status(std::unexpected(unit.error()));
    if (!copied) {
      return fail(Error::wrap(fmt::format("Issue backing up zelk.service systemd init file '{}'", ctx.unitFilePath),
                              copied.error()));
    }
    // Remember whether the service starts at boot, so that a restore can leave it that way.
    const auto enabled = ctx.runner.execShell("systemctl is-enabled zelk", kInitCommandLimit);
    ctx.session.zelkWasEnabled = enabled.ok() && enabled.output == "enabled";
  }
  // The archive holds the agent's private files and its broker credential: readable by root only. Sockets
  // and named pipes the agent left behind are not archived; the lines that say so follow a complete backup.
  std::string leftOut;
  if (const Status archivedTree = tgz::TarFile(
          zelkTreePath(ctx.session.currentBootstrap.InstallDir), archivePath(), 0600,
          [&leftOut](const std::string& path, tgz::Transient kind) { leftOut += leftOutLine(path, kind); });
      !archivedTree) {
    return fail(Error::wrap("Issue backing up current Zelk", archivedTree.error()));
  }
  ctx.out << leftOut;
  if (archived) ZELK_TRY(archived());
  deleteZelk(ctx);
  return {};
}

Result<Restored> restoreZelk(Context& ctx) {
  // The archive is kept until the whole installation is back, so a failure part-way can be tried again.
  // The tree's own symbolic links come back as they were; nothing is written through one.
  if (const Status unpacked = tgz::UntarFile(archivePath(), "/", tgz::Source::keep, tgz::Links::restore); !unpacked) {
    return fail(Error::wrap("Issue restoring backup Zelk", unpacked.error()));
  }
  Restored restored;
  if (isSystemd(ctx)) {
    if (const Status copied = filesystemhelper::CopyFile(unitBackupPath(), ctx.unitFilePath, 0644); !copied) {
      return fail(Error::wrap(fmt::format("Issue restoring up zelk.service systemd init file '{}'", ctx.unitFilePath),
                              copied.error()));
    }
    // The installation is back whether or not this works: the agent can run, it only does not start at
    // boot. Restoring again would not change that.
    if (ctx.session.zelkWasEnabled) {
      const auto enabled = ctx.runner.execShell("systemctl enable zelk", kInitCommandLimit);
      if (!enabled.ok()) {
        restored.notEnabled = serviceCommandFailure("enabling", enabled);
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove(archivePath(), ignored);
  return restored;
}

void cleanup(Context& ctx) {
  std::error_code ignored;
  std::filesystem::remove(archivePath(), ignored);
  if (isSystemd(ctx)) std::filesystem::remove(unitBackupPath(), ignored);
}

Status backupZelkConfig(Context& ctx) {
  // The configuration holds the broker credential: the backup is readable by root only, and replaces its
  // name through a new file.
  const std::string conf = confPath(ctx);
  const auto content = readFile(conf);
  if (const Status copied = content ? replaceFile(getZelkConfigBackupFileName(), *content, 0600)
                                    : Status(std::unexpected(content.error()));
      !copied) {
    return fail(Error::wrap(fmt::format("Issue backing up zelk config file '{}'", conf), copied.error()));
  }
  return {};
}

Status restoreZelkConfig(Context& ctx) {
  // Written atomically, so a power cut leaves either configuration whole.
  const std::string conf = confPath(ctx);
  const auto saved = readFile(getZelkConfigBackupFileName());
  // A change that failed never replaced the file (writes are atomic): when it still holds the saved bytes
  // there is nothing to put back, and nothing is written, so a full or read-only disk cannot fail the undo.
  if (saved) {
    if (const auto current = readFile(conf); current && *current == *saved) return {};
  }
  Status restored = saved ? writeFileAtomic(conf, *saved, 0644) : Status(std::unexpected(saved.error()));
  if (!restored && saved && overwriteInPlace(conf, *saved)) restored = {};
  if (!restored) {
    return fail(Error::wrap(fmt::format("Issue restoring zelk config file '{}'", conf), restored.error()));
  }
  return {};
}

}  // namespace zelkctl
