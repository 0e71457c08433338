/*
 * Checks how a bootstrap file is decoded into the run's settings and how the identifier file is
 * written and read back, using files in a test directory. Each test prepares the session of a
 * TestContext, calls one function, then compares the session and the captured output. An ending
 * run shows up as a thrown ExitRequest, which exitStatusOf turns into a number, so refusals can be
 * checked without ending the test program.
 */
#include "zelkctl/bootstrap_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "tests/support/test_context.hpp"
#include "zelkctl/exit.hpp"

namespace zelkctl {
namespace {

using testsupport::TestContext;

// The exit status when `body` ends the run, or -1 when it returns.
template <class Body>
int exitStatusOf(Body body) {
  // Only ExitRequest is caught. Another exception passes through and fails the test instead of
  // being taken for an exit.
  try {
    body();
  } catch (const ExitRequest& request) {
    return request.status;
  }
  // -1 keeps a normal return apart from the status 1 that the refusals below end with.
  return -1;
}

TEST(BootstrapFile, fills_the_settings_over_the_detected_values) {
  TestContext t;
  // These two stand for values detected earlier. The file below has no key for them, so they
  // survive only if decoding fills the existing settings instead of starting from a fresh object.
  t.session.currentBootstrap.InitSystem = "systemd";
  t.session.currentBootstrap.NetworkConfigurer = "nmcli";
  t.dir.write("b.json", R"({"company_id": "ACME", "Version": "4.1.38", "local": true})");
  EXPECT_EQ(exitStatusOf([&] { readBootstrapFile(t.ctx, t.dir / "b.json"); }), -1);
  const auto& b = t.session.currentBootstrap;
  EXPECT_EQ(b.CompanyID, "ACME");
  EXPECT_EQ(b.Version, "4.1.38");
  EXPECT_TRUE(b.Local);
  EXPECT_EQ(b.InitSystem, "systemd");
  EXPECT_EQ(b.NetworkConfigurer, "nmcli");
  EXPECT_EQ(t.out.str(), "");
}

TEST(BootstrapFile, refusals_print_one_message_and_end_with_one) {
  TestContext t;
  // Used only as a marker inside the expected texts. Every case runs in a directory of its own, so
  // the marker is swapped for the real path before comparing.
  const std::string path = t.dir / "b.json";
  const struct {
    std::optional<std::string> content;  // nothing: no file
    std::string output;
  } cases[] = {
      {std::nullopt, "Issue reading bootstrap file '" + path + "': open " + path + ": no such file or directory\n"},
      {R"({"local": "yes"})", "Issue reading bootstrap file '" + path +
                                  "': json: cannot unmarshal string into Go struct field BootstrapFile.local of type "
                                  "bool\n"},
      {R"({"company_id": "", "identifier_filepath": ""})",
       "Invalid bootstrap file data: 'company' is required if 'identifier_filepath' is not set"},
      {"{}", "Invalid bootstrap file data: 'company' is required if 'identifier_filepath' is not set"},
      // Outside bytes never end the run any other way than with a message: a number no double holds,
      // nesting far past the limit, broken text.
      {R"({"company_id": 1e999})", "Issue reading bootstrap file '" + path +
                                       "': json: cannot unmarshal number into Go struct field "
                                       "BootstrapFile.company_id of type string\n"},
      {R"({"x": 1e999})", "Invalid bootstrap file data: 'company' is required if 'identifier_filepath' is not set"},
      {"{\"company_id\": \"acme\", \"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
       "Issue reading bootstrap file '" + path + "': exceeded max depth\n"},
      {R"({"company_id": "acme",)", "Issue reading bootstrap file '" + path + "': unexpected end of JSON input\n"},
  };
  for (const auto& c : cases) {
    TestContext run;
    // Without content nothing is written, and the read has to fail on opening the file.
    if (c.content) run.dir.write("b.json", *c.content);
    const std::string file = run.dir / "b.json";
    EXPECT_EQ(exitStatusOf([&] { readBootstrapFile(run.ctx, file); }), 1);
    std::string expected = c.output;
    // Done twice because the message for a missing file names the path twice. Other messages name
    // it once or not at all, and find then gives npos and nothing is replaced.
    if (const auto at = expected.find(path); at != std::string::npos) expected.replace(at, path.size(), file);
    if (const auto at = expected.find(path); at != std::string::npos) expected.replace(at, path.size(), file);
    EXPECT_EQ(run.out.str(), expected);
  }
}

TEST(BootstrapFile, a_number_beyond_any_double_under_an_unknown_key_is_ignored_like_any_unknown_member) {
  TestContext t;
  // 1e999 is far above the largest double, about 1.8e308. Under a key the settings don't have, it
  // must neither stop the decoding nor lose the company next to it.
  t.dir.write("b.json", R"({"company_id":"acme","x":1e999})");
  EXPECT_EQ(exitStatusOf([&] { readBootstrapFile(t.ctx, t.dir / "b.json"); }), -1);
  EXPECT_EQ(t.session.currentBootstrap.CompanyID, "acme");
  EXPECT_EQ(t.out.str(), "");
}

TEST(IdentifierFile, written_in_its_exact_form_creating_the_install_dir_once) {
  TestContext t;
  t.session.currentBootstrap.InstallDir = t.dir / "new/dir";
  // The empty second value must still appear in the file as an empty text, not be left out.
  t.session.currentIdentifier = {"ACME", ""};
  ASSERT_TRUE(writeIdentifierFile(t.ctx, t.dir / "new/dir/identifier.json"));
  EXPECT_EQ(t.dir.read("new/dir/identifier.json"), "{\n  \"company_id\": \"ACME\",\n  \"unique_id\": \"\"\n}");
  EXPECT_EQ(t.out.str(), "Creating install dir: " + (t.dir / "new/dir") + "\n");
  struct stat info {};
  ASSERT_EQ(::stat((t.dir / "new/dir/identifier.json").c_str(), &info), 0);
  // 0644 & ~0022 is 0644 again, because 0022 clears only the write bits of group and others, which
  // 0644 doesn't have.
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~0022u);

  // Emptied so that the second write shows its own output: the directory exists now, so nothing
  // may be announced.
  t.out.str("");
  ASSERT_TRUE(writeIdentifierFile(t.ctx, t.dir / "new/dir/identifier.json"));
  EXPECT_EQ(t.out.str(), "");

  // A path below a regular file cannot become a directory even for root, so this failure doesn't
  // depend on who runs the test.
  t.session.currentBootstrap.InstallDir = t.dir / "new/dir/identifier.json/sub";  // cannot be created
  EXPECT_EQ(exitStatusOf([&] { (void)writeIdentifierFile(t.ctx, t.dir / "x.json"); }), 1);
  // Only the start of the message is compared, as the cause after the colon comes from the system.
  EXPECT_NE(t.out.str().find("Issue creating install directory '" + (t.dir / "new/dir/identifier.json/sub") + "': "),
            std::string::npos);
}

TEST(IdentifierFile, read_replaces_the_identifier_or_leaves_it) {
  TestContext t;
  t.session.currentIdentifier = {"OLD", "old"};
  t.dir.write("broken.json", "{");
  EXPECT_FALSE(readIdentifierFile(t.ctx, t.dir / "broken.json"));
  EXPECT_EQ(t.session.currentIdentifier, (bootstrap::Identifier{"OLD", "old"}));
  // One text has a number where a string belongs, the other nests 200000 arrays deep. Both must
  // come back as a failed status, not as an escaping exception.
  for (const std::string& bad : {std::string(R"({"unique_id": 1e999})"),
                                 R"({"x": )" + std::string(200000, '[') + std::string(200000, ']') + "}"}) {
    t.dir.write("bad.json", bad);
    EXPECT_FALSE(readIdentifierFile(t.ctx, t.dir / "bad.json"));
    EXPECT_EQ(t.session.currentIdentifier, (bootstrap::Identifier{"OLD", "old"}));
  }
  // The file has no company, and the result below has an empty one: a successful read replaces the
  // whole identifier, so "OLD" must not linger. A bootstrap file, in contrast, keeps what it
  // doesn't mention.
  t.dir.write("id.json", R"({"unique_id": "dev-7", "serial": 1e999})");
  ASSERT_TRUE(readIdentifierFile(t.ctx, t.dir / "id.json"));
  EXPECT_EQ(t.session.currentIdentifier, (bootstrap::Identifier{"", "dev-7"}));
}

}  // namespace
}  // namespace zelkctl
