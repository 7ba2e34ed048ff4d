/*
 * Checks the transcription path against a local HTTP stub: choosing a media type and an upload
 * file name, strict Base64 decoding, and the request that is sent. The fixture points a
 * DaemonState at the stub's port and an in-memory secret store, so transcribe_audio(state, ...)
 * reads the provider key from that store. The overload that takes a key directly skips that
 * lookup. The stub keeps every raw request, so tests can check the multipart bytes and that a
 * refusal sends nothing.
 */
#include "murn/transcribe.h"

#include <gtest/gtest.h>

#include "murn/keychain.h"
#include "murn/keyring.h"
#include "support/http_stub.h"

namespace murn {
namespace {

using testing::HttpStub;
using namespace std::chrono_literals;

const std::string no_connection =
    "Something inside me didn't answer, so nothing happened. Quit MURN and open it again, then try again.";

class Transcribe : public ::testing::Test {
 protected:
  Transcribe() {
    state.token = std::string(64, 'c');
    state.port = static_cast<std::uint16_t>(stub.port());
    state.secrets = secrets;
  }
  void store_key() { ASSERT_TRUE(secrets->store(std::string(keychain::service), "groq", "gsk-test-key", "k").ok()); }
  HttpStub stub;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  DaemonState state;
};

// The type comes from the text after the last dot and is matched case-sensitively, so "a.MP3" and
// "a.wav.webm" both give audio/webm. A name with no dot is matched whole, which is why "wav" gives
// audio/wav. Anything unknown, including an empty extension, falls back to audio/webm.
TEST(TranscribeNames, MediaTypeFollowsTheLastExtensionExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"recording.m4a", "audio/mp4"},  {"a.mp4", "audio/mp4"},     {"a.mp3", "audio/mpeg"},
      {"a.mpga", "audio/mpeg"},        {"a.ogg", "audio/ogg"},     {"a.wav", "audio/wav"},
      {"recording.webm", "audio/webm"}, {"a.MP3", "audio/webm"},   {"nodot", "audio/webm"},
      {"trailing.", "audio/webm"},     {"wav", "audio/wav"},       {"a.wav.webm", "audio/webm"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(transcribe::media_type_for(name), type) << name;
}

// Up to 64 letters, digits, '-', '_' and '.' pass unchanged. One more character, an empty name, a
// space, slash, quote, line break or non-ASCII byte each give the fixed fallback name.
TEST(TranscribeNames, OnlyPlainShortNamesAreSent) {
  EXPECT_EQ(transcribe::sent_file_name("recording.ogg"), "recording.ogg");
  EXPECT_EQ(transcribe::sent_file_name("A-b_c.9"), "A-b_c.9");
  EXPECT_EQ(transcribe::sent_file_name(std::string(64, 'x')), std::string(64, 'x'));
  for (std::string bad : {std::string(65, 'x'), std::string(), std::string("a b.wav"), std::string("../x.wav"),
                          std::string("a\"b.wav"), std::string("a\r\nb.wav"), std::string("\xc3\xa9.wav")}) {
    EXPECT_EQ(transcribe::sent_file_name(bad), "recording.webm") << bad;
  }
}

// Padding is required and may only come at the end, and the length must be a multiple of four.
// Whitespace and the URL alphabet are refused. "aGl=" fails because its last character leaves
// non-zero bits after the two decoded bytes, while "aGk=" leaves zeros.
TEST(TranscribeBase64, DecodesOnlyStrictStandardBase64) {
  EXPECT_EQ(*transcribe::decode_audio(""), "");
  EXPECT_EQ(*transcribe::decode_audio("aGk="), "hi");
  EXPECT_EQ(*transcribe::decode_audio("+/8="), std::string("\xfb\xff", 2));
  for (const char* bad : {"aGk", "aGk=\n", "aG k=", "-_8=", "aGk==", "aG=k", "aGl=", "====", "aGk=aGk="}) {
    auto r = transcribe::decode_audio(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Invalid audio data: invalid Base64 encoding");
  }
}

// The audio here is not Base64, yet the error is about the key, so the key lookup runs before
// decoding.
TEST_F(Transcribe, MissingGroqKeyNamesTheKeyringFailureAndSendsNothing) {
  auto r = transcribe_audio(state, "!!not base64", "a.webm");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "There's no Groq key on this computer yet. Add one in Settings → API Keys. "
            "(no key found for provider 'groq')");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Transcribe, SendsTwoPartsAndAnswersTheText) {
  store_key();
  stub.set("/transcribe", {200, R"({"other":1,"text":"  hello "})"});
  auto r = transcribe_audio(state, "aGk=", "voice.ogg");
  ASSERT_TRUE(r.ok()) << r.error();
  // The text is returned as the service gave it, spaces kept, and the extra "other" field is
  // ignored.
  EXPECT_EQ(r->get<std::string>(), "  hello ");
  auto raw = stub.requests().at(0);
  // The decoded "aGk=" is sent as the raw bytes "hi", with the type taken from the .ogg name, and
  // the file part must come before the key part.
  auto file = raw.find("name=\"file\"; filename=\"voice.ogg\"\r\nContent-Type: audio/ogg\r\n\r\nhi\r\n");
  auto key = raw.find("name=\"api_key\"\r\n\r\ngsk-test-key\r\n");
  ASSERT_NE(file, std::string::npos) << raw;
  ASSERT_NE(key, std::string::npos) << raw;
  EXPECT_LT(file, key);
  EXPECT_NE(raw.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
}

TEST_F(Transcribe, AnOddFileNameIsReplacedAndTheEmptyRecordingSent) {
  store_key();
  stub.set("/transcribe", {200, R"({"text":""})"});
  // The quotes and space fail the name check, so the fallback name is sent, and its type is
  // audio/webm rather than the .mp3 one. The empty recording still goes out as an empty part.
  auto r = transcribe_audio(state, "", "my \"voice\".mp3");
  ASSERT_TRUE(r.ok()) << r.error();
  auto raw = stub.requests().at(0);
  EXPECT_NE(raw.find("filename=\"recording.webm\"\r\nContent-Type: audio/webm\r\n\r\n\r\n"), std::string::npos) << raw;
}

TEST_F(Transcribe, AnOversizedRecordingIsRefusedBeforeSending) {
  store_key();
  // (max/3 + 1) * 4 characters decode to (max/3 + 1) * 3 bytes, which is more than the limit, so
  // no request is made.
  std::string big((transcribe::max_recording_bytes / 3 + 1) * 4, 'A');
  auto r = transcribe_audio(state, big, "a.webm");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "That recording is too long, so I couldn't turn it into text. Record a shorter one.");
  // max/3*4 + 4 characters ending in one '=' decode to max/3*3 + 2 bytes, exactly the limit, so
  // this one must be accepted.
  std::string exact(transcribe::max_recording_bytes / 3 * 4 + 4, 'A');
  exact.back() = '=';  // 32 MiB is two bytes more than a multiple of three
  stub.set("/transcribe", {200, R"({"text":"ok"})"});
  EXPECT_TRUE(transcribe::transcribe_audio(state, "k", exact, "a.webm").ok());
  EXPECT_EQ(stub.requests().size(), 1u);
}

// A string detail is used as the error even when empty. Any other detail type, or a body that is
// not JSON, falls back to the status line.
TEST_F(Transcribe, RefusalsUseTheDetailTextOnlyWhenItIsText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"detail":"Groq said no."})", "Groq said no."},
      {R"({"detail":""})", ""},
      {R"({"detail":["x"]})", "HTTP 400 Bad Request"},
      {R"({"detail":null})", "HTTP 400 Bad Request"},
      {"not json", "HTTP 400 Bad Request"},
  };
  for (const auto& [body, text] : cases) {
    stub.set("/transcribe", {400, body});
    auto r = transcribe::transcribe_audio(state, "k", "aGk=", "a.webm");
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), text) << body;
  }
}

TEST_F(Transcribe, UnreadableSuccessAnswerFailsToParse) {
  for (const char* body : {R"({"words":"x"})", R"({"text":5})", R"({"text":"a","text":"b"})", "[]"}) {
    stub.set("/transcribe", {200, body});
    auto r = transcribe::transcribe_audio(state, "k", "aGk=", "a.webm");
    ASSERT_FALSE(r.ok()) << body;
    // rfind at position 0 only checks that the error starts with this prefix.
    EXPECT_EQ(r.error().rfind("Failed to parse daemon response: ", 0), 0u) << r.error();
  }
}

TEST_F(Transcribe, SlowAndAbsentServiceGiveTheWaitSentences) {
  stub.set("/transcribe", {200, R"({"text":"late"})", "application/json", 1500ms});
  // The stub waits 1500 ms while the caller allows 300 ms, so the timeout sentence is returned
  // instead of the late text.
  auto r = transcribe::transcribe_audio(state, "k", "aGk=", "a.webm", 300ms);
  EXPECT_EQ(r.error(), "Turning your recording into text took too long, so I stopped waiting. Try recording again.");

  DaemonState down;
  down.token = state.token;
  {
    // This port belongs to a stub destroyed at the end of the block, so nothing is listening on it
    // when the request is made.
    HttpStub gone;
    down.port = static_cast<std::uint16_t>(gone.port());
  }
  EXPECT_EQ(transcribe::transcribe_audio(down, "k", "aGk=", "a.webm").error(), no_connection);
}

}  // namespace
}  // namespace murn
