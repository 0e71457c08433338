#include "zelkctl/catalogue.hpp"

#include <gtest/gtest.h>

namespace zelkctl {
namespace {

using List = std::vector<std::string>;

TEST(CatalogueDecoding, keeps_the_server_order_and_applies_the_strict_or_partial_rule) {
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

}  // namespace
}  // namespace zelkctl
