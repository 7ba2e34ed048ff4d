#include "bridge.h"

#include <sodium.h>

#include "murn/command.h"

namespace murn::shell {

std::string new_frame_tag() {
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

std::string frame_tag_script(std::string_view frame_tag) {
  std::string tag = json(std::string(frame_tag)).dump();
  return "(function () {\n"
         "  if (window !== window.top) return;\n"
         "  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murn;\n"
         "  if (!h) return;\n"
         "  var post = h.postMessage.bind(h);\n"
         "  var parse = JSON.parse;\n"
         "  var tag = " + tag + ";\n"
         // The handler's wrapper object must outlive page code that drops it, or a fresh one
         // without the tag would take its place.
         "  Object.defineProperty(window, '__murnBridgeHold', { value: h });\n"
         "  Object.defineProperty(h, 'postMessage', {\n"
         "    value: function (message) {\n"
         "      var m = message && typeof message === 'object' ? message : {};\n"
         // Answers come as JSON text, parsed here so that objects keep the key order the shell gave them.
         "      return post({ cmd: m.cmd, args: m.args, frame: tag }).then(function (text) { return parse(text); });\n"
         "    },\n"
         "    writable: false, configurable: false, enumerable: false\n"
         "  });\n"
         "})();\n";
}

Result<BridgeCall> read_bridge_message(const json& message) {
  if (!message.is_object()) return fail("bridge message is not an object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("bridge message has no command name");
  BridgeCall call{cmd->get<std::string>(), json::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) call.args = *args;
  return call;
}

bool frame_tag_matches(std::string_view got, std::string_view frame_tag) {
  if (frame_tag.empty() || got.size() != frame_tag.size()) return false;
  return sodium_memcmp(got.data(), frame_tag.data(), got.size()) == 0;
}

std::string unreadable_message_text(std::string_view cmd, std::optional<std::string_view> key, std::string_view detail) {
  if (key) return invalid_args_text(cmd, *key, detail);
  return "invalid args for command `" + std::string(cmd) + "`: " + std::string(detail);
}

std::string event_script(std::string_view event, const json& payload) {
  return "window.__murn && window.__murn.emit(" + reply_json(std::string(event)) + ", " + reply_json(payload) + ")";
}

std::string reply_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace murn::shell
