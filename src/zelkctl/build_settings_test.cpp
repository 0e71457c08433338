/*
 * Checks the build settings by their effect on the packages that receive them: the User-Agent
 * header a local server sees, and the key the crypto package returns. Both settings outlive a
 * call, so each test first sets an empty value and confirms it is in force before applying the
 * real ones.
 */
#include "zelkctl/build_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "build_config.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/httphelper/httphelper.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace zelkctl {
namespace {

using namespace std::chrono_literals;
using testsupport::answer;
using testsupport::LocalServer;
using testsupport::reply;
using testsupport::ScopedEnv;

// The key the agent reads the stored broker password with unless its environment names another.
constexpr const char* kAgentDefaultKey = "Tq7#Lm2!wZ9kRf4^Hx8vNc3*Pj6%Ys5d";

TEST(BuildSettings, requests_name_the_tool_and_its_version) {
  LocalServer server({{"/releases", reply(answer("HTTP/1.1 200 OK", "[]"))}});
  const auto userAgentOf = [&server]() -> std::string {
    const auto response = httphelper::get(server.url("/releases"), {}, 5s);
    EXPECT_TRUE(response.has_value()) << response.error().text();
    const std::string head = server.requests().back();
    const std::size_t at = head.find("\r\nUser-Agent: ");
    if (at == std::string::npos) return "(none)";
    // 14 is the length of the searched text: 2 for the line break and 12 for the header name,
    // colon and space.
    const std::size_t start = at + 14;
    return head.substr(start, head.find("\r\n", start) - start);
  };

  // An empty agent leaves the header out altogether, which the helper reports as "(none)".
  httphelper::setUserAgent("");
  EXPECT_EQ(userAgentOf(), "(none)");
  applyBuildSettings();
  EXPECT_EQ(userAgentOf(), std::string("zelkctl/") + build::kVersion);
}

TEST(BuildSettings, the_stored_password_key_is_the_agents_unless_the_environment_names_another) {
  // A variable set on the test machine would otherwise take the place of the built-in key.
  ScopedEnv unset(crypto::kConfigEncryptionKeyVariable, std::nullopt);
  crypto::setBuiltInConfigEncryptionKey("");
  const auto unsetKey = crypto::configEncryptionKey();
  ASSERT_FALSE(unsetKey.has_value());
  EXPECT_EQ(unsetKey.error().text(),
            "the config encryption key set at build time (ZELK_CONFIG_ENCRYPTION_KEY) must be exactly 32 bytes, not 0");

  applyBuildSettings();
  // A tool built with a different default key fails here.
  EXPECT_EQ(std::string(build::kDefaultConfigEncryptionKey), kAgentDefaultKey);
  EXPECT_EQ(crypto::configEncryptionKey(), kAgentDefaultKey);
}

}  // namespace
}  // namespace zelkctl
