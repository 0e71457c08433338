/*
 * Pins down how the architecture name is built, how conf.json is rewritten for an environment, and
 * which files the clean-up after an install removes. The rewriting cases compare the whole text,
 * so key order, indentation and number formats count. The clean-up case works on real files in a
 * temporary directory.
 */
#include "zelkctl/installer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "build_config.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

using testsupport::TempDir;

TEST(Installer, the_program_name_carries_the_arm_level_only_for_arm) {
  const std::string arch = build::targetArch;
  EXPECT_EQ(zelkArchName(), arch == "arm" ? "arm" + std::string(build::targetArmLevel) : arch);
}

// 12345678901234567890 lies above 2^63-1 and has no exact double, so a detour through a signed
// 64-bit integer or a double would alter it. 8081.0 and 1e3 must come back as plain 8081 and 1000.
TEST(Installer, conf_points_at_the_environment_with_sorted_keys_and_exact_numbers) {
  const ZelkEnv env{"stage", "ssl", "mqtt.example.test", 443, "https://api.example.test/api/v1/platform"};
  const auto rewritten = rewriteConf(R"({
    "zelk": {"ui_port": 8081.0, "api_port": 8080, "log_level": "info"},
    "platform": {"url": "old"},
    "mqtt": {"broker": {"protocol": "tcp", "password": "a<b", "port": 1883}, "log_level": "warn"},
    "device_seq": 12345678901234567890,
    "ratio": 1e3
  })",
                                     env);
  ASSERT_TRUE(rewritten) << rewritten.error().text();
  EXPECT_EQ(*rewritten, R"({
  "device_seq": 12345678901234567890,
  "mqtt": {
    "broker": {
      "host": "mqtt.example.test",
      "password": "a\u003cb",
      "port": 443,
      "protocol": "ssl"
    },
    "log_level": "warn"
  },
  "platform": {
    "url": "https://api.example.test/api/v1/platform"
  },
  "ratio": 1000,
  "zelk": {
    "api_port": 8080,
    "log_level": "info",
    "ui_port": 8081
  }
})");
}

TEST(Installer, missing_objects_are_not_created_and_non_objects_are_refused) {
  const ZelkEnv env{"prod", "ssl", "h", 443, "u"};
  // `mqtt` has no `broker` and `platform` is a string, so there is nothing to point at `env` and
  // the values stay as they were.
  EXPECT_EQ(*rewriteConf(R"({"mqtt": {"log_level": "x"}, "platform": "none"})", env),
            "{\n  \"mqtt\": {\n    \"log_level\": \"x\"\n  },\n  \"platform\": \"none\"\n}");
  EXPECT_FALSE(rewriteConf("[1, 2]", env));
  EXPECT_FALSE(rewriteConf("{", env));
}

TEST(InstallLeftovers, only_what_an_install_writes_beside_the_tree_is_removed) {
  TempDir dir;
  for (const char* name : {"assets.tar.gz", "zelk-assets-4.1.41.tar", ".zelk-assets-4.1.41.tar.tmp-3c62m04t",
                           "identifier.json", ".hidden", ".notes.tmp-", "other.tar"}) {
    dir.write(name, "x");
  }
  dir.write("zelk/zelk", "agent");
  // A symbolic link named like a temporary file, with `.tmp-` and eight characters at the end,
  // must stay too. Its target exists, so a check that follows links still finds it.
  ASSERT_EQ(::symlink("identifier.json", (dir / ".link.tmp-abcdefgh").c_str()), 0);

  removeInstallLeftovers(dir.path());

  for (const char* gone : {"assets.tar.gz", ".zelk-assets-4.1.41.tar.tmp-3c62m04t"}) {
    EXPECT_FALSE(dir.exists(gone)) << gone;
  }
  for (const char* kept : {"zelk-assets-4.1.41.tar", "identifier.json", ".hidden", ".notes.tmp-", "other.tar",
                           "zelk/zelk", ".link.tmp-abcdefgh"}) {
    EXPECT_TRUE(dir.exists(kept)) << kept;
  }
}

}  // namespace
}  // namespace zelkctl
