#include "zelkctl/status_check.hpp"

#include <gtest/gtest.h>

#include "tests/support/local_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

using testsupport::answer;
using testsupport::LocalServer;
using testsupport::reply;

class ConnectionCheck : public testing::Test {
 protected:
  ConnectionCheck() {
    session_.currentBootstrap.InstallDir = dir_.path();
    session_.currentIdentifier = {"ACME", "aa:bb"};
  }

  void conf(int port) { dir_.write("zelk/conf/conf.json", R"({"zelk": {"api_port": )" + std::to_string(port) + "}}"); }

  testsupport::TempDir dir_;
  Session session_;
  const std::string connectionError_ =
      "Unable to connect to Nimbry, ensure you have the representative device data created in Nimbry for:\n"
      "Company: 'ACME'\nUnique ID: 'aa:bb'\n";
};

TEST_F(ConnectionCheck, nimbry_or_escrow_connected_decides_whatever_the_status_code) {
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
    conf(server.port());
    const Status checked = checkZelkConnectionStatus(session_);
    EXPECT_EQ(checked.has_value(), c.connected) << c.body;
    if (!c.connected) {
      EXPECT_EQ(checked.error().text(), connectionError_);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("Accept: application/json\r\n"), std::string::npos);
  }
}

TEST_F(ConnectionCheck, configuration_problems_name_the_file_and_agent_problems_the_identity) {
  const std::string path = dir_ / "zelk/conf/conf.json";
  const Status missing = checkZelkConnectionStatus(session_);
  EXPECT_EQ(missing.error().text(),
            "Issue reading conf file '" + path + "': open " + path + ": no such file or directory\n");

  dir_.write("zelk/conf/conf.json", "{not json");
  EXPECT_TRUE(
      checkZelkConnectionStatus(session_).error().text().starts_with("Issue reading conf file '" + path + "': "));

  dir_.write("zelk/conf/conf.json", R"({"zelk": {"log_level": "info"}})");  // no api_port: port 0
  EXPECT_EQ(checkZelkConnectionStatus(session_).error().text(), connectionError_);

  session_.currentIdentifier = {};
  EXPECT_EQ(checkZelkConnectionStatus(session_).error().text(),
            "Unable to connect to Nimbry, ensure you have the representative device data created in Nimbry for:\n"
            "Company: ''\nUnique ID: ''\n");
}

TEST(ConfFile, reads_the_api_port_and_checks_the_types_it_decodes) {
  EXPECT_EQ(
      decodeConfFile(R"({"zelk": {"api_port": 8080, "ui_port": 80, "log_level": "debug"}, "mqtt": {}})")->Zelk.APIPort,
      8080);
  EXPECT_EQ(decodeConfFile(R"({"ZELK": {"API_PORT": 9}})")->Zelk.APIPort, 9);
  EXPECT_EQ(decodeConfFile("{}")->Zelk.APIPort, 0);
  for (const char* bad : {R"({"zelk": {"api_port": "8080"}})", R"({"zelk": {"api_port": 1.5}})",
                          R"({"zelk": {"bypass_and_relay": 1}})", R"({"zelk": []})", "[1]"}) {
    EXPECT_FALSE(decodeConfFile(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelkctl
