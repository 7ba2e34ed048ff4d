#include "murn/velmor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace v = murn::velmor;
using v::Span;

namespace {

// Key-shaped test data is put together at run time so that no source line looks like a key.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// A mixed body of `n` characters: letters and digits, many distinct, no placeholder word.
std::string body(std::size_t n, std::string_view alphabet = "Xq7Lm2Rt9Vw4Kz8Jd3Hn6") {
  std::string s;
  while (s.size() < n) s += alphabet;
  s.resize(n);
  return s;
}

std::string aws_key() { return cat({"AK", "IA", "QX7LM2RT9VW4KZ8J"}); }

std::vector<std::string> pieces(std::string_view text, const std::vector<Span>& spans) {
  std::vector<std::string> out;
  for (auto s : spans) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

std::string pem(std::string_view kind, std::string_view body_text, std::string_view end_kind) {
  return cat({"-----BEGIN ", kind, " KEY-----\n", body_text, "\n-----END ", end_kind, " KEY-----\n"});
}

}  // namespace

TEST(KeyRules, TablesHoldTheirRows) {
  EXPECT_EQ(v::BUILD_KEY_RULES.size(), 6u);
  EXPECT_EQ(v::MESSAGE_KEY_RULES.size(), 23u);
  EXPECT_EQ(v::READ_ONLY_KEY_RULES.size(), 1u);
  const std::vector<std::size_t> build_lengths = {4, 7, 8, 8, 4, 11};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(v::BUILD_KEY_RULES[i].prefix.size(), build_lengths[i]) << i;
  for (const auto& r : v::MESSAGE_KEY_RULES) {
    EXPECT_EQ(r.exact_length.value_or(r.min_body_length), r.min_body_length) << r.prefix;
  }
}

TEST(StartsAToken, Table) {
  struct Case { std::string text; std::size_t pos; bool starts; };
  const std::vector<Case> cases = {
      {"KEY", 0, true},   {" KEY", 1, true},      {"xKEY", 1, false},     {"1KEY", 1, false},
      {"-KEY", 1, false}, {"_KEY", 1, false},     {"\"KEY", 1, true},     {"\\nKEY", 2, true},
      {"\\tKEY", 2, true}, {"nKEY", 1, false},    {"\\u0020KEY", 6, true}, {"\\u00a0KEY", 6, true},
      {"\\u0041KEY", 6, false}, {"\\uD800KEY", 6, false}, {"\\u3000KEY", 6, true}, {"=KEY", 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(v::starts_a_token(c.text, c.pos), c.starts) << c.text;
}

TEST(SpansFor, AwsAccessKeyEdges) {
  const std::string key = aws_key();
  struct Case { std::string text; std::vector<std::string> found; };
  const std::vector<Case> cases = {
      {key + " next", {key}},
      {"\"" + key + "\"", {key}},
      {key + "\n", {key}},
      {key, {key}},
      {key + "a", {}},                   // a small letter ends the body and may not follow it
      {key + "7", {}},                   // 17 characters
      {"x" + key, {}},                   // preceded by a letter
      {"-" + key, {}},
      {"_" + key, {}},
      {"9" + key, {}},
      {"\"\\n" + key + "\"", {key}},     // after an escaped line break in a JSON string
      {"\\u0020" + key, {key}},          // after an escaped space
      {cat({"AK", "IA", "IOSFODNN7", "EXAMPLE"}), {}},  // the vendor's published example
      {cat({"AK", "IA", "ABCDEFGHIJKLMNOP"}), {key.substr(0, 0)}},
  };
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    auto spans = v::spans_for(cases[i].text, v::BUILD_KEY_RULES);
    std::vector<Span> plain;
    for (auto& s : spans) plain.push_back(s.span);
    EXPECT_EQ(pieces(cases[i].text, plain), cases[i].found) << cases[i].text;
  }
  // Letters only is still a key shape for this row (no digit requirement).
  EXPECT_EQ(v::spans_for(cases.back().text, v::BUILD_KEY_RULES).size(), 1u);
}

TEST(SpansFor, LengthsPlaceholdersAndLabels) {
  const std::string gh36 = cat({"gh", "p_", body(36)});
  const std::string gh37 = cat({"gh", "p_", body(37)});
  EXPECT_EQ(v::spans_for(gh36, v::BUILD_KEY_RULES).size(), 1u);
  EXPECT_TRUE(v::spans_for(gh37, v::BUILD_KEY_RULES).empty());

  const std::string stripe = cat({"sk", "_live_", body(30)});
  auto found = v::spans_for("k = " + stripe, v::BUILD_KEY_RULES);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "a Stripe live secret key");
  EXPECT_EQ(found[0].span, (Span{4, 4 + stripe.size()}));
  for (std::string word : {"example", "EXAMPLE", "ExAmPlE", "Dummy", "your"}) {
    std::string b = body(20) + word + body(60);
    EXPECT_TRUE(v::spans_for(cat({"sk", "_live_", b}), v::BUILD_KEY_RULES).empty()) << word;
  }
  EXPECT_TRUE(v::spans_for(cat({"sk", "_live_", std::string(24, 'a')}), v::BUILD_KEY_RULES).empty());
  EXPECT_TRUE(v::looks_like_placeholder(std::string(24, 'a')));
  EXPECT_TRUE(v::looks_like_placeholder("abcab1abcab1"));
  EXPECT_TRUE(v::looks_like_placeholder("123456789"));
  EXPECT_TRUE(v::looks_like_placeholder(""));
  EXPECT_FALSE(v::looks_like_placeholder(body(24)));

  // Rules in table order, each rule's matches in text order.
  const std::string text = gh36 + " " + aws_key() + " " + aws_key();
  auto labelled = v::spans_for(text, v::BUILD_KEY_RULES);
  ASSERT_EQ(labelled.size(), 3u);
  EXPECT_EQ(labelled[0].label, "an AWS access key");
  EXPECT_LT(labelled[0].span.start, labelled[1].span.start);
  EXPECT_EQ(labelled[2].label, "a GitHub access token");
}

TEST(SpansFor, KeysInJsonAndEscapes) {
  const std::string anthropic = cat({"sk-", "ant-", "api03-", body(90)});
  const std::string json = "{\"key\":\"" + anthropic + "\",\"n\":1}";
  auto spans = v::spans_for(json, v::BUILD_KEY_RULES);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(json.substr(spans[0].span.start, spans[0].span.end - spans[0].span.start), anthropic);
  // A key split by an escape is two short pieces, neither a key.
  const std::string split = "\"" + anthropic.substr(0, 40) + "\\n" + anthropic.substr(40) + "\"";
  EXPECT_TRUE(v::spans_for(split, v::BUILD_KEY_RULES).empty());
  // After an escaped tab inside a string the key still starts a token.
  EXPECT_EQ(v::spans_for("\"\\t" + anthropic + "\"", v::BUILD_KEY_RULES).size(), 1u);
}

TEST(CertainSecretSpans, MessageRulesAndUnlabelledShapes) {
  const std::string slack = cat({"xo", "xb-", "1234567890-", body(24)});
  const std::string long_key = cat({"sk", "-", body(48)});
  const std::string hex_key = cat({"sk", "-", "0123456789abcdef0123456789abcdef"});
  const std::string temp = cat({"AS", "IA", "QX7LM2RT9VW4KZ8J"});
  const std::string hook_tail = cat({"T0000", "/B0000/", body(24)});
  const std::string hook = cat({"https://hooks.", "slack.com/services/", hook_tail});
  struct Case { std::string text; std::vector<std::string> found; };
  const std::vector<Case> cases = {
      {"", {}},
      {"token " + slack, {slack}},
      {long_key, {long_key}},
      {long_key + "-x", {}},
      {cat({"sk", "-", std::string(48, 'a')}), {}},
      {cat({"sk", "-", body(48, "abcdefgh")}), {}},  // no capital and no digit
      {hex_key, {hex_key}},
      {hex_key + "a", {}},
      {cat({"sk", "-", "0123456789ABCDEF0123456789abcdef"}), {}},
      {temp, {temp}},
      {cat({"AS", "IA", "QXALMBRTCVWDKZEJ"}), {}},  // no digit
      {hook, {hook_tail}},
  };
  for (const auto& c : cases) {
    auto spans = v::certain_secret_spans(c.text);
    EXPECT_EQ(pieces(c.text, spans), c.found) << c.text;
  }
}

TEST(CertainSecretSpans, ConnectionStringPasswords) {
  struct Case { std::string text; std::vector<std::string> found; };
  const std::vector<Case> cases = {
      {"postgres://app:Xq7Lm2Rt9@db.internal:5432/app", {"Xq7Lm2Rt9"}},
      {"DATABASE_URL=\"MYSQL://root:Vw4Kz8Jd3H@localhost/db\"", {"Vw4Kz8Jd3H"}},
      {"mongodb+srv://u:Tr9Vw4Kz8J@cluster0.example.net", {"Tr9Vw4Kz8J"}},
      {"postgres://app:postgres@db/app", {}},
      {"postgres://app:PassWord@db/app", {}},
      {"https://app:Xq7Lm2Rt9@example.org", {}},
      {"postgres://app:${DB_PASSWORD}@db/app", {}},
      {"postgres://app:$DB_PASSWORD@db/app", {}},
      {"postgres://app:<password>@db/app", {}},
      {"redis://:Xq7Lm2Rt9@cache:6379", {"Xq7Lm2Rt9"}},
      {"redis://cache:6379", {}},
      {"postgres://app@db/app", {}},
      {"postgres://app:@db/app", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text, v::certain_secret_spans(c.text)), c.found) << c.text;
}

TEST(IsStandIn, Table) {
  struct Case { std::string value; bool stand_in; };
  const std::vector<Case> cases = {
      {"", true},
      {"   ", true},
      {"[hidden: a key]", true},
      {"aaaaaaaaaaaa", true},
      {"12345678901", true},
      {"${DB_PASSWORD}", true},
      {"${Ab}xy}", false},
      {"$DB_PASSWORD", true},
      {"$db_password", true},
      {"$Db_Password9", false},
      {"<your-password>", true},
      {"<ab<cd>", false},
      {"%(db_password)s", true},
      {"%(db/password)s", false},
      {"{{ db_password }}", true},
      {"\"{{ db_password }}\"", true},
      {"Example-Xq7Lm2", true},
      {"CHANGEME-Xq7Lm2", true},
      {"myexample-Xq7Lm2", false},
      {"os.environ['DB']", true},
      {"process.env.DB_PASSWORD", true},
      {"ENV['DB_PASSWORD']", true},
      {"env['DB_PASSWORD']", false},
      {"Xq7Lm2Rt9", false},
      {"  'Xq7Lm2Rt9'  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(v::is_stand_in(c.value), c.stand_in) << c.value;
}

TEST(PrivateKeyBodySpans, Table) {
  const std::string b64 = body(64, "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC");
  const std::string ok = pem("RSA PRIVATE", b64, "RSA PRIVATE");
  auto spans = v::private_key_body_spans(ok);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(ok.substr(spans[0].start, spans[0].end - spans[0].start), "\n" + b64 + "\n");
  EXPECT_EQ(v::private_key_body_spans(pem("PRIVATE", b64, "PRIVATE")).size(), 1u);
  EXPECT_EQ(v::private_key_body_spans(pem("OPENSSH PRIVATE", b64, "OPENSSH PRIVATE")).size(), 1u);
  EXPECT_TRUE(v::private_key_body_spans(pem("RSA PRIVATE", b64.substr(0, 39), "RSA PRIVATE")).empty());
  EXPECT_EQ(v::private_key_body_spans(pem("RSA PRIVATE", b64.substr(0, 40), "RSA PRIVATE")).size(), 1u);
  EXPECT_TRUE(v::private_key_body_spans(pem("RSA PRIVATE", b64, "CERTIFICATE")).empty());
  EXPECT_TRUE(v::private_key_body_spans(pem("PUBLIC", b64, "PUBLIC")).empty());
  EXPECT_TRUE(v::private_key_body_spans(pem("RSA PRIVATE", std::string(64, 'A'), "RSA PRIVATE")).empty());
  EXPECT_TRUE(v::private_key_body_spans(cat({"-----BEGIN RSA PRIVATE KEY-----\n", b64})).empty());
  EXPECT_TRUE(v::private_key_body_spans(cat({"-----BEGIN rsa PRIVATE KEY-----\n", b64, "\n-----END RSA PRIVATE KEY-----"})).empty());

  // Written as a JSON string with escaped line breaks.
  const std::string json = cat({"{\"private_key\": \"-----BEGIN PRIVATE KEY-----\\n", b64.substr(0, 32), "\\n",
                                b64.substr(32), "\\n-----END PRIVATE KEY-----\\n\"}"});
  spans = v::private_key_body_spans(json);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(json.substr(spans[0].end, 9), "-----END ");
  EXPECT_EQ(json.substr(spans[0].start - 5, 5), "-----");
  // As a list of quoted lines.
  const std::string lines = cat({"key = [\"-----BEGIN EC PRIVATE KEY-----\",\n  \"", b64.substr(0, 32), "\",\n  \"",
                                 b64.substr(32), "\",\n  \"-----END EC PRIVATE KEY-----\"]"});
  EXPECT_EQ(v::private_key_body_spans(lines).size(), 1u);
}

TEST(CertainSecretSpans, OverlappingResultsAreAllReturned) {
  const std::string b64 = body(40, "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEA") + " " + aws_key() + " " + body(40);
  const std::string text = pem("RSA PRIVATE", b64, "RSA PRIVATE");
  auto spans = v::certain_secret_spans(text);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(text.substr(spans[0].start, spans[0].end - spans[0].start), aws_key());
  EXPECT_LT(spans[1].start, spans[0].start);
  EXPECT_GT(spans[1].end, spans[0].end);
}

TEST(ReadOnlySecretSpans, GoogleKeysAndJsonWebTokens) {
  const std::string google = cat({"AI", "za", body(35)});
  EXPECT_EQ(pieces("k=" + google, v::read_only_secret_spans("k=" + google)), std::vector<std::string>{google});
  EXPECT_TRUE(v::certain_secret_spans(google).empty());
  const std::string head = cat({"ey", "JhbGciOiJIUzI1NiJ9"}), claims = cat({"ey", "JzdWIiOiIxMjM0NTY3ODkwIn0"});
  const std::string jwt20 = head + "." + claims + "." + body(20);
  const std::string jwt19 = head + "." + claims + "." + body(19);
  const std::string text = "Authorization: " + jwt20 + " and " + jwt19;
  EXPECT_EQ(pieces(text, v::read_only_secret_spans(text)), std::vector<std::string>{jwt20});
  EXPECT_TRUE(v::read_only_secret_spans(head + "." + claims).empty());
  EXPECT_TRUE(v::read_only_secret_spans(head + ".abc." + body(30)).empty());
}

TEST(WordEndings, Table) {
  for (const char* yes : {"DB_PASSWORD", "db.pass", "dbPwd", "stripe-secret", "githubToken", "SECRET_KEY_BASE",
                          "ApiKey", "password", "user_passphrase", "x9Key"})
    EXPECT_TRUE(v::ends_with_word(yes) || v::ends_with_secret_word(yes)) << yes;
  for (const char* no : {"bypass", "monkey", "tokens", "my password", "passwords", "compass"})
    EXPECT_FALSE(v::ends_with_word(no) || v::ends_with_secret_word(no)) << no;
  EXPECT_TRUE(v::ends_with_word("DB_PASSWORD"));
  EXPECT_FALSE(v::ends_with_word("githubToken"));
}

TEST(ProbableSecretSpans, Assignments) {
  struct Case { std::string text; std::vector<std::string> found; };
  const std::vector<Case> cases = {
      {"DB_PASSWORD=hunterxy", {"hunterxy"}},
      {"DB_PASSWORD =hunterxy", {}},
      {"DB_PASSWORD = \"hunterxy\"", {"hunterxy"}},
      {"DB_PASSWORD = hunter42x", {"hunter42x"}},
      {"if (password == \"hunterxy\")", {}},
      {"if (password != \"hunterxy\")", {}},
      {"password = getPassword(user)", {}},
      {"password = settings.db_password;", {}},
      {"password: api.v2.internal", {"api.v2.internal"}},
      {"api_token = Xq7Lm2Rt9Vw4Kz8", {}},
      {"api_token = Xq7Lm2Rt9Vw4Kz8J", {"Xq7Lm2Rt9Vw4Kz8J"}},
      {"api_token = XqaLmbRtcVwdKzeJ", {}},
      {"{\"clientSecret\": \"Xq7Lm2Rt9Vw4Kz8J3\"}", {"Xq7Lm2Rt9Vw4Kz8J3"}},
      {"password = hunter42x # the old one  ", {"hunter42x # the old one"}},
      {"'db_pass' => 'hunterxy',", {"hunterxy"}},
      {"password=${DB_PASSWORD}", {}},
      {"password: <your-password>", {}},
      {"monkey = Xq7Lm2Rt9Vw4Kz8J", {}},
      {"  = hunterxy", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text, v::probable_secret_spans(c.text)), c.found) << c.text;
}

TEST(ProbableSecretSpans, BearerDefineBasicAndXml) {
  const std::string token = body(28);
  struct Case { std::string text; std::vector<std::string> found; };
  const std::vector<Case> cases = {
      {"Authorization: Bearer " + token, {token}},
      {"auth_token = \"Bearer " + token + "\"", {token, token}},
      {"xBearer " + token, {}},
      {"Bearer " + std::string(28, 'a'), {}},
      {"define('DB_PASSWORD', 'hunterxy');", {"hunterxy"}},
      {"DEFINE( \"AUTH_KEY\" , \"Xq7Lm2Rt9Vw4Kz8J\" )", {"Xq7Lm2Rt9Vw4Kz8J"}},
      {"define('DB_NAME', 'hunterxy');", {}},
      {"Authorization: Basic dXNlcjpwYXNz", {"dXNlcjpwYXNz"}},
      {"{\"name\": \"Authorization\", \"value\": \"Basic dXNlcjpwYXNz\"}", {"dXNlcjpwYXNz"}},
      {"{\"name\": \"Authorization\",\n \"value\": \"Basic dXNlcjpwYXNz\"}", {}},
      {"<password>hunter42x</password>", {"hunter42x"}},
      {"<password>\nhunter42x\n</password>", {}},
      {"<password type=\"x\">hunter42x</password>", {}},
      {"<add key=\"DbPassword\" value=\"hunter42x\"/>", {"hunter42x"}},
      {"<add key='DbPassword' value='hunter42x'/>", {"hunter42x"}},
      {"<addkey=\"DbPassword\" value=\"hunter42x\"/>", {}},
      {"<setting name=\"api_token\" value=\"Xq7Lm2Rt9Vw4Kz8J\">", {"Xq7Lm2Rt9Vw4Kz8J"}},
      {"<!-- password -->", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text, v::probable_secret_spans(c.text)), c.found) << c.text;
}

TEST(XmlAttribute, FindsQuotedValues) {
  EXPECT_EQ(v::xml_attribute("add key=\"a\" value='b'", "value"), std::make_pair(std::size_t{19}, std::string_view("b")));
  EXPECT_FALSE(v::xml_attribute("add key=\"a", "key"));
  EXPECT_FALSE(v::xml_attribute("addkey=\"a\"", "key"));
}

TEST(ConfigFileSpans, Table) {
  struct Case { std::string text; std::vector<std::string> found; };
  const std::vector<Case> cases = {
      {"DB_PASSWORD=hunterxy\n", {"hunterxy"}},
      {"DB_PASSWORD=\"hunterxy\"\n", {}},
      {"DB_PASSWORD=hunterx\n", {}},
      {"DB_PASSWORD=${DB_PASS} # from env\n", {}},
      {"  - password: hunterxy  \r\n", {"hunterxy"}},
      {"api_key: abcdefgh # dev only\n", {"abcdefgh # dev only"}},
      {"name: hunterxyzzy\n", {}},
      {"[db]\npass = hunter42x\nuser = bob\n", {"hunter42x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text, v::config_file_spans(c.text)), c.found) << c.text;
}

TEST(CertainSecretSpans, KeysNestedInOneBodyRun) {
  // A body class with "." lets a second prefix start a token inside the first key's body.
  const std::string first = cat({"S", "G.", body(70)});
  const std::string second = cat({"S", "G.", body(70)});
  const std::string text = first + "." + second;
  auto spans = v::spans_for(text, v::MESSAGE_KEY_RULES);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].span, (Span{0, text.size()}));
  EXPECT_EQ(spans[1].span, (Span{first.size() + 1, text.size()}));
  // The same with a placeholder word near the end makes both placeholders.
  const std::string with_word = text + "Example";
  EXPECT_TRUE(v::spans_for(with_word, v::MESSAGE_KEY_RULES).empty());
  // Repeated prefixes with nothing else are no keys at all.
  std::string repeated;
  for (int i = 0; i < 1000; ++i) repeated += cat({"S", "G."});
  EXPECT_TRUE(v::certain_secret_spans(repeated).empty());
}

TEST(CertainSecretSpans, PrefixRepeatedAfterDots) {
  // Each prefix starts a token behind its dot, and its body runs over the rest of the text; the
  // last two bodies are shorter than 20.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += cat({".gl", "pat-", "a1b2c3"});
  auto spans = v::certain_secret_spans(text);
  ASSERT_EQ(spans.size(), 2998u);
  for (std::size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(spans[i], (Span{13 * i + 1, text.size()})) << i;
  EXPECT_TRUE(v::probable_secret_spans(text).empty());
  // A placeholder word at the very end makes every one of them a placeholder.
  EXPECT_TRUE(v::certain_secret_spans(text + "Sample").empty());
}

TEST(ProbableSecretSpans, OneLongLineOfQuotedPasswords) {
  // Each quoted value runs to the next quote, over the next assignment's name; the last one is
  // never closed and too short.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "password='x ";
  auto spans = v::probable_secret_spans(text);
  ASSERT_EQ(spans.size(), 2999u);
  for (std::size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(spans[i], (Span{12 * i + 10, 12 * i + 21})) << i;
  EXPECT_TRUE(v::certain_secret_spans(text).empty());
  // Without the quote nothing is reported: the first word, "x", is too short.
  std::string bare;
  for (int i = 0; i < 3000; ++i) bare += "password=x ";
  EXPECT_TRUE(v::probable_secret_spans(bare).empty());
}
