#pragma once

// A ReleaseStaging for workflow tests: each call is recorded by name into a list shared with the fake
// operations, so that a test sees the order of both, and a test decides which ones fail.

#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_operations.hpp"
#include "zelkctl/staging.hpp"
#include "zelkctl/workflows.hpp"

namespace zelkctl::testsupport {

class FakeStaging final : public ReleaseStaging {
 public:
  explicit FakeStaging(std::vector<std::string>& calls, InstallPath path = InstallPath::inPlace)
      : calls_(calls), path_(path) {}

  // Makes every call of `name` fail with `text`, of `kind` ("switchBack enable": see switchBack).
  void failWith(const std::string& name, const std::string& text, Error::Kind kind = Error::Kind::other) {
    failures_.insert_or_assign(name, Error(text, kind));
  }

  // A question, not a step: not recorded.
  InstallPath plan() override { return path_; }
  Status stage() override { return outcome("stage"); }
  Status setPassword(const std::string& password) override { return outcome("setPassword " + password, "setPassword"); }
  Status prepareSwitch() override { return outcome("prepareSwitch"); }
  Status switchReleases() override { return outcome("switchReleases"); }
  // A failure of "switchBack enable" puts the release back but not its service's enabling.
  Result<Restored> switchBack() override {
    ZELK_TRY(outcome("switchBack"));
    const auto enable = failures_.find("switchBack enable");
    if (enable != failures_.end()) return Restored{enable->second};
    return Restored{};
  }
  void commit() override { record("commit"); }
  void discard() override { record("discard"); }
  std::string keptTree() const override { return "/opt/.zelk.staging/zelk"; }

 private:
  void record(const std::string& call) { calls_.push_back(call); }
  Status outcome(const std::string& call, const std::string& name = "") {
    record(call);
    const auto it = failures_.find(name.empty() ? call : name);
    if (it == failures_.end()) return {};
    return fail(it->second);
  }

  std::vector<std::string>& calls_;
  InstallPath path_;
  std::map<std::string, Error> failures_;
};

// An install on a device whose agent tree, if any, is replaced in place.
inline int installInPlace(Session& session, std::ostream& out, FakeOperations& ops,
                          const cli::InstallOptions& options) {
  FakeStaging inPlace(ops.calls);
  return installCommand(session, out, ops, inPlace, options);
}

}  // namespace zelkctl::testsupport
