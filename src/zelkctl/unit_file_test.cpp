/*
 * Checks parse against one well-formed text, whose whole result is compared in order, and against
 * malformed texts, whose exact messages pin both the reason and the line number.
 */
#include "zelkctl/unit_file.hpp"

#include <gtest/gtest.h>

namespace zelkctl::unitfile {
namespace {

TEST(UnitFile, keeps_every_option_in_file_order_with_its_section) {
  const auto options = parse(
      "# Zelk agent\n"
      "[Unit]\n"
      "Description = Zelk agent \n"
      "After=network-online.target\n"
      "\n"
      "; another comment\n"
      "[Service]\n"
      "ExecStart=\n"
      "ExecStart=/opt/zelk/zelk\n"
      "Environment=A=1 \\\n"
      "  # skipped inside a continuation\n"
      "  B=2\n"
      "[Install]\n"
      "WantedBy=multi-user.target");
  ASSERT_TRUE(options) << options.error().text();
  // The empty ExecStart stays an entry of its own. "A=1  B=2" has two blanks: one stood before the
  // backslash, the other replaces it.
  const std::vector<UnitOption> expected = {
      {"Unit", "Description", "Zelk agent"},  {"Unit", "After", "network-online.target"},
      {"Service", "ExecStart", ""},           {"Service", "ExecStart", "/opt/zelk/zelk"},
      {"Service", "Environment", "A=1  B=2"}, {"Install", "WantedBy", "multi-user.target"},
  };
  EXPECT_EQ(*options, expected);
}

TEST(UnitFile, refuses_text_that_is_not_a_unit_file) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"ExecStart=/opt/zelk/zelk\n", "line 1: option outside of any section"},
      {"[Service]\nthis is not an option\n", "line 2: expected an option or a section header"},
      {"[Service\n", "line 1: invalid section header"},
      {"[Service]\n=value\n", "line 2: option without a name"},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.text);
    // Ends the test when a text is accepted, as there is then no error to compare.
    ASSERT_FALSE(options) << c.text;
    EXPECT_EQ(options.error().text(), c.error);
  }
  // Empty text is valid and yields no options.
  EXPECT_TRUE(parse("")->empty());
}

}  // namespace
}  // namespace zelkctl::unitfile
