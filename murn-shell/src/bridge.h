// The command bridge between the main window's page and the dispatcher, and events back to the page.
// The parts here need no display: reading a posted message, the frame check, and the scripts the
// bridge injects or evaluates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/json.h"
#include "murn/result.h"

namespace murn::shell {

// The message handler's name: the page posts with window.webkit.messageHandlers.murn.postMessage.
inline constexpr std::string_view bridge_handler_name = "murn";

// The answer to a call that does not come from the main frame of the main window's own page.
inline constexpr std::string_view bridge_refusal_text = "This command is only answered for MURN's own page.";

// A random per-launch tag (32 lowercase hex characters) that only the main frame's wrapper knows.
std::string new_frame_tag();

// The document-start script for the main window's top frame: it wraps the handler's postMessage so
// every call carries `frame_tag`. Subframes never get it, so their calls arrive untagged.
std::string frame_tag_script(std::string_view frame_tag);

struct BridgeCall {
  std::string cmd;
  json args;  // {} when the page sent none
};

// Reads a posted message ({"cmd", "args", "frame"}). Fails with a technical line when it is not an
// object with a string "cmd".
Result<BridgeCall> read_bridge_message(const json& message);

// Whether a message's "frame" value `got` is `frame_tag` (compared in constant time; an empty tag
// never matches).
bool frame_tag_matches(std::string_view got, std::string_view frame_tag);

// The answer to a call from the main frame whose message is not valid JSON (a string holding a lone
// UTF-16 surrogate): the invalid-arguments text, naming the argument when it is known.
std::string unreadable_message_text(std::string_view cmd, std::optional<std::string_view> key, std::string_view detail);

// "window.__murn && window.__murn.emit(<name>, <payload>)" with both as JSON.
std::string event_script(std::string_view event, const json& payload);

// Answers larger than one part cross to the page in parts that the frame's wrapper asks for and
// joins: one page string of tens of MB costs the window's thread seconds to build and pass on,
// where parts of a MiB take milliseconds each and let the window run between them.
inline constexpr std::size_t answer_part_bytes = std::size_t{1} << 20;
// The wrapper's call for one part: {"id": text, "index": number}.
inline constexpr std::string_view answer_part_command = "murn_answer_part";

// Where each part of `bytes` ends: parts of at most `part_bytes` that never split a UTF-8 sequence.
std::vector<std::size_t> answer_part_ends(std::string_view bytes, std::size_t part_bytes = answer_part_bytes);

// One part of a held answer: `length` bytes from `offset` of `bytes`.
struct AnswerPart {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The large answers whose parts the page has still to take. Each part is given once; an answer is
// let go with its last part, when a newer one pushes it past `max_held`, or on clear (a new page).
class HeldAnswers {
 public:
  explicit HeldAnswers(std::size_t max_held = 4) : max_held_(max_held) {}
  struct Handle {
    std::string id;  // random, 32 hex characters
    std::size_t parts = 0;
  };
  Handle hold(std::vector<std::uint8_t> bytes);
  std::optional<AnswerPart> take(std::string_view id, std::size_t index);
  void clear() { held_.clear(); }
  std::size_t size() const { return held_.size(); }

 private:
  struct Held {
    std::string id;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::vector<std::size_t> ends;
    std::vector<bool> taken;
    std::size_t left = 0;
  };
  std::size_t max_held_;
  std::deque<Held> held_;
};

// JSON text of a reply value; invalid UTF-8 in strings is replaced, never thrown.
std::string reply_json(const json& value);

}  // namespace murn::shell
