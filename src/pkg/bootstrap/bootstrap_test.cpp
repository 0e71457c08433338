#include "pkg/bootstrap/bootstrap.hpp"

#include <gtest/gtest.h>

namespace zelkctl::bootstrap {
namespace {

TEST(BootstrapDecode, only_the_members_in_the_text_change_and_keys_match_without_case) {
  BootstrapFile record;
  record.InitSystem = "systemd";
  record.NetworkConfigurer = "nmcli";
  record.InstallDir = "/data";
  ASSERT_TRUE(decodeBootstrapInto(record, R"({"COMPANY_ID": "ACME", "Version": "4.1.38", "platform": null,
      "unknown": [1, {"a": 2}], "local": true, "init_system": ""})"));
  BootstrapFile expected;
  expected.CompanyID = "ACME";
  expected.Version = "4.1.38";
  expected.Local = true;
  expected.InitSystem = "";
  expected.NetworkConfigurer = "nmcli";
  expected.InstallDir = "/data";
  EXPECT_EQ(record, expected);

  // Members apply in order, so the last of several spellings wins.
  ASSERT_TRUE(decodeBootstrapInto(record, R"({"version": "a", "VERSION": "b", "version": "c"})"));
  EXPECT_EQ(record.Version, "c");
  ASSERT_TRUE(decodeBootstrapInto(record, "null"));
  EXPECT_EQ(record.Version, "c");
}

TEST(BootstrapDecode, wrong_types_and_broken_text_are_errors_that_change_nothing) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"local": "yes"})", "json: cannot unmarshal string into Go struct field BootstrapFile.local of type bool"},
      {R"({"platform": 7})",
       "json: cannot unmarshal number into Go struct field BootstrapFile.platform of type string"},
      {R"(["company_id"])", "json: cannot unmarshal array into Go value of type BootstrapFile"},
      {R"({"company_id": "A",)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {R"({"company_id": 1e999})",
       "json: cannot unmarshal number into Go struct field BootstrapFile.company_id of type string"},
      {R"({"company_id": "A"} x)", "invalid character 'x' after top-level value"},
      {R"({"company_id": 01})", "invalid character '1' after object key:value pair"},
      // Nesting is refused past Go's limit, at any depth, without copying it or using stack per level.
      {R"({"x": )" + std::string(10001, '[') + std::string(10001, ']') + "}", "exceeded max depth"},
      {R"({"x": )" + std::string(200000, '[') + std::string(200000, ']') + "}", "exceeded max depth"},
  };
  for (const auto& c : cases) {
    BootstrapFile record;
    const Status decoded = decodeBootstrapInto(record, c.text);
    ASSERT_FALSE(decoded) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(decoded.error().text(), c.error);
    }
    EXPECT_FALSE(decoded.error().text().starts_with("[json.exception")) << decoded.error().text();
    EXPECT_EQ(record, BootstrapFile{});
  }
}

TEST(BootstrapDecode, numbers_are_only_checked_and_nested_values_only_skipped) {
  // No field takes a number, so a number no double holds is just an unknown member's value; deep nesting
  // up to the limit is skipped the same way.
  BootstrapFile record;
  ASSERT_TRUE(decodeBootstrapInto(record, R"({"company_id":"acme","x":1e999,"y":-0})"));
  EXPECT_EQ(record.CompanyID, "acme");
  // The object itself is the first of the 10,000 levels.
  const std::string deepest = R"({"x": )" + std::string(9999, '[') + std::string(9999, ']') + R"(, "version": "7"})";
  ASSERT_TRUE(decodeBootstrapInto(record, deepest));
  EXPECT_EQ(record.Version, "7");
  // Bytes outside valid UTF-8 read as U+FFFD, escapes are resolved.
  ASSERT_TRUE(decodeBootstrapInto(record, "{\"platform\": \"a\xFF\\u003c\\ud83d\\ude00\"}"));
  EXPECT_EQ(record.Platform, "a\xEF\xBF\xBD<\xF0\x9F\x98\x80");
}

TEST(IdentifierDecode, missing_keys_read_as_empty_text) {
  const auto identifier = decodeIdentifier(R"({"Company_Id": "ACME"})");
  ASSERT_TRUE(identifier);
  EXPECT_EQ(*identifier, (Identifier{"ACME", ""}));
  EXPECT_FALSE(decodeIdentifier(R"({"unique_id": 12})"));
  EXPECT_FALSE(decodeIdentifier("{"));
  EXPECT_EQ(decodeIdentifier(R"({"x": )" + std::string(200000, '[') + "}").error().text(), "exceeded max depth");
  const auto withBigNumber = decodeIdentifier(R"({"unique_id": "u", "n": 1e999})");
  ASSERT_TRUE(withBigNumber);
  EXPECT_EQ(withBigNumber->UniqueID, "u");
}

}  // namespace
}  // namespace zelkctl::bootstrap
