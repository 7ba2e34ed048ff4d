#include "bridge.h"

#include <algorithm>

#include <sodium.h>

#include "murn/command.h"

namespace murn::shell {

namespace {
// Draws 16 random bytes and writes each as two lowercase hex digits, high nibble first, so byte
// 0xA3 becomes "a3" and the result is always 32 characters.
std::string random_hex() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}
}  // namespace

std::string new_frame_tag() { return random_hex(); }

std::string frame_tag_script(std::string_view frame_tag) {
  // The tag and the part command are inserted as JSON string literals, so any quote or backslash
  // in them is escaped inside the script text.
  std::string tag = json(std::string(frame_tag)).dump();
  std::string part_command = json(std::string(answer_part_command)).dump();
  // The wrapper returns early in subframes and when no handler exists. It binds postMessage,
  // JSON.parse and Promise.all at document start, so page code that later replaces those globals
  // does not change how it posts or joins answers. The replaced postMessage cannot be overwritten
  // or redefined.
  return "(function () {\n"
         "  if (window !== window.top) return;\n"
         "  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murn;\n"
         "  if (!h) return;\n"
         "  var post = h.postMessage.bind(h);\n"
         "  var parse = JSON.parse;\n"
         "  var all = Promise.all.bind(Promise);\n"
         "  var tag = " + tag + ";\n"
         "  var partCommand = " + part_command + ";\n"
         // The handler's wrapper object must outlive page code that drops it, or a fresh one
         // without the tag would take its place.
         "  Object.defineProperty(window, '__murnBridgeHold', { value: h });\n"
         "  Object.defineProperty(h, 'postMessage', {\n"
         "    value: function (message) {\n"
         "      var m = message && typeof message === 'object' ? message : {};\n"
         // Answers come as JSON text, parsed here so that objects keep the key order the shell gave
         // them; a large one comes as {held, parts}, its text waiting in the shell in parts.
         "      return post({ cmd: m.cmd, args: m.args, frame: tag }).then(function (answer) {\n"
         "        if (typeof answer === 'string') return parse(answer);\n"
         "        var calls = [];\n"
         "        for (var i = 0; i < answer.parts; i++) {\n"
         "          calls.push(post({ cmd: partCommand, args: { id: answer.held, index: i }, frame: tag }));\n"
         "        }\n"
         "        return all(calls).then(function (parts) { return parse(parts.join('')); });\n"
         "      });\n"
         "    },\n"
         "    writable: false, configurable: false, enumerable: false\n"
         "  });\n"
         "})();\n";
}

Result<BridgeCall> read_bridge_message(const json& message) {
  if (!message.is_object()) return fail("bridge message is not an object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("bridge message has no command name");
  // args defaults to an empty object, and an explicit null is treated as absent; any other member
  // such as "frame" is left for the caller to read.
  BridgeCall call{cmd->get<std::string>(), json::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) call.args = *args;
  return call;
}

bool frame_tag_matches(std::string_view got, std::string_view frame_tag) {
  // Lengths are compared first because sodium_memcmp compares a fixed count of bytes; an empty
  // expected tag is refused so that an empty "frame" can never pass.
  if (frame_tag.empty() || got.size() != frame_tag.size()) return false;
  return sodium_memcmp(got.data(), frame_tag.data(), got.size()) == 0;
}

std::string unreadable_message_text(std::string_view cmd, std::optional<std::string_view> key, std::string_view detail) {
  // When the offending argument is known, the shared invalid-arguments wording is used; otherwise
  // the same shape is built here without a key.
  if (key) return invalid_args_text(cmd, *key, detail);
  return "invalid args for command `" + std::string(cmd) + "`: " + std::string(detail);
}

std::string event_script(std::string_view event, const json& payload) {
  // Both the name and the payload go through reply_json, so invalid UTF-8 in the payload cannot
  // make building the script throw.
  return "window.__murn && window.__murn.emit(" + reply_json(std::string(event)) + ", " + reply_json(payload) + ")";
}

std::vector<std::size_t> answer_part_ends(std::string_view bytes, std::size_t part_bytes) {
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Part size is never below 4, the longest UTF-8 sequence. With part_bytes 4, "abc" followed by
    // the two bytes C3 A9 cuts first at 4, sees that byte 4 is a continuation byte, backs off to
    // 3, and yields ends {3, 5}.
    std::size_t end = std::min(bytes.size(), at + std::max<std::size_t>(part_bytes, 4));
    // Back off continuation bytes so that a sequence starts the next part whole.
    if (end < bytes.size()) {
      std::size_t e = end;
      while (e > at && (static_cast<unsigned char>(bytes[e]) & 0xC0) == 0x80) --e;
      // When the whole window is continuation bytes, the hard cut is kept so that the loop still
      // advances.
      if (e > at) end = e;
    }
    ends.push_back(end);
    at = end;
  }
  return ends;
}

// Splits the answer into parts, marks none as taken, and counts the parts still owed; an empty
// answer returns a handle with zero parts and is never stored.
HeldAnswers::Handle HeldAnswers::hold(std::vector<std::uint8_t> bytes) {
  Held h;
  h.id = random_hex();
  h.ends = answer_part_ends(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  h.taken.assign(h.ends.size(), false);
  h.left = h.ends.size();
  h.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  Handle out{h.id, h.ends.size()};
  if (h.left == 0) return out;  // nothing to hold
  held_.push_back(std::move(h));
  while (held_.size() > max_held_) held_.pop_front();
  return out;
}

std::optional<AnswerPart> HeldAnswers::take(std::string_view id, std::size_t index) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    // Ids are compared in constant time after a length check, as with frame tags.
    if (it->id.size() != id.size() || sodium_memcmp(it->id.data(), id.data(), id.size()) != 0) continue;
    // An index that is out of range or was already given yields nullopt, so each part crosses
    // exactly once.
    if (index >= it->ends.size() || it->taken[index]) return std::nullopt;
    it->taken[index] = true;
    std::size_t from = index == 0 ? 0 : it->ends[index - 1];
    // The part shares ownership of the buffer, so its bytes stay valid after the entry is erased
    // below.
    AnswerPart part{it->bytes, from, it->ends[index] - from};
    if (--it->left == 0) held_.erase(it);
    return part;
  }
  return std::nullopt;
}

// The output has no indentation and keeps non-ASCII characters as they are; the replace handler
// turns invalid UTF-8 into U+FFFD instead of throwing.
std::string reply_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace murn::shell
