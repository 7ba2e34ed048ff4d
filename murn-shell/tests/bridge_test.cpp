#include "bridge.h"

#include <gtest/gtest.h>

namespace murn::shell {
namespace {

TEST(BridgeMessage, ReadsCommandAndArguments) {
  auto call = read_bridge_message({{"cmd", "ui_note"}, {"args", {{"message", "hi"}}}, {"frame", "x"}});
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->cmd, "ui_note");
  EXPECT_EQ(call->args, json({{"message", "hi"}}));
  auto bare = read_bridge_message({{"cmd", "reveal_log_file"}});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->args, json::object());
  auto raw = read_bridge_message({{"cmd", "ui_note"}, {"args", "bytes"}});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->args, json("bytes"));  // the dispatcher answers the bytes-payload text
  EXPECT_FALSE(read_bridge_message(json("ui_note")).ok());
  EXPECT_FALSE(read_bridge_message({{"cmd", 1}}).ok());
  EXPECT_FALSE(read_bridge_message(json::object()).ok());
}

TEST(BridgeFrame, OnlyTheMainFramesTagIsAccepted) {
  std::string tag = new_frame_tag();
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_NE(tag, new_frame_tag());
  EXPECT_TRUE(frame_tag_matches(tag, tag));
  EXPECT_FALSE(frame_tag_matches(tag.substr(1), tag));
  EXPECT_FALSE(frame_tag_matches(std::string(32, '0'), tag));
  EXPECT_FALSE(frame_tag_matches("", ""));
}

TEST(BridgeFrame, TagScriptRunsOnlyInTheTopFrame) {
  std::string script = frame_tag_script("abc123");
  EXPECT_NE(script.find("window !== window.top"), std::string::npos);
  EXPECT_NE(script.find("\"abc123\""), std::string::npos);
}

TEST(BridgeEvents, ScriptCallsTheRegistryWithJson) {
  EXPECT_EQ(event_script("menu://new-project", nullptr),
            "window.__murn && window.__murn.emit(\"menu://new-project\", null)");
  EXPECT_EQ(event_script("menu://open-recent", "p-42\"</script>"),
            "window.__murn && window.__murn.emit(\"menu://open-recent\", \"p-42\\\"</script>\")");
}

TEST(BridgeReply, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(reply_json(json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace murn::shell
