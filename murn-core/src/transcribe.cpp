/*
 * Sends a base64-encoded recording to the daemon's /transcribe endpoint as a multipart form,
 * together with the Groq API key, and returns the transcribed text. The upload's file name is
 * reduced to a plain name and its media type is guessed from the extension. The base64 is
 * size-checked from its length, then strictly decoded with libsodium. Daemon errors are taken from
 * a JSON "detail" string when one exists. The murn-level entry point fetches the key from the
 * keychain first.
 */
#include "murn/transcribe.h"

#include <sodium.h>

#include <chrono>
#include <vector>

#include "murn/daemon.h"
#include "murn/keychain.h"
#include "murn/keyring.h"
#include "murn/sentences.h"

namespace murn::transcribe {

// Names longer than 64 characters or with any character outside letters, digits, '.', '-' and '_'
// are replaced whole: "my clip.webm" becomes fallback_file_name.
std::string sent_file_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return std::string(fallback_file_name);
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_';
    if (!plain) return std::string(fallback_file_name);
  }
  return std::string(name);
}

// The extension after the last dot is compared case-sensitively, and a name without a dot is
// compared whole. Anything unrecognised, including "clip.MP3", is sent as audio/webm.
std::string_view media_type_for(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  if (ext == "mp4" || ext == "m4a") return "audio/mp4";
  if (ext == "wav") return "audio/wav";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "mp3" || ext == "mpga") return "audio/mpeg";
  return "audio/webm";
}

// An empty input decodes to an empty recording without error. The length must be a multiple of 4,
// and the buffer starts at three bytes per four characters before shrinking to the decoded length.
Result<std::string> decode_audio(std::string_view base64) {
  static const std::string invalid = "Invalid audio data: invalid Base64 encoding";
  if (base64.empty()) return std::string();
  if (base64.size() % 4 != 0) return fail(invalid);
  if (sodium_init() < 0) return fail("Invalid audio data: the decoder could not start");
  std::string out(base64.size() / 4 * 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters to ignore and the original alphabet with padding: libsodium then refuses
  // whitespace, URL-safe letters, wrong padding and non-zero leftover bits.
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(), base64.size(),
                             nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // The decoder must have consumed every character; input that stops early counts as invalid.
  if (rc != 0 || end != base64.data() + base64.size()) return fail(invalid);
  out.resize(len);
  return out;
}

namespace {

// Estimates the decoded length from the text alone, without validating it: "QUJD" gives 3, "QUI="
// gives 2 and "QQ==" gives 1.
std::size_t decoded_size(std::string_view base64) {
  std::size_t size = base64.size() / 4 * 3;
  if (!base64.empty() && base64.back() == '=') --size;
  if (base64.size() > 1 && base64[base64.size() - 2] == '=') --size;
  return size;
}

}  // namespace

Result<std::string> transcribe_audio(const DaemonState& state, const std::string& api_key,
                                     std::string_view audio_base64, std::string_view file_name,
                                     std::chrono::milliseconds limit) {
  // Checked before decoding so that an oversized recording is never held twice.
  if (decoded_size(audio_base64) > max_recording_bytes) return fail(std::string(sentences::chat::recording_too_long));
  auto audio = decode_audio(audio_base64);
  if (!audio) return fail(audio.error());
  std::string name = sent_file_name(file_name);
  std::vector<FormPart> form;
  form.push_back(FormPart{"file", std::move(*audio), name, std::string(media_type_for(name))});
  form.push_back(FormPart{"api_key", api_key, std::nullopt, std::nullopt});
  auto answer = daemon_post_form(state, "/transcribe", std::move(form), limit,
                                 WaitKind::Transcription);
  if (!answer) return fail(answer.error());
  // For a non-2xx answer, a string "detail" in a JSON object becomes the error; otherwise the text
  // is "HTTP <status>".
  if (answer->status < 200 || answer->status > 299) {
    if (auto doc = parse_strict(answer->body); doc && doc->is_object()) {
      auto detail = doc->find("detail");
      if (detail != doc->end() && detail->is_string()) return fail(detail->get<std::string>());
    }
    return fail("HTTP " + status_text(answer->status));
  }
  // A success body must be a JSON object with a string "text"; each way it can fail has its own
  // message.
  auto doc = parse_strict(answer->body);
  if (!doc) return fail("Failed to parse daemon response: " + doc.error());
  if (!doc->is_object()) return fail("Failed to parse daemon response: invalid type: " + json_type_name(*doc) +
                                     ", expected an object");
  auto text = doc->find("text");
  if (text == doc->end()) return fail("Failed to parse daemon response: missing field `text`");
  if (!text->is_string()) {
    return fail("Failed to parse daemon response: invalid type: " + json_type_name(*text) +
                ", expected a string for `text`");
  }
  return text->get<std::string>();
}

}  // namespace murn::transcribe

namespace murn {

Reply transcribe_audio(const DaemonState& state, const std::string& audio_base64, const std::string& file_name) {
  // Without a keyring the failure reason is "no keyring"; either way the reason is put into the
  // missing-key sentence for Groq.
  auto key = state.secrets ? keychain::get(*state.secrets, "groq") : Result<std::string>(fail("no keyring"));
  if (!key) return fail(sentences::format(sentences::keys::missing_key_with_reason, {"Groq", key.error()}));
  auto text = transcribe::transcribe_audio(state, *key, audio_base64, file_name);
  if (!text) return fail(text.error());
  return ordered_json(*text);
}

}  // namespace murn
