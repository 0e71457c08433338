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
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"local": "yes"})", "json: cannot unmarshal string into Go struct field BootstrapFile.local of type bool"},
      {R"({"platform": 7})",
       "json: cannot unmarshal number into Go struct field BootstrapFile.platform of type string"},
      {R"(["company_id"])", "json: cannot unmarshal array into Go value of type BootstrapFile"},
      {R"({"company_id": "A",)", nullptr},
      {"", nullptr},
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

TEST(IdentifierDecode, missing_keys_read_as_empty_text) {
  const auto identifier = decodeIdentifier(R"({"Company_Id": "ACME"})");
  ASSERT_TRUE(identifier);
  EXPECT_EQ(*identifier, (Identifier{"ACME", ""}));
  EXPECT_FALSE(decodeIdentifier(R"({"unique_id": 12})"));
  EXPECT_FALSE(decodeIdentifier("{"));
}

}  // namespace
}  // namespace zelkctl::bootstrap
