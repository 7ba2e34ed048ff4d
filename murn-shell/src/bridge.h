// The command bridge between the main window's page and the dispatcher, and events back to the page.
// The parts here need no display: reading a posted message, the frame check, and the scripts the
// bridge injects or evaluates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// JSON text of a reply value; invalid UTF-8 in strings is replaced, never thrown.
std::string reply_json(const json& value);

}  // namespace murn::shell
