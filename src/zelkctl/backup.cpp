#include "zelkctl/backup.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/path.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "pkg/tgz/tgz.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/layout.hpp"

namespace zelkctl {

namespace {

bool isSystemd(const Context& ctx) { return ctx.session.currentBootstrap.InitSystem == "systemd"; }
std::string archivePath() { return path::join({tempDir(), "zelk_backup.tar"}); }
std::string unitBackupPath() { return path::join({tempDir(), "zelk.service.backup"}); }
std::string confPath(const Context& ctx) { return zelkConfPath(ctx.session.currentBootstrap.InstallDir); }

}  // namespace

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string getZelkConfigBackupFileName() { return path::join({tempDir(), "zelk.config.backup"}); }

Status backupZelk(Context& ctx) {
  if (isSystemd(ctx)) {
    if (const Status copied = filesystemhelper::CopyFile(ctx.unitFilePath, unitBackupPath(), 0644); !copied) {
      return fail(fmt::format("Issue backing up zelk.service systemd init file '{}': {}\n", ctx.unitFilePath,
                              copied.error().text()));
    }
    // Remember whether the service starts at boot, so that a restore can leave it that way.
    const auto enabled = ctx.runner.execShell("systemctl is-enabled zelk", kInitCommandLimit);
    ctx.session.zelkWasEnabled = enabled.ok() && enabled.output == "enabled";
  }
  if (const Status archived =
          tgz::TarFile(path::join({ctx.session.currentBootstrap.InstallDir, "zelk"}), archivePath());
      !archived) {
    return fail(fmt::format("Issue backing up current Zelk: {}\n", archived.error().text()));
  }
  deleteZelk(ctx);
  return {};
}

Status restoreZelk(Context& ctx) {
  if (const Status unpacked = tgz::UntarFile(archivePath(), "/", true); !unpacked) {
    return fail(fmt::format("Issue restoring backup Zelk: {}\n", unpacked.error().text()));
  }
  if (isSystemd(ctx)) {
    if (const Status copied = filesystemhelper::CopyFile(unitBackupPath(), ctx.unitFilePath, 0644); !copied) {
      return fail(fmt::format("Issue restoring up zelk.service systemd init file '{}': {}\n", ctx.unitFilePath,
                              copied.error().text()));
    }
    if (ctx.session.zelkWasEnabled) {
      const auto enabled = ctx.runner.execShell("systemctl enable zelk", kInitCommandLimit);
      if (!enabled.ok()) {
        return fail(fmt::format("Issue enabling zelk.service: {}\n{}\n", enabled.output, enabled.error->text()));
      }
    }
  }
  return {};
}

void cleanup(Context& ctx) {
  std::error_code ignored;
  std::filesystem::remove(archivePath(), ignored);
  if (isSystemd(ctx)) std::filesystem::remove(unitBackupPath(), ignored);
}

Status backupZelkConfig(Context& ctx) {
  const std::string conf = confPath(ctx);
  if (const Status copied = filesystemhelper::CopyFile(conf, getZelkConfigBackupFileName(), 0644); !copied) {
    return fail(fmt::format("Issue backing up zelk config file '{}': {}\n", conf, copied.error().text()));
  }
  return {};
}

Status restoreZelkConfig(Context& ctx) {
  // Written atomically, so a power cut leaves either configuration whole.
  const std::string conf = confPath(ctx);
  const auto saved = readFile(getZelkConfigBackupFileName());
  const Status restored = saved ? writeFileAtomic(conf, *saved, 0644) : Status(std::unexpected(saved.error()));
  if (!restored) {
    return fail(fmt::format("Issue restoring zelk config file '{}': {}\n", conf, restored.error().text()));
  }
  return {};
}

}  // namespace zelkctl
