/*
 * Runs the connection check against a local HTTP server and a conf.json in a temporary directory,
 * and feeds the two decoders text directly. The fixture supplies the session and the expected
 * connection error; a test writes the configuration with the server's port before it calls the
 * check. The decoder tests pin how repeated keys, letter case, null and wrong types are handled,
 * since these decide what the check reports.
 */
#include "zelkctl/status_check.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

#include "common/text.hpp"
#include "pkg/bootstrap/bootstrap.hpp"

#include "tests/support/local_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

using testsupport::answer;
using testsupport::LocalServer;
using testsupport::reply;

// Ties a session to a fresh temporary install directory and a fixed identity. It writes no
// conf.json itself, which lets a test start with the file missing.
class ConnectionCheck : public testing::Test {
 protected:
  ConnectionCheck() {
    session_.currentBootstrap.InstallDir = dir_.path();
    session_.currentIdentifier = {"ACME", "aa:bb"};
  }

  // Replaces conf.json with one that holds only the port: conf(8080) writes {"zelk": {"api_port":
  // 8080}}. The relative path has to match the one the check derives from the install directory.
  void conf(int port) { dir_.write("zelk/conf/conf.json", R"({"zelk": {"api_port": )" + std::to_string(port) + "}}"); }

  testsupport::TempDir dir_;
  Session session_;
  // Spelled out in full rather than formatted from the session, so that a change to the wording or
  // to the order of the two values shows up as a failure.
  const std::string connectionError_ =
      "Unable to connect to Nimbry, ensure you have the representative device data created in Nimbry for:\n"
      "Company: 'ACME'\nUnique ID: 'aa:bb'";
};

TEST_F(ConnectionCheck, nimbry_or_escrow_connected_decides_whatever_the_status_code) {
  // The 500 row passes because only the body decides. The failing rows cover an open but
  // unconnected status, a connection found only under "generic", a value of the wrong type and a
  // body that is no JSON.
  const struct {
    const char* statusLine;
    const char* body;
    bool connected;
  } cases[] = {
      {"HTTP/1.1 200 OK", R"({"nimbry": {"is_connected": true}})", true},
      {"HTTP/1.1 200 OK", R"({"escrow": {"is_connected": true, "credentials": {"password": "x"}}})", true},
      {"HTTP/1.1 500 Internal Server Error", R"({"nimbry": {"is_connected": true}})", true},
      {"HTTP/1.1 200 OK", R"({"nimbry": {"is_connected": false, "is_connection_open": true}})", false},
      {"HTTP/1.1 200 OK", R"({"generic": {"other": {"is_connected": true}}, "nimbry": null})", false},
      {"HTTP/1.1 200 OK", R"({"nimbry": {"is_connected": "yes"}})", false},
      {"HTTP/1.1 200 OK", "not json", false},
  };
  for (const auto& c : cases) {
    LocalServer server({{"/api/v1/monitor/mqttDebug", reply(answer(c.statusLine, c.body))}});
    // A new server runs for each case, so the configuration is rewritten with its port before the
    // check.
    conf(server.port());
    const Status checked = checkZelkConnectionStatus(session_);
    EXPECT_EQ(checked.has_value(), c.connected) << c.body;
    if (!c.connected) {
      EXPECT_EQ(checked.error().text(), connectionError_);
    }
    // One check makes exactly one request. The assertion also guards the index on the next line.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("Accept: application/json\r\n"), std::string::npos);
  }
}

TEST_F(ConnectionCheck, configuration_problems_name_the_file_and_agent_problems_the_identity) {
  const std::string path = dir_ / "zelk/conf/conf.json";
  // Has to come before the first write below, while the install directory still holds no
  // conf.json.
  const Status missing = checkZelkConnectionStatus(session_);
  EXPECT_EQ(missing.error().text(),
            "Issue reading conf file '" + path + "': open " + path + ": no such file or directory");

  dir_.write("zelk/conf/conf.json", "{not json");
  // Only the prefix is compared; the reason after it belongs to the decoder.
  EXPECT_TRUE(
      checkZelkConnectionStatus(session_).error().text().starts_with("Issue reading conf file '" + path + "': "));

  dir_.write("zelk/conf/conf.json", R"({"zelk": {"log_level": "info"}})");  // no api_port: port 0
  EXPECT_EQ(checkZelkConnectionStatus(session_).error().text(), connectionError_);

  // An empty identity still gives the full message, with empty quotes in place of the values.
  session_.currentIdentifier = {};
  EXPECT_EQ(checkZelkConnectionStatus(session_).error().text(),
            "Unable to connect to Nimbry, ensure you have the representative device data created in Nimbry for:\n"
            "Company: ''\nUnique ID: ''");
}

TEST(MonitorAnswer, keys_match_without_case_and_the_member_last_in_the_text_wins_as_in_bootstrap_files) {
  // The same members, once as the monitor's "is_connected" and once as a bootstrap file's "local": both
  // records are read by one decoder, so they agree.
  const struct {
    const char* members;  // the key as {lower}, {upper}, {title} (first letter upper) or {mixed} (second letter upper)
    // A null leaves the earlier value alone, so true followed by null stays true. The key with a
    // trailing space is a different key and is ignored, which leaves the default false.
    bool expected;
  } cases[] = {
      {R"("{upper}": true)", true},
      {R"("{title}": true, "{upper}": false)", false},
      {R"("{upper}": false, "{title}": true)", true},
      {R"("{lower}": true, "{upper}": false)", false},
      {R"("{upper}": false, "{lower}": true)", true},
      {R"("{lower}": true, "{lower}": null)", true},
      {R"("{lower}": true, "{lower}": false, "{mixed}": true)", true},
      {R"("{lower} ": true)", false},
  };
  // Fills the placeholders with spellings of `key` and adds the outer braces afterwards, because a
  // literal brace inside a format string would need doubling. For "local" the spellings are
  // "local", "LOCAL", "Local" and "lOcal", so the second row becomes {"Local": true, "LOCAL":
  // false}. fmt::runtime is needed since the pattern is not known at compile time.
  const auto with = [](const char* members, const std::string& key) {
    std::string title = key;
    title[0] = static_cast<char>(std::toupper(title[0]));
    std::string mixed = key;
    mixed[1] = static_cast<char>(std::toupper(mixed[1]));
    return "{" +
           fmt::format(fmt::runtime(members), fmt::arg("lower", key), fmt::arg("upper", text::toUpper(key)),
                       fmt::arg("title", title), fmt::arg("mixed", mixed)) +
           "}";
  };
  for (const auto& c : cases) {
    const std::string monitor = R"({"nimbry": )" + with(c.members, "is_connected") + "}";
    const auto info = decodeMQTTDebugInfo(monitor);
    ASSERT_TRUE(info) << monitor << ": " << info.error().text();
    // The status has to be present before its member is read; an empty optional here must not be
    // mistaken for false.
    ASSERT_TRUE(info->Nimbry) << monitor;
    EXPECT_EQ(info->Nimbry->IsConnected, c.expected) << monitor;

    const std::string file = with(c.members, "local");
    bootstrap::BootstrapFile record;
    ASSERT_TRUE(bootstrap::decodeBootstrapInto(record, file)) << file;
    EXPECT_EQ(record.Local, c.expected) << file;
  }
}

// The second "Nimbry" object carries only credentials and must not reset is_connected from the
// first. For escrow the later null empties an optional that was already filled, although a null
// for a plain bool changes nothing.
TEST(MonitorAnswer, a_status_met_again_merges_and_null_removes_it) {
  const auto merged = decodeMQTTDebugInfo(
      R"({"nimbry": {"is_connected": true}, "Nimbry": {"credentials": {"username": "u"}}, "escrow": {"is_connected": true},
          "ESCROW": null})");
  ASSERT_TRUE(merged) << merged.error().text();
  ASSERT_TRUE(merged->Nimbry);
  EXPECT_TRUE(merged->Nimbry->IsConnected);
  EXPECT_EQ(merged->Nimbry->Credentials.Username, "u");
  EXPECT_FALSE(merged->Escrow);
}

TEST_F(ConnectionCheck, the_connection_error_keeps_what_went_wrong_underneath) {
  const struct {
    // The three bodies fail at different stages. The first decodes, but its later false wins, so
    // the check supplies the cause itself. The second fails on a type, and the message gives the
    // path to the member. The third fails on syntax: after 'n' the reader expects "null" and meets
    // 'o'.
    const char* body;
    const char* cause;
  } cases[] = {
      {R"({"nimbry": {"Is_Connected": true, "IS_CONNECTED": false}})", "the agent reports no connection to the broker"},
      {R"({"nimbry": {"is_connected": "yes"}})",
       "json: cannot unmarshal string into Go struct field MQTTDebugInfo.nimbry.is_connected of type bool"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) {
    LocalServer server({{"/api/v1/monitor/mqttDebug", reply(answer("HTTP/1.1 200 OK", c.body))}});
    conf(server.port());
    const Status checked = checkZelkConnectionStatus(session_);
    ASSERT_FALSE(checked) << c.body;
    EXPECT_EQ(checked.error().text(), connectionError_);
    // Guards the dereference of the cause below.
    ASSERT_NE(checked.error().cause(), nullptr) << c.body;
    EXPECT_EQ(checked.error().cause()->text(), c.cause);
  }
}

// Besides plain reading, this pins that key case is ignored, that unknown sections are skipped and
// that an absent port reads as 0.
TEST(ConfFile, reads_the_api_port_and_checks_the_types_it_decodes) {
  EXPECT_EQ(
      decodeConfFile(R"({"zelk": {"api_port": 8080, "ui_port": 80, "log_level": "debug"}, "mqtt": {}})")->Zelk.APIPort,
      8080);
  EXPECT_EQ(decodeConfFile(R"({"ZELK": {"API_PORT": 9}})")->Zelk.APIPort, 9);
  EXPECT_EQ(decodeConfFile("{}")->Zelk.APIPort, 0);
  // The rows put a string, a fraction, a number for a bool, an array for an object and an array at
  // the top level where the decoder expects something else.
  for (const char* bad : {R"({"zelk": {"api_port": "8080"}})", R"({"zelk": {"api_port": 1.5}})",
                          R"({"zelk": {"bypass_and_relay": 1}})", R"({"zelk": []})", "[1]"}) {
    EXPECT_FALSE(decodeConfFile(bad)) << bad;
  }
  EXPECT_EQ(decodeConfFile("{not json").error().text(), "invalid JSON");
  EXPECT_EQ(decodeConfFile(R"({"zelk": {"api_port": 1.5}})").error().text(),
            "json: cannot unmarshal number 1.5 into Go struct field ConfFile.zelk.api_port of type int");
  // API_PORT comes last and replaces 1 with 2. The second "Zelk" object then merges its ui_port
  // without resetting the port, so 2 remains.
  EXPECT_EQ(decodeConfFile(R"({"zelk": {"api_port": 1, "API_PORT": 2}, "Zelk": {"ui_port": 3}})")->Zelk.APIPort, 2);
}

}  // namespace
}  // namespace zelkctl
