#include "murn/json.h"

#include <gtest/gtest.h>

#include <string>

namespace murn {
namespace {

TEST(StrictJson, ReadsOrdinaryDocuments) {
  auto v = parse_strict(R"({"a":[1,2,{"b":null}],"c":"x","d":1.5})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ((*v)["a"][2]["b"], nullptr);
  EXPECT_EQ((*v)["c"], "x");
}

TEST(StrictJson, RefusesBrokenDocuments) {
  const char* cases[] = {
      R"({"a":1,"a":2})",          // repeated key
      R"({"o":{"k":1,"k":1}})",    // repeated key deeper down
      R"({"a":1} x)",              // trailing text
      R"({"a":)",                  // cut short
      "",                          // empty
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_strict(text).ok()) << text;
  }
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
  EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])").ok());
}

TEST(StrictJson, LimitsNesting) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_FALSE(parse_strict(deep).ok());
  EXPECT_TRUE(parse_strict(deep, StrictLimits{.max_depth = 200}).ok());
}

TEST(StrictJson, OrderedKeepsKeyOrder) {
  auto v = parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->begin().key(), "z");
}

}  // namespace
}  // namespace murn
