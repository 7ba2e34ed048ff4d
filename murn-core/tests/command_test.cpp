#include "murn/command.h"

#include <gtest/gtest.h>

namespace murn {
namespace {

TEST(CommandArgs, RequiredText) {
  Args args("keychain_store", json{{"provider", "openai"}, {"key", 5}});
  EXPECT_EQ(*args.text("provider"), "openai");
  auto key = args.text("key");
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().find("`key`"), std::string::npos);
  auto missing = args.text("model");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing required key model"), std::string::npos);
}

TEST(CommandArgs, OptionalTextTreatsNullAsAbsent) {
  Args args("chat_send", json{{"projectId", nullptr}});
  EXPECT_FALSE(args.optional_text("projectId")->has_value());
  EXPECT_FALSE(args.optional_text("threadId")->has_value());
}

TEST(CommandArgs, OptionalU32Range) {
  struct Case {
    json value;
    bool ok;
  } cases[] = {{20, true}, {0, true}, {4294967295u, true}, {-1, false}, {4294967296ull, false}, {"20", false},
               {2.5, false}};
  for (const auto& c : cases) {
    Args args("truth_search", json{{"limit", c.value}});
    EXPECT_EQ(args.optional_u32("limit").ok(), c.ok) << c.value;
  }
  Args none("truth_search", json::object());
  EXPECT_FALSE(none.optional_u32("limit")->has_value());
}

}  // namespace
}  // namespace murn

namespace murn {
namespace {

TEST(CommandReply, KeepsKeyOrderAndTakesPlainJson) {
  ordered_json answer;
  answer["version"] = "1";
  answer["title"] = "t";
  Reply ordered = answer;
  EXPECT_EQ(ordered->dump(), R"({"version":"1","title":"t"})");
  Reply plain = json{{"b", 1}, {"a", 2}};
  EXPECT_TRUE(plain.ok());
  Reply failed = fail("I couldn't read your projects just now.");
  EXPECT_EQ(failed.error(), "I couldn't read your projects just now.");
}

}  // namespace
}  // namespace murn
