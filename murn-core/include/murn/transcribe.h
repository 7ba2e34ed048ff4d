// Dictation: a recording from the interface, sent with the founder's Groq key to POST /transcribe
// (multipart form, 90 seconds) and answered with the text. Nothing is kept or written to disk.
//
// Failures are single texts: "Invalid audio data: invalid Base64 encoding", the too-long-recording
// sentence, "Failed to build HTTP client: {}", the dictation wait sentences, "Failed to reach daemon
// at {}: {}", the service's own `detail` text or "HTTP {}" for a refusal, "Failed to parse daemon
// response: {}".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "murn/command.h"
#include "murn/result.h"
#include "murn/state.h"

namespace murn::transcribe {

// The largest recording sent, decoded.
inline constexpr std::size_t max_recording_bytes = 32u << 20;
inline constexpr std::string_view fallback_file_name = "recording.webm";

// `name` when it is 1 to 64 ASCII letters, digits, ".", "-" or "_"; otherwise "recording.webm".
std::string sent_file_name(std::string_view name);
// The media type chosen by the text after the last "." (the whole name without one), byte for byte.
std::string_view media_type_for(std::string_view file_name);
// Strict standard Base64 with padding: no whitespace, no URL-safe letters, zero leftover bits.
Result<std::string> decode_audio(std::string_view base64);

inline constexpr std::chrono::milliseconds timeout = std::chrono::seconds(90);

// Decodes, sends and reads one recording; `limit` bounds the whole call (tests shorten it).
Result<std::string> transcribe_audio(const DaemonState& state, const std::string& api_key,
                                     std::string_view audio_base64, std::string_view file_name,
                                     std::chrono::milliseconds limit = timeout);

}  // namespace murn::transcribe

namespace murn {

// Command body: reads the Groq key (a failure answers the missing-key sentence with the keyring's
// text in parentheses, and nothing is decoded or sent), then transcribe::transcribe_audio.
Reply transcribe_audio(const DaemonState& state, const std::string& audio_base64, const std::string& file_name);

}  // namespace murn
