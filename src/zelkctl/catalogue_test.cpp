/*
 * Checks the catalogue at two levels: decoding a body directly under both rules, and fetching
 * through PlatformReleaseCatalogue from a closed port or a local server. The fetching tests pass
 * their own stream for warnings, so they can tell a request that failed from an answer that was
 * merely unusable.
 */
#include "zelkctl/catalogue.hpp"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/local_http_server.hpp"

namespace zelkctl {
namespace {

using List = std::vector<std::string>;

TEST(CatalogueDecoding, keeps_the_server_order_and_applies_the_strict_or_partial_rule) {
  // For ["a",1,"b"] the strict rule gives nothing, while the partial one gives "a", "", "b", so
  // later elements keep their places. A null counts as an empty text under both rules. A body cut
  // off before its closing bracket gives an empty list even under the partial rule.
  const struct {
    const char* body;
    List strict;
    List partial;
  } cases[] = {
      {R"(["b","a"])", {"b", "a"}, {"b", "a"}},
      {R"(["a",1,"b"])", {}, {"a", "", "b"}},
      {R"(["a",["x"],{"y":1},true])", {}, {"a", "", "", ""}},
      {R"(["a",null])", {"a", ""}, {"a", ""}},
      {"[]", {}, {}},
      {R"({"error":"not found"})", {}, {}},
      {"<html>502 Bad Gateway</html>", {}, {}},
      {"", {}, {}},
      {R"(["a", "b")", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeCatalogueList(c.body, CatalogueDecoding::allOrNothing), c.strict) << c.body;
    EXPECT_EQ(decodeCatalogueList(c.body, CatalogueDecoding::partial), c.partial) << c.body;
  }
}

TEST(PlatformCatalogue, an_unreachable_catalogue_is_an_empty_list_and_a_one_line_warning) {
  // A port that nobody listens on any more: the listening socket is closed before the request.
  int port = 0;
  ::close(testsupport::listenOnLoopback(port));
  ZelkEnv env = prodEnv();
  env.PlatformURL = "http://127.0.0.1:" + std::to_string(port);
  std::ostringstream warnings;
  PlatformReleaseCatalogue catalogue(env, warnings);

  // Each call makes a request of its own, so two calls must leave two warnings.
  EXPECT_EQ(catalogue.getZelkVersions(), List{});
  EXPECT_EQ(catalogue.getZelkPlatforms(), List{});

  // One line per request, each naming the URL and the cause.
  const std::string text = warnings.str();
  const std::string base = "warning: release catalogue '" + env.PlatformURL;
  const std::size_t firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << text;
  // The first line is cut before its line break, while the second keeps its own. The size check
  // below therefore adds 1, so that a lone line break after the colon can't pass for a cause.
  const std::string first = text.substr(0, firstEnd);
  const std::string second = text.substr(firstEnd + 1);
  for (const auto& [line, path] : {std::pair{first, "/zelk/releases"}, std::pair{second, "/zelk/platforms"}}) {
    const std::string head = base + path + "' could not be read: ";
    EXPECT_TRUE(line.starts_with(head)) << line;
    EXPECT_GT(line.size(), head.size() + 1) << "the cause is named: " << line;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(PlatformCatalogue, an_answer_that_is_no_list_is_an_empty_list_without_warning) {
  // The status line plays no part in decoding: the 404 gives an empty list only because its body
  // is HTML, and the body of the 500 is decoded like any other, giving "a" and "".
  testsupport::LocalServer server(
      {{"/zelk/releases", testsupport::reply(testsupport::answer("HTTP/1.1 404 Not Found", "<html>404</html>"))},
       {"/zelk/platforms",
        testsupport::reply(testsupport::answer("HTTP/1.1 500 Internal Server Error", R"(["a",1])"))}});
  ZelkEnv env = prodEnv();
  // The base address only, since the catalogue appends "/zelk/releases" and "/zelk/platforms"
  // itself.
  env.PlatformURL = server.url("");
  std::ostringstream warnings;
  PlatformReleaseCatalogue catalogue(env, warnings);

  EXPECT_EQ(catalogue.getZelkVersions(), List{});
  EXPECT_EQ(catalogue.getZelkPlatforms(), (List{"a", ""}));
  EXPECT_EQ(warnings.str(), "");
}

}  // namespace
}  // namespace zelkctl
