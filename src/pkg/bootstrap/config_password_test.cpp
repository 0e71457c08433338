/*
 * Runs ChangeZelkConfigPassword on a real conf.json in a temporary directory and compares the
 * returned status, the printed lines and the exact bytes of the file. A test writes the file
 * through the fixture, runs the change and reads the file back. The stored text differs from run
 * to run, so it is decrypted and then built into the expected file text instead of being compared
 * with a constant. The failure tests stop the change at reading, encrypting, editing and saving.
 */
#include "pkg/bootstrap/config_password.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "pkg/crypto/crypto.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_password.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl::bootstrap {
namespace {

namespace fs = std::filesystem;
using testsupport::decryptStoredPassword;
using testsupport::ScopedEnv;

// 32 bytes, the length the encryption key must have; expectStoredPassword decrypts with it.
constexpr const char* kKey = "Tq7#Lm2!wZ9kRf4^Hx8vNc3*Pj6%Ys5d";
constexpr const char* kPassword = "s3cret!!";  // 8 bytes: a 40-character stored text

// conf.json does not exist until a test calls writeConf, which the missing-file test relies on.
class ConfigPassword : public ::testing::Test {
 protected:
  // The stream is a temporary, so the text is flushed and the file closed before chmod runs. The
  // mode is set explicitly because the umask, or the mode of a file already there, would otherwise
  // decide it.
  void writeConf(const std::string& text, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::string readConf() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The password stored in the file now, after checking that it is the one we set.
  std::string expectStoredPassword() {
    const auto stored = json::getPath(readConf(), kConfigPasswordPath);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value;
    // value_or then lets the remaining checks run on empty text.
    EXPECT_TRUE(stored.has_value());
    std::string text = stored.value_or("");
    EXPECT_EQ(text.size(), 40u);
    EXPECT_EQ(decryptStoredPassword(kKey, text).output, kPassword);
    return text;
  }

  ScopedEnv key_{crypto::kConfigEncryptionKeyVariable, std::nullopt};
  // Declared before dir_ and path_, whose initializers use it: members are initialized in order of
  // declaration.
  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  std::string path_{tmp_ / "conf.json"};
  std::ostringstream out_;
};

TEST_F(ConfigPassword, a_file_without_mqtt_gains_the_broker_password_and_nothing_else_changes) {
  const std::string before = "{\n  \"zelk\": {\n    \"api_port\": 8080\n  }\n}\n";
  writeConf(before);

  ASSERT_TRUE(ChangeZelkConfigPassword(path_, kPassword, out_).has_value());

  const std::string stored = expectStoredPassword();
  // The new member follows the last one in compact form, right after its closing brace, and the
  // line break before the final brace stays where it was.
  EXPECT_EQ(readConf(), "{\n  \"zelk\": {\n    \"api_port\": 8080\n  },\"mqtt\":{\"broker\":{\"password\":\"" + stored +
                            "\"}}\n}\n");
  EXPECT_EQ(out_.str(), "Old encrypted password: ''\nNew encrypted password: '" + stored + "'\n");
}

// A number prints as its raw text, a string without its quotes and null as nothing. The odd
// spacing, tabs and CRLF breaks around the value must survive, which shows that the file is edited
// and not written out anew from parsed JSON.
TEST_F(ConfigPassword, a_present_value_of_any_type_is_printed_and_replaced_in_place) {
  struct Case {
    const char* old;
    const char* printed;
  };
  const Case cases[] = {{"12345", "12345"}, {"\"b2xkIHN0b3JlZA==\"", "b2xkIHN0b3JlZA=="}, {"null", ""}};
  for (const Case& c : cases) {
    const std::string head =
        "{\r\n\t\"mqtt\" : {\"log_level\": \"info\", \"broker\": {\"host\": \"mqtt.nimbry.io\", \"password\":";
    const std::string tail = ", \"port\": 443}},\r\n\t\"platform\": {\"url\": \"https://api.nimbry.io\"}}";
    writeConf(head + c.old + tail, 0600);
    // The stream is shared by all cases, so the lines of the previous one are dropped first.
    out_.str("");

    ASSERT_TRUE(ChangeZelkConfigPassword(path_, kPassword, out_).has_value()) << c.old;

    const std::string stored = expectStoredPassword();
    EXPECT_EQ(readConf(), head + "\"" + stored + "\"" + tail);
    EXPECT_EQ(out_.str(),
              std::string("Old encrypted password: '") + c.printed + "'\nNew encrypted password: '" + stored + "'\n");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask removes the file type bits. 0600 differs from the helper's default 0644, so a
    // replacement file with ordinary permissions would be noticed.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(ConfigPassword, two_runs_store_different_texts_and_never_the_clear_password) {
  writeConf(R"({"mqtt": {"broker": {"password": ""}}})");
  ASSERT_TRUE(ChangeZelkConfigPassword(path_, kPassword, out_).has_value());
  const std::string first = expectStoredPassword();
  ASSERT_TRUE(ChangeZelkConfigPassword(path_, kPassword, out_).has_value());
  const std::string second = expectStoredPassword();

  EXPECT_NE(first, second);
  // The second run must report as old exactly what the first one reported as new.
  EXPECT_EQ(out_.str(), "Old encrypted password: ''\nNew encrypted password: '" + first +
                            "'\nOld encrypted password: '" + first + "'\nNew encrypted password: '" + second + "'\n");
  EXPECT_EQ(out_.str().find(kPassword), std::string::npos);
  EXPECT_EQ(readConf().find(kPassword), std::string::npos);
}

TEST_F(ConfigPassword, a_missing_file_is_a_reading_error_and_prints_nothing) {
  const auto changed = ChangeZelkConfigPassword(path_, kPassword, out_);

  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text(),
            "Issue reading conf file '" + path_ + "': open " + path_ + ": no such file or directory");
  EXPECT_EQ(out_.str(), "");
  // A failed read must not create the file either.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ConfigPassword, a_text_the_path_writer_refuses_is_left_untouched_after_the_old_value_line) {
  struct Case {
    const char* text;
    const char* error;
  };
  // One text is cut short, one has a string where an object is needed, and one is an array at the
  // top. The array does contain a password, but the path starts at the top-level value, so the old
  // value still prints as ''.
  const Case cases[] = {
      {R"({"mqtt": {"broker": )", "issue updating config with new password: unexpected end of JSON input"},
      {R"({"mqtt": "tcp://broker"})",
       "issue updating config with new password: cannot set \"mqtt.broker.password\": \"mqtt\" is not an object"},
      {R"([{"mqtt": {"broker": {"password": "x"}}}])",
       "issue updating config with new password: cannot set \"mqtt.broker.password\": the top-level value is not an "
       "object"},
  };
  for (const Case& c : cases) {
    writeConf(c.text);
    out_.str("");

    const auto changed = ChangeZelkConfigPassword(path_, kPassword, out_);

    ASSERT_FALSE(changed.has_value()) << c.text;
    EXPECT_EQ(changed.error().text(), c.error);
    EXPECT_EQ(out_.str(), "Old encrypted password: ''\n");
    EXPECT_EQ(readConf(), c.text);
  }
}

TEST_F(ConfigPassword, a_key_of_the_wrong_size_is_an_encoding_error) {
  writeConf("{}");
  // Replaces the fixture's setting for this test: 10 bytes where 32 are needed.
  ScopedEnv shortKey(crypto::kConfigEncryptionKeyVariable, "0123456789");

  const auto changed = ChangeZelkConfigPassword(path_, kPassword, out_);

  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text(),
            "issue encoding password: environment variable ZELK_CONFIG_ENCRYPTION_KEY must hold exactly 32 bytes, not "
            "10");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(readConf(), "{}");
}

TEST_F(ConfigPassword, a_failed_save_keeps_the_old_file_whole) {
  const std::string before = R"({"mqtt": {"broker": {"password": "b2xk"}}})";
  writeConf(before);
  // The new text is longer than the limit, the old one is read without hitting it.
  const auto changed = [&] {
    // The limit is 42 bytes, the size of the old text. Replacing the 4-character value with a
    // 40-character one makes 78 bytes, so the write fails. The limit object lives only inside the
    // lambda, so the checks below run after its end.
    const testsupport::ScopedFileSizeLimit limit(before.size());
    return ChangeZelkConfigPassword(path_, kPassword, out_);
  }();
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text(), "issue saving conf.json file '" + path_ + "': write " + path_ + ": file too large");
  // 31 is the length of the old-value line with its line break. The new value varies, so only its
  // label is looked for.
  EXPECT_EQ(out_.str().substr(0, 31), "Old encrypted password: 'b2xk'\n");
  EXPECT_NE(out_.str().find("New encrypted password: '"), std::string::npos);
  EXPECT_EQ(readConf(), before);
  // conf.json must be the single entry: a failed save leaves no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zelkctl::bootstrap
