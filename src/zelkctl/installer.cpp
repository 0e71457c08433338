#include "zelkctl/installer.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "pkg/bootstrap/bootstrap.hpp"
#include "pkg/bootstrap/config_password.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "pkg/httphelper/httphelper.hpp"
#include "pkg/tgz/tgz.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/print_failure.hpp"

namespace zelkctl {

namespace {

// The agent program runs as root: nobody else may change it.
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kInstallDirMode = 0755;

// The asset bundle as it is downloaded, for the unpacking. A failure of the download is noted, so that it is
// reported as the download's and not as the unpacking's.
class BundleDownload final : public tgz::ByteStream {
 public:
  explicit BundleDownload(std::string url)
      : body_(std::move(url), httphelper::DownloadOptions{.progressName = kBundleName}) {}

  Result<tgz::StreamChunk> next() override {
    auto chunk = body_.next();
    if (!chunk) {
      failed_ = true;
      return fail(chunk.error());
    }
    return tgz::StreamChunk{chunk->bytes, chunk->restarted};
  }

  bool failed() const { return failed_; }

 private:
  httphelper::BodyStream body_;
  bool failed_ = false;
};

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

Status installRelease(Context& ctx, const std::string& root, const std::string& bootstrapPath) {
  Session& s = ctx.session;
  const std::string& version = s.currentBootstrap.Version;
  const std::string& base = s.currentEnv.PlatformURL;

  const std::string assetsUrl = fmt::format("{}/releases/{}/zelk-assets-{}.tar.gz", base, version, version);
  ctx.out << fmt::format("Downloading assets from {}...\n", assetsUrl);
  if (Status made = filesystemhelper::mkdirAll(root, kInstallDirMode); !made) {
    printFailure(ctx.out, Error("mkdir error  " + made.error().text()), FailureEnd::line);
    return fail(Error::wrap("Issue downloading zelk assets", made.error()));
  }
  // The bundle is inflated and unpacked as it arrives: neither it nor the inflated archive is ever written,
  // so the file system needs room for the new tree only.
  BundleDownload bundle(assetsUrl);
  if (const Status unpacked = tgz::UnpackTarGz(bundle, root, kBundleName); !unpacked) {
    return fail(Error::wrap(bundle.failed() ? "Issue downloading zelk assets" : "Issue unpacking zelk assets",
                            unpacked.error()));
  }
  // The agent's log directory. The install goes on whatever happens here: a bundle may bring the directory
  // with bits of its own, and the agent can still be started and checked without it. A failure other than
  // an existing directory is worth a warning, since the agent will have nowhere to write its log.
  const std::string logDir = zelkLogDir(root);
  if (::mkdir(logDir.c_str(), 0644) != 0 && errno != EEXIST) {
    ctx.warnings << fmt::format("warning: log directory '{}' could not be created: {}\n", logDir,
                                Error::fromErrno(errno).text())
                 << std::flush;
  }

  const std::string programUrl =
      fmt::format("{}/releases/{}/zelk-{}-{}-{}", base, version, build::targetOS, zelkArchName(), version);
  ctx.out << fmt::format("Downloading zelk from {}...\n", programUrl);
  if (const auto downloaded = httphelper::DownloadFile(programUrl, zelkProgramPath(root), kProgramMode, ctx.out);
      downloaded.error) {
    return fail(Error::wrap("Issue downloading zelk binary", *downloaded.error));
  }

  s.bootstrapJSON = bootstrap::encodeBootstrap(s.currentBootstrap);
  if (const Status saved = writeFileAtomic(bootstrapPath, s.bootstrapJSON, 0644); !saved) {
    return fail(Error::wrap(fmt::format("Issue saving bootstrap.json file '{}'", bootstrapPath), saved.error()));
  }

  const std::string confPath = zelkConfPath(root);
  const auto confText = readFile(confPath);
  if (!confText) return fail(bootstrap::confReadError(confPath, confText.error()));
  const auto rewritten = rewriteConf(*confText, s.currentEnv);
  if (!rewritten) return fail(bootstrap::confReadError(confPath, rewritten.error()));
  if (const Status saved = writeFileAtomic(confPath, *rewritten, 0644); !saved) {
    return fail(Error::wrap(fmt::format("Issue saving conf.json file '{}'", confPath), saved.error()));
  }
  return {};
}

Status installZelk(Context& ctx) {
  const Session& s = ctx.session;
  ZELK_TRY(installRelease(ctx, s.currentBootstrap.InstallDir, s.bootstrapFilePath));
  return setupInitSystem(ctx);
}

namespace {

// Whether `name` is a temporary file of our writers (".<name>.tmp-XXXXXXXX"): the unpacking of a bundle that
// was killed half-way leaves one beside the bundle, before its name is known.
bool isOurTemporary(std::string_view name) {
  const std::size_t mark = name.rfind(".tmp-");
  if (!name.starts_with('.') || mark == std::string_view::npos || mark == 0) return false;
  const std::string_view suffix = name.substr(mark + 5);
  if (suffix.empty()) return false;
  for (const char c : suffix) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

void removeInstallLeftovers(const std::string& installDir) {
  std::error_code ignored;
  std::filesystem::remove(bundlePath(installDir), ignored);
  std::error_code error;
  std::vector<std::filesystem::path> temporaries;
  for (auto it = std::filesystem::directory_iterator(installDir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && !it->is_symlink(typeError) &&
        isOurTemporary(it->path().filename().string())) {
      temporaries.push_back(it->path());
    }
  }
  for (const auto& temporary : temporaries) std::filesystem::remove(temporary, ignored);
}

}  // namespace zelkctl
