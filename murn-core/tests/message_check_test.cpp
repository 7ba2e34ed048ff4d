/*
 * Checks secret detection in outgoing messages. mc::places turns byte ranges into sorted, merged
 * UTF-16 places. HeldKeys::check combines shape matching with keys read from the shared
 * MemorySecretStore, and holds those keys until invalidate, keychain_store or keychain_delete
 * forces a reread. A Verdict is clear, key_found with a certain or probable level and places, or
 * could_not_check when stored keys are unreadable and no certain shape matched. to_json,
 * to_json_text and to_json_bytes give the same JSON, which check_message_for_key answers with.
 */
#include "murn/message_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "murn/keychain.h"
#include "murn/state.h"
#include "support/temp_dir.h"

namespace mc = murn::message_check;
using mc::Place;
using mc::Verdict;
using murn::HeldKeys;
using murn::MemorySecretStore;

namespace {

// Joins pieces into one string; the test keys are assembled this way and never appear whole in the
// source.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}
// 20 bytes long, as the place {1, 21} after a one-byte prefix shows.
std::string aws_key() { return cat({"AK", "IA", "QX7LM2RT9VW4KZ8J"}); }
// A stored key with no known shape.
std::string odd_key() { return cat({"zq", "7Lm2Rt9Vw4", "Kz8Jd3Hn6P"}); }

// HeldKeys shares this store, so keys put here, and set_unavailable, are seen on its next read.
struct Fixture {
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::shared_ptr<HeldKeys> held = std::make_shared<HeldKeys>(store);
  void put(const std::string& provider, const std::string& key) {
    // Each provider is one account under the service that HeldKeys reads from.
    ASSERT_TRUE(store->store("com.quorvane.murn", provider, key, "MURN key"));
  }
};

std::string verdict_json(const Verdict& v) { return mc::to_json(v).dump(); }

}  // namespace

TEST(Places, SortsMergesAndCountsUtf16) {
  const std::string text = "\xF0\x9F\x98\x80" "abc" "\xC3\xA9" "def";  // emoji (2 units), abc, e-acute (1), def
  // Bytes 4..7 are abc; the emoji before them counts as 2 units, so they become units 2..5.
  EXPECT_EQ(mc::places(text, {{4, 7}}), (std::vector<Place>{{2, 5}}));
  // {4,5} and {5,7} touch and merge into units 2..5, {9,12} is def at units 6..9, the empty {3,3}
  // gives no place, and the output comes back sorted.
  EXPECT_EQ(mc::places(text, {{9, 12}, {4, 5}, {5, 7}, {3, 3}}), (std::vector<Place>{{2, 5}, {6, 9}}));
  // Overlapping {4,8} and {7,9} merge into bytes 4..9, which ends after the 2-byte e-acute: units
  // 2..6.
  EXPECT_EQ(mc::places(text, {{7, 9}, {4, 8}}), (std::vector<Place>{{2, 6}}));
  EXPECT_EQ(mc::places("x" + aws_key(), {{1, 21}}), (std::vector<Place>{{1, 21}}));
}

TEST(Places, CountsUtf16OverLongMixedText) {
  // Long enough for the counting to go many bytes at a time, with every kind of character.
  std::string text;
  // Every third piece starts with the emoji; the others mix ASCII with a 2-byte and a 3-byte
  // character.
  for (int i = 0; i < 97; ++i) text += i % 3 ? "abc\xC3\xA9\xE2\x80\x83" : "\xF0\x9F\x98\x80xyz";
  const std::size_t start = text.size();
  text += aws_key();
  std::uint64_t units = 0;
  // Reference count: continuation bytes add nothing, 4-byte lead bytes add two units, and every
  // other byte adds one.
  for (unsigned char b : text.substr(0, start)) units += (b & 0xC0) == 0x80 ? 0 : (b >= 0xF0 ? 2 : 1);
  EXPECT_EQ(mc::places(text, {{start, text.size()}}), (std::vector<Place>{{units, units + 20}}));
  EXPECT_EQ(mc::places(text, {{0, text.size()}}), (std::vector<Place>{{0, units + 20}}));
}

TEST(HeldKeys, HostileShapesKeepTheirVerdicts) {
  Fixture f;
  std::string passwords;
  // Each 12-byte repeat opens a quote that the next repeat closes, so every repeat but the last
  // gives one probable match.
  for (int i = 0; i < 3000; ++i) passwords += "password='x ";
  Verdict v = f.held->check(passwords);
  ASSERT_EQ(v.kind, Verdict::Kind::key_found);
  EXPECT_EQ(v.level, mc::Level::probable);
  ASSERT_EQ(v.at.size(), 2999u);
  // Repeat i's value runs from just after its quote, byte 12i+10, to just before the next quote at
  // 12i+21; the text is all ASCII, so bytes equal units.
  for (std::uint64_t i = 0; i < v.at.size(); ++i) EXPECT_EQ(v.at[i], (Place{12 * i + 10, 12 * i + 21})) << i;

  std::string dotted;
  for (int i = 0; i < 3000; ++i) dotted += cat({".gl", "pat-", "a1b2c3"});
  // 3000 repeats of 13 bytes make 39000 bytes; the certain matches after the leading dot touch and
  // merge into one place.
  EXPECT_EQ(verdict_json(f.held->check(dotted)),
            R"({"verdict":"key_found","level":"certain","at":[{"start":1,"end":39000}]})");
}

TEST(HeldKeys, StoredKeyIsFoundEvenWithoutAShape) {
  Fixture f;
  // Surrounding spaces and the newline are trimmed before the key is held.
  f.put("openai", "  " + odd_key() + "\n");
  const std::string message = "here it is: " + odd_key() + " thanks";
  Verdict v = f.held->check(message);
  // The 12-byte prefix puts the 22-byte key at 12..34; a stored key found verbatim is certain.
  EXPECT_EQ(verdict_json(v), R"({"verdict":"key_found","level":"certain","at":[{"start":12,"end":34}]})");
  std::string changed = odd_key();
  // One changed byte is enough for the stored key not to match, and the key has no known shape to
  // fall back on.
  changed[5] = 'Q';
  EXPECT_EQ(verdict_json(f.held->check("here it is: " + changed)), R"({"verdict":"clear"})");
  // Two occurrences, non-overlapping, both reported; nothing between them makes one place.
  v = f.held->check(odd_key() + odd_key());
  // Back-to-back matches at 0..22 and 22..44 touch, so they merge into one place.
  EXPECT_EQ(v.at, (std::vector<Place>{{0, 44}}));
}

TEST(HeldKeys, ShortStoredKeysAreNotHeld) {
  Fixture f;
  // A key under 8 bytes after trimming is not held, so it is never matched.
  f.put("groq", " abcdefg ");   // 7 bytes once trimmed
  f.put("google", "abcdefgh");  // 8 bytes
  EXPECT_EQ(f.held->check("x abcdefg y").kind, Verdict::Kind::clear);
  EXPECT_EQ(verdict_json(f.held->check("x abcdefgh y")), R"({"verdict":"key_found","level":"certain","at":[{"start":2,"end":10}]})");
}

TEST(HeldKeys, LevelsAndMergedPlaces) {
  Fixture f;
  const std::string probable = "DB_PASSWORD=hunterxy";
  // A value after a password-like name is only probable; the place skips the 12 bytes of
  // DB_PASSWORD=.
  EXPECT_EQ(verdict_json(f.held->check(probable)), R"({"verdict":"key_found","level":"probable","at":[{"start":12,"end":20}]})");
  const std::string both = aws_key() + " " + probable;
  // Certain outranks probable for the level, and the probable value moves to 33..41, after the
  // 20-byte key and a space.
  EXPECT_EQ(verdict_json(f.held->check(both)),
            R"({"verdict":"key_found","level":"certain","at":[{"start":0,"end":20},{"start":33,"end":41}]})");
  EXPECT_EQ(verdict_json(f.held->check("nothing to see")), R"({"verdict":"clear"})");
  EXPECT_EQ(verdict_json(f.held->check("")), R"({"verdict":"clear"})");
}

TEST(HeldKeys, UnreachableKeyringNeverGivesClear) {
  Fixture f;
  f.put("openai", odd_key());
  f.store->set_unavailable(true);
  // With stored keys unreadable, no answer can be clear, and a probable match is not enough
  // either.
  EXPECT_EQ(verdict_json(f.held->check("hello")), R"({"verdict":"could_not_check"})");
  EXPECT_EQ(verdict_json(f.held->check("DB_PASSWORD=hunterxy")), R"({"verdict":"could_not_check"})");
  // A certain key found by its shape is still reported, since finding it does not need the
  // keyring.
  EXPECT_EQ(f.held->check("key " + aws_key()).kind, Verdict::Kind::key_found);
  EXPECT_EQ(f.held->check("key " + aws_key()).level, mc::Level::certain);
  EXPECT_FALSE(f.held->preload());
  // Once the keyring answers again, the next check loads the keys.
  f.store->set_unavailable(false);
  EXPECT_EQ(f.held->check(odd_key()).kind, Verdict::Kind::key_found);
}

TEST(HeldKeys, NoStoredKeysIsLoadedAndEmpty) {
  Fixture f;
  EXPECT_TRUE(f.held->preload());
  // An empty keyring loads successfully, so its checks can be clear rather than could_not_check.
  EXPECT_EQ(f.held->check("hello").kind, Verdict::Kind::clear);
}

TEST(HeldKeys, InvalidateReadsTheKeyringAgain) {
  Fixture f;
  EXPECT_TRUE(f.held->preload());
  const int reads = f.store->reads();
  EXPECT_EQ(f.held->check(odd_key()).kind, Verdict::Kind::clear);
  EXPECT_EQ(f.store->reads(), reads);  // held, not read again
  f.put("anthropic", odd_key());
  // A key stored directly in the store is not seen while the earlier load is held.
  EXPECT_EQ(f.held->check(odd_key()).kind, Verdict::Kind::clear);
  f.held->invalidate();
  EXPECT_EQ(f.held->check(odd_key()).kind, Verdict::Kind::key_found);
  // After invalidate, the next check rereads the store, which reads() counts.
  EXPECT_GT(f.store->reads(), reads);
}

TEST(HeldKeys, ConcurrentChecksAgree) {
  Fixture f;
  f.put("deepseek", odd_key());
  std::vector<std::thread> threads;
  std::vector<int> found(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Eight threads each check 50 times while thread 0 invalidates after its loop; every check
      // must still find the key.
      for (int j = 0; j < 50; ++j) found[i] += f.held->check("a " + odd_key()).kind == Verdict::Kind::key_found;
      if (i == 0) f.held->invalidate();
    });
  for (auto& t : threads) t.join();
  for (int n : found) EXPECT_EQ(n, 50);
}

TEST(CheckMessageForKey, CommandAnswers) {
  murn::DaemonState state;
  auto answer = murn::check_message_for_key(state, "hello");
  ASSERT_TRUE(answer);
  EXPECT_EQ(murn::answer_text(*answer), R"({"verdict":"could_not_check"})");  // no held keys at all
  Fixture f;
  state.held_keys = f.held;
  answer = murn::check_message_for_key(state, "hello " + aws_key());
  ASSERT_TRUE(answer);
  // The 6-byte "hello " puts the 20-byte key at 6..26.
  EXPECT_EQ(murn::answer_text(*answer), R"({"verdict":"key_found","level":"certain","at":[{"start":6,"end":26}]})");
  EXPECT_EQ(mc::could_not_check_json().dump(), R"({"verdict":"could_not_check"})");
}

TEST(CheckMessageForKey, AnswerTextIsTheVerdictsJson) {
  using K = Verdict::Kind;
  const Verdict cases[] = {
      {K::clear, mc::Level::certain, {}},
      {K::could_not_check, mc::Level::certain, {}},
      {K::key_found, mc::Level::certain, {{0, 1}}},
      {K::key_found, mc::Level::probable, {{3, 9}, {10, 12}, {4294967296, 18446744073709551615u}}},
  };
  for (const auto& v : cases) {
    // The text and byte serialisations must equal the dump of to_json for every case.
    EXPECT_EQ(mc::to_json_text(v), mc::to_json(v).dump());
    const auto bytes = mc::to_json_bytes(v);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), mc::to_json(v).dump());
  }
}

TEST(HeldKeys, LogLines) {
  EXPECT_EQ(mc::holding_line(2), "Holding 2 stored key(s) for comparison");
  EXPECT_EQ(mc::read_failed_line("openai"),
            "Could not read the stored key for openai; messages will not be sent until it can be read");
}

TEST(HeldKeys, StoringOrDeletingAKeyMakesTheNextCheckReadAgain) {
  murn::testing::TempDir dir;
  Fixture f;
  murn::DaemonState state;
  state.secrets = f.store;
  state.app_data = dir.path();
  state.held_keys = f.held;
  // Preloading first means the later results prove that keychain_store and keychain_delete drop
  // the held keys.
  EXPECT_TRUE(f.held->preload());
  ASSERT_TRUE(murn::keychain_store(state, "openai", odd_key()));
  EXPECT_EQ(f.held->check(odd_key()).kind, Verdict::Kind::key_found);
  ASSERT_TRUE(murn::keychain_delete(state, "openai"));
  EXPECT_EQ(f.held->check(odd_key()).kind, Verdict::Kind::clear);
}
