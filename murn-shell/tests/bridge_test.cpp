/*
 * Tests the bridge helpers that turn page messages into command calls and carry answers back to
 * the page. They cover reading a message into a command name and arguments, tagging the top frame
 * so only its messages are accepted, and building scripts that emit events into the page's
 * registry. They also cover cutting large answers into parts that the page fetches one by one.
 * HeldAnswers keeps each large answer under a random id until all of its parts are taken, and it
 * lets the oldest go past its limit. reply_json serialises answers and replaces invalid UTF-8
 * instead of throwing.
 */
#include "bridge.h"

#include <gtest/gtest.h>

namespace murn::shell {
namespace {

TEST(BridgeMessage, ReadsCommandAndArguments) {
  // The reader keeps cmd and args and ignores other keys such as frame; an args object comes back
  // unchanged.
  auto call = read_bridge_message({{"cmd", "ui_note"}, {"args", {{"message", "hi"}}}, {"frame", "x"}});
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->cmd, "ui_note");
  EXPECT_EQ(call->args, json({{"message", "hi"}}));
  // Without args the call gets an empty object, so command bodies can look up keys without a null
  // check first.
  auto bare = read_bridge_message({{"cmd", "reveal_log_file"}});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->args, json::object());
  auto raw = read_bridge_message({{"cmd", "ui_note"}, {"args", "bytes"}});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->args, json("bytes"));  // the dispatcher answers the bytes-payload text
  // The message must be an object with a string cmd; a bare string, a numeric cmd and an empty
  // object all fail.
  EXPECT_FALSE(read_bridge_message(json("ui_note")).ok());
  EXPECT_FALSE(read_bridge_message({{"cmd", 1}}).ok());
  EXPECT_FALSE(read_bridge_message(json::object()).ok());
}

TEST(BridgeFrame, OnlyTheMainFramesTagIsAccepted) {
  // Each tag is 32 characters and freshly made, so two calls give different tags.
  std::string tag = new_frame_tag();
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_NE(tag, new_frame_tag());
  EXPECT_TRUE(frame_tag_matches(tag, tag));
  // Only an exact match passes: a shorter prefix fails, and so does a different string of the same
  // length.
  EXPECT_FALSE(frame_tag_matches(tag.substr(1), tag));
  EXPECT_FALSE(frame_tag_matches(std::string(32, '0'), tag));
  EXPECT_FALSE(frame_tag_matches("", ""));
}

TEST(BridgeFrame, TagScriptRunsOnlyInTheTopFrame) {
  std::string script = frame_tag_script("abc123");
  // The script returns early in any subframe, so an embedded frame never sees the tag, which is
  // written in as a quoted string.
  EXPECT_NE(script.find("window !== window.top"), std::string::npos);
  EXPECT_NE(script.find("\"abc123\""), std::string::npos);
}

TEST(BridgeEvents, ScriptCallsTheRegistryWithJson) {
  // The script checks that the registry exists before emitting, and the payload goes in as JSON:
  // nullptr becomes null and quotes are escaped.
  EXPECT_EQ(event_script("menu://new-project", nullptr),
            "window.__murn && window.__murn.emit(\"menu://new-project\", null)");
  EXPECT_EQ(event_script("menu://open-recent", "p-42\"</script>"),
            "window.__murn && window.__murn.emit(\"menu://open-recent\", \"p-42\\\"</script>\")");
}

TEST(BridgeFrame, TagScriptAsksForTheHeldPartsOfALargeAnswer) {
  std::string script = frame_tag_script("abc123");
  // The same script asks for held parts by the answer_part_command name and joins them, so a large
  // answer reaches the page whole.
  EXPECT_NE(script.find("\"" + std::string(answer_part_command) + "\""), std::string::npos);
  EXPECT_NE(script.find("parts.join('')"), std::string::npos);
}

// Views one part's slice of the shared buffer, using its offset and length, without copying.
std::string_view view(const AnswerPart& p) {
  return {reinterpret_cast<const char*>(p.bytes->data()) + p.offset, p.length};
}

TEST(BridgeAnswerParts, PartsNeverSplitAUtf8Sequence) {
  // "€" is three bytes and "é" two: a part that would end inside one ends before it instead.
  EXPECT_EQ(answer_part_ends("abc\xe2\x82\xac" "d", 4), (std::vector<std::size_t>{3, 7}));
  EXPECT_EQ(answer_part_ends("abc\xc3\xa9", 4), (std::vector<std::size_t>{3, 5}));
  // Here offset 4 is just after the two-byte sequence that starts at 2, so the cut at 4 is allowed
  // and the rest runs to 6.
  EXPECT_EQ(answer_part_ends("ab\xc3\xa9" "cd", 4), (std::vector<std::size_t>{4, 6}));
  // Plain ASCII is cut at each multiple of the limit, and the remainder forms the last part.
  EXPECT_EQ(answer_part_ends(std::string(10, 'x'), 4), (std::vector<std::size_t>{4, 8, 10}));
  // Empty text gives no parts at all.
  EXPECT_TRUE(answer_part_ends("").empty());
  // Bytes that are not UTF-8 at all still make progress.
  EXPECT_EQ(answer_part_ends(std::string(6, '\x80'), 4), (std::vector<std::size_t>{4, 6}));
}

TEST(BridgeAnswerParts, EachPartIsGivenOnceAndTheAnswerGoesWithTheLast) {
  HeldAnswers held;
  // Two full parts plus ten bytes gives three parts, the last one 10 bytes long.
  std::string text(answer_part_bytes * 2 + 10, 'a');
  auto handle = held.hold(std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(handle.parts, 3u);
  EXPECT_EQ(handle.id.size(), 32u);
  // An unknown id and an index past the last part both give nothing.
  EXPECT_FALSE(held.take("not-the-id", 0));
  EXPECT_FALSE(held.take(handle.id, 3));
  std::string joined;
  // Parts are taken out of order; part 0 is put in front of the others. Only the joined size is
  // compared.
  for (std::size_t i : {2u, 0u, 1u}) {
    auto part = held.take(handle.id, i);
    ASSERT_TRUE(part) << i;
    if (i == 0) joined = std::string(view(*part)) + joined;
    else joined += view(*part);
    // A part is removed once taken, so asking for it again gives nothing.
    EXPECT_FALSE(held.take(handle.id, i)) << "part " << i << " given twice";
  }
  EXPECT_EQ(joined.size(), text.size());
  // Taking the last remaining part removes the whole answer, which leaves the store empty.
  EXPECT_EQ(held.size(), 0u);
}

TEST(BridgeAnswerParts, OlderAnswersAreLetGoPastTheLimitAndOnClear) {
  // With a limit of 2, holding a third answer lets go of the first, which is the oldest.
  HeldAnswers held(2);
  // One byte over a part's size makes two parts per answer, so indices 0 and 1 both exist.
  auto bytes = [] { return std::vector<std::uint8_t>(answer_part_bytes + 1, 'x'); };
  auto first = held.hold(bytes());
  auto second = held.hold(bytes());
  auto third = held.hold(bytes());
  EXPECT_FALSE(held.take(first.id, 0));
  EXPECT_TRUE(held.take(second.id, 0));
  EXPECT_TRUE(held.take(third.id, 1));
  // clear lets go of every held answer, including parts that were never taken.
  held.clear();
  EXPECT_FALSE(held.take(second.id, 1));
  EXPECT_FALSE(held.take(third.id, 0));
}

TEST(BridgeReply, InvalidUtf8IsReplacedNotThrown) {
  // 0xff can never occur in UTF-8, so it is replaced with U+FFFD and serialisation goes on.
  EXPECT_EQ(reply_json(json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace murn::shell
