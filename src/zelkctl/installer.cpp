#include "zelkctl/installer.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "pkg/bootstrap/bootstrap.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "pkg/httphelper/httphelper.hpp"
#include "pkg/tgz/tgz.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/layout.hpp"

namespace zelkctl {

namespace {

// The agent program runs as root: nobody else may change it. The bundle holds the agent's private files and
// is deleted once unpacked; only root reads it meanwhile.
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kBundleMode = 0600;
constexpr mode_t kInstallDirMode = 0755;

Error issue(const std::string& message, const Error& cause) {
  return Error(fmt::format(fmt::runtime(message), cause.text()));
}

}  // namespace

std::string zelkArchName() {
  const std::string arch = build::targetArch;
  return arch == "arm" ? arch + build::targetArmLevel : arch;
}

Result<std::string> rewriteConf(std::string_view confText, const ZelkEnv& env) {
  ZELK_TRY_ASSIGN(json::Value conf, json::decodeObject(confText));
  if (json::Value* mqtt = conf.find("mqtt"); mqtt != nullptr && mqtt->isObject()) {
    if (json::Value* broker = mqtt->find("broker"); broker != nullptr && broker->isObject()) {
      broker->set("protocol", json::Value::string(env.MqttProtocol));
      broker->set("host", json::Value::string(env.MqttHost));
      broker->set("port", json::Value::integer(env.MqttPort));
    }
  }
  if (json::Value* platform = conf.find("platform"); platform != nullptr && platform->isObject()) {
    platform->set("url", json::Value::string(env.PlatformURL));
  }
  return json::encodeSorted(conf);
}

Status installZelk(Context& ctx) {
  Session& s = ctx.session;
  const std::string& installDir = s.currentBootstrap.InstallDir;
  const std::string& version = s.currentBootstrap.Version;
  const std::string& base = s.currentEnv.PlatformURL;

  const std::string assetsUrl = fmt::format("{}/releases/{}/zelk-assets-{}.tar.gz", base, version, version);
  ctx.out << fmt::format("Downloading assets from {}...\n", assetsUrl);
  const std::string assetsPath = path::join({installDir, "assets.tar.gz"});
  // The download makes missing directories with the file's bits; the bundle's are too narrow for a directory
  // that the agent's tree goes into. A failure here shows in the download's own "mkdir error" line.
  (void)filesystemhelper::mkdirAll(installDir, kInstallDirMode);
  if (const auto downloaded = httphelper::DownloadFile(assetsUrl, assetsPath, kBundleMode, ctx.out); downloaded.error) {
    return fail(issue("Issue downloading zelk assets: {}", *downloaded.error));
  }
  const auto tarPath = tgz::GunzipFile(assetsPath, installDir, tgz::Source::remove);
  if (!tarPath) return fail(issue("Issue unpacking zelk assets: {}", tarPath.error()));
  if (ctx.unpackedBundle) ctx.unpackedBundle(*tarPath);
  if (const Status unpacked = tgz::UntarFile(*tarPath, installDir, tgz::Source::remove); !unpacked) {
    return fail(issue("Issue unpacking zelk assets: {}", unpacked.error()));
  }
  // The agent's log directory. The install goes on whatever happens here: a bundle may bring the directory
  // with bits of its own, and the agent can still be started and checked without it. A failure other than
  // an existing directory is worth a warning, since the agent will have nowhere to write its log.
  const std::string logDir = path::join({installDir, "zelk", "log"});
  if (::mkdir(logDir.c_str(), 0644) != 0 && errno != EEXIST) {
    ctx.warnings << fmt::format("warning: log directory '{}' could not be created: {}\n", logDir,
                                Error::fromErrno(errno).text())
                 << std::flush;
  }

  const std::string programUrl =
      fmt::format("{}/releases/{}/zelk-{}-{}-{}", base, version, build::targetOS, zelkArchName(), version);
  ctx.out << fmt::format("Downloading zelk from {}...\n", programUrl);
  if (const auto downloaded =
          httphelper::DownloadFile(programUrl, path::join({installDir, "zelk", "zelk"}), kProgramMode, ctx.out);
      downloaded.error) {
    return fail(issue("Issue downloading zelk binary: {}", *downloaded.error));
  }

  s.bootstrapJSON = bootstrap::encodeBootstrap(s.currentBootstrap);
  if (const Status saved = writeFileAtomic(s.bootstrapFilePath, s.bootstrapJSON, 0644); !saved) {
    return fail(
        Error(fmt::format("Issue saving bootstrap.json file '{}': {}", s.bootstrapFilePath, saved.error().text())));
  }

  const std::string confPath = zelkConfPath(installDir);
  const auto confText = readFile(confPath);
  if (!confText) return fail(Error(fmt::format("Issue reading conf file '{}': {}", confPath, confText.error().text())));
  const auto rewritten = rewriteConf(*confText, s.currentEnv);
  if (!rewritten) {
    return fail(Error(fmt::format("Issue reading conf file '{}': {}", confPath, rewritten.error().text())));
  }
  if (const Status saved = writeFileAtomic(confPath, *rewritten, 0644); !saved) {
    return fail(Error(fmt::format("Issue saving conf.json file '{}': {}", confPath, saved.error().text())));
  }
  return setupInitSystem(ctx);
}

}  // namespace zelkctl
