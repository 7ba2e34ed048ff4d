/*
 * Tests project_read::read_for_build. It takes a project folder and a plan's files to modify and
 * to create, and checks each named path. It returns either a map from the existing files to modify
 * to their whole text, or one BuildInputRefusal with a kind and the path as the plan wrote it. The
 * Fixture builds a canonical project folder beside a sibling folder and points HOME at a missing
 * place so the home-folder check stays out of the way. The file also covers the wording of refusal
 * messages, base64url decoding, the public-by-design key test and how flagged_places merges
 * ranges.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "murn/project_read.h"
#include "support/key_checkers.h"
#include "support/temp_dir.h"

namespace pr = murn::project_read;
namespace fs = std::filesystem;
using murn::testing::broken_checker;
using murn::testing::ScopedEnv;
using murn::testing::shape_checker;
using murn::testing::TempDir;
using K = pr::BuildInputRefusal::Kind;

namespace {

// Paths are canonical so symlinks and the outside folder compare on resolved temp paths.
struct Fixture {
  TempDir root;
  fs::path project = fs::canonical(root.path()) / "site";
  fs::path outside = fs::canonical(root.path()) / "elsewhere";
  ScopedEnv home{"HOME", "/nonexistent-home-for-tests"};
  Fixture() {
    fs::create_directories(project);
    fs::create_directories(outside);
  }
  void write(const std::string& rel, std::string_view bytes) const { root.write("site/" + rel, bytes); }
  std::variant<pr::BuildInputs, pr::BuildInputRefusal> read(std::vector<std::string> modify,
                                                            std::vector<std::string> create = {},
                                                            const pr::KeyChecker& check = shape_checker()) const {
    return pr::read_for_build(project, modify, create, check);
  }
};

// Reduces a result to "read", or to the kind's name plus the path when it has one, so each case is
// one string compare.
std::string refusal(const std::variant<pr::BuildInputs, pr::BuildInputRefusal>& r) {
  if (std::holds_alternative<pr::BuildInputs>(r)) return "read";
  const auto& x = std::get<pr::BuildInputRefusal>(r);
  return std::string(pr::refusal_kind_name(x.kind)) + (x.path.empty() ? "" : " " + x.path);
}

// ENCODED_LEN counts the terminating NUL, so the buffer is cut back to the written length.
std::string b64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Builds three dot-joined base64url parts: a header, a payload that names the given role, and a
// fixed 32-byte signature. Only the role differs between tokens.
std::string token_for(std::string_view role) {
  std::string signature;
  for (int i = 0; i < 32; ++i) signature.push_back(static_cast<char>(i * 37 + 11));
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
         b64url(std::string(R"({"iss":"supabase","ref":"abcdefgh","role":")") + std::string(role) + R"(","iat":1700000000})") +
         "." + b64url(signature);
}

}  // namespace

// Each path keeps the spelling the plan used as its map key, and the backslash path reaches
// a/x.css. A path named twice appears once. A file to modify that does not exist (new.js) is
// neither read nor refused, and files to create are never read.
TEST(BuildRead, ReadsFilesToChangeWholeInPathOrder) {
  Fixture f;
  f.write("b.js", "let b;");
  f.write("a/x.css", "p{}");
  auto r = f.read({"b.js", "a\\x.css", "b.js", "new.js"}, {"img/logo.png"});
  ASSERT_EQ(refusal(r), "read");
  EXPECT_EQ(std::get<pr::BuildInputs>(r), (pr::BuildInputs{{"a\\x.css", "p{}"}, {"b.js", "let b;"}}));
  EXPECT_EQ(refusal(f.read({}, {"index.html", "css/site.css"})), "read");
}

// A hard link, a NUL byte, bytes that are not UTF-8 and a directory are each refused. A link that
// leaves the project counts as outside, and a link into .ssh counts as a secret folder.
// Surrounding spaces stay in the reported path.
TEST(BuildRead, RefusesEachKindWithThePlannedPathAsWritten) {
  Fixture f;
  f.write("twin.md", "x");
  fs::create_hard_link(f.project / "twin.md", f.project / "twin2.md");
  f.write("logo.png", "png");
  f.write("bin.txt", std::string("a\0b", 3));
  f.write("latin1.txt", "caf\xE9");
  fs::create_directories(f.project / "lib.js");
  std::ofstream(f.outside / "x.js") << "outside";
  fs::create_symlink(f.outside, f.project / "ext");
  fs::create_symlink(f.outside / "x.js", f.project / "link.js");
  fs::create_directories(f.project / ".ssh");
  fs::create_symlink(f.project / ".ssh", f.project / "keys");
  struct Case {
    std::vector<std::string> modify, create;
    const char* want;
  } cases[] = {
      {{"../x.js"}, {}, "outside ../x.js"},
      {{}, {"/etc/x.js"}, "outside /etc/x.js"},
      {{" .env "}, {}, "secret_file  .env "},
      {{}, {"config/.env.local"}, "secret_file config/.env.local"},
      {{"logo.png"}, {}, "not_code_or_text logo.png"},
      {{"twin.md"}, {}, "linked twin.md"},
      {{"bin.txt"}, {}, "not_text bin.txt"},
      {{"latin1.txt"}, {}, "not_text latin1.txt"},
      {{"lib.js"}, {}, "not_text lib.js"},
      {{"ext/x.js"}, {}, "outside ext/x.js"},
      {{}, {"ext/new.js"}, "outside ext/new.js"},
      {{"link.js"}, {}, "outside link.js"},
      {{}, {"keys/new.js"}, "secret_file keys/new.js"},
      // Names that hide text or that no file can have are refused for that, before their kind.
      {{}, {"a\u0085b\u202E.html"}, "hides_text a\u0085b\u202E.html"},  // C1 control and bidi override
      {{"a\u2066.js"}, {}, "hides_text a\u2066.js"},
      {{"a\u200B.js"}, {}, "hides_text a\u200B.js"},
      {{}, {"x/.e\u200Bnv"}, "hides_text x/.e\u200Bnv"},
      {{"ok.js"}, {"a\x01.js"}, "hides_text a\x01.js"},
      {{"ok.js"}, {"../first.js"}, "outside ../first.js"},  // files to create are checked first
  };
  // Each case runs against the same folder and gets its own fresh result.
  for (const auto& c : cases) EXPECT_EQ(refusal(f.read(c.modify, c.create)), c.want) << c.want;

  // An embedded NUL in a name counts as hidden text.
  const std::string nul("a\0b.js", 6);
  EXPECT_EQ(refusal(f.read({nul}, {})), "hides_text " + nul);
  // A 255-byte file name is accepted and a 256-byte one is refused.
  const std::string name255 = std::string(252, 'n') + ".js", name256 = "n" + name255;
  EXPECT_EQ(refusal(f.read({}, {name255})), "read");
  EXPECT_EQ(refusal(f.read({}, {name256})), "name_too_long " + name256);
  EXPECT_EQ(refusal(f.read({std::string(300, 'n') + ".html"}, {})), "name_too_long " + std::string(300, 'n') + ".html");
  // Each part is only 99 bytes, but 50 of them make the whole path about 5000 bytes, which is too
  // long.
  std::string deep;
  for (int i = 0; i < 50; ++i) deep += std::string(99, 'd') + "/";
  EXPECT_EQ(refusal(f.read({}, {deep + "x.js"})), "name_too_long " + deep + "x.js");
  // The length check comes before the .env secret-file check.
  EXPECT_EQ(refusal(f.read({}, {".env" + std::string(5000, 'e')})), "name_too_long .env" + std::string(5000, 'e'));
}

// One file may hold 1048576 bytes and not one more. Five 900000-byte files are refused at p4, so
// the overall limit lies between 3600000 and 4500000 bytes, and the refusal names the file that
// crosses it.
TEST(BuildRead, SizeLimitsPerFileAndInAll) {
  Fixture f;
  f.write("exact.txt", std::string(1'048'576, 'a'));
  f.write("over.txt", std::string(1'048'577, 'a'));
  EXPECT_EQ(refusal(f.read({"exact.txt"})), "read");
  EXPECT_EQ(refusal(f.read({"over.txt"})), "too_large over.txt");
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back("p" + std::to_string(i) + ".txt");
    f.write(five.back(), std::string(900'000, 'b'));
  }
  EXPECT_EQ(refusal(f.read(five)), "too_large p4.txt");
}

// A publishable key and an anon-role token may stay, while a service-role token and the other key
// shapes are refused. A custom checker adds a stored value to look for. A checker that fails gives
// not_checked with no path.
TEST(BuildRead, OnlyPublicKeysMayStay) {
  Fixture f;
  f.write("pub.html", "<script>const k = 'sb_publishable_" + std::string("AbCdEf123_-xyz") + "';</script>");
  f.write("anon.html", "<script>createClient(url, \"" + token_for("anon") + "\")</script>");
  f.write("service.html", "<script>createClient(url, \"" + token_for("service_role") + "\")</script>");
  f.write("google.html", "<script>key='" + std::string("AI") + "za" + "SyA1234567890abcdefghijklmnopqrstuv" + "'</script>");
  f.write("held.js", "const k = 'stored-" + std::string("provider-key") + "';");
  EXPECT_EQ(refusal(f.read({"pub.html"})), "read");
  EXPECT_EQ(refusal(f.read({"anon.html"})), "read");
  EXPECT_EQ(std::get<pr::BuildInputs>(f.read({"anon.html"})).at("anon.html").find(pr::kPublicKeySetAside),
            std::string::npos);  // the map holds the unchanged text
  EXPECT_EQ(refusal(f.read({"service.html"})), "holds_key service.html");
  EXPECT_EQ(refusal(f.read({"google.html"})), "holds_key google.html");
  EXPECT_EQ(refusal(f.read({"held.js"}, {}, shape_checker("stored-provider-key"))), "holds_key held.js");
  EXPECT_EQ(refusal(f.read({"pub.html"}, {}, broken_checker())), "not_checked");
}

// A folder that cannot be resolved gives the could-not-check sentence. A folder equal to HOME or
// to "/" is refused as too wide.
TEST(BuildRead, FolderThatCannotBeResolvedOrIsTooWide) {
  Fixture f;
  auto r = pr::read_for_build(f.project / "gone", {"a.js"}, {}, shape_checker());
  EXPECT_EQ(pr::build_refusal_message(std::get<pr::BuildInputRefusal>(r)),
            "I couldn't check the files for keys, so I didn't build. Try again.");
  ScopedEnv home("HOME", f.project.c_str());
  r = pr::read_for_build(f.project, {"a.js"}, {}, shape_checker());
  EXPECT_EQ(pr::build_refusal_message(std::get<pr::BuildInputRefusal>(r)),
            "I can't read files here because this project's folder is your whole home folder.");
  r = pr::read_for_build("/", {}, {}, shape_checker());
  EXPECT_EQ(pr::build_refusal_message(std::get<pr::BuildInputRefusal>(r)),
            "I can't read files here because this project's folder is your whole disk.");
}

// The path is shown unless it holds key-shaped text, is 121 or more bytes long, or has hidden
// characters; then a general sentence replaces it.
TEST(BuildRefusalMessage, NamesThePathUnlessItCannotBeShown) {
  EXPECT_EQ(pr::build_refusal_message({K::too_large, "big.js"}),
            "I stopped before building. big.js is too large for me to change safely.");
  EXPECT_EQ(pr::build_refusal_message({K::outside, "../x.js"}),
            "I stopped before building. ../x.js is outside your project, and I only change files inside it.");
  std::string key_part = std::string("sk-") + "proj-" + std::string(40, 'Q') + "z9";
  for (const std::string& hidden : {"src/" + key_part + ".js", std::string(121, 'a'), std::string("a\xE2\x80\x8B.js")})
    EXPECT_EQ(pr::build_refusal_message({K::not_text, hidden}),
              "I stopped before building. One of the planned files is not a text file, so I can't change it.");
  EXPECT_EQ(pr::build_refusal_message({K::hides_text, "a\u202E.js"}),
            "I stopped before building. This plan names a file whose name has characters that could hide text.");
  EXPECT_EQ(pr::build_refusal_message({K::name_too_long, std::string(5000, 'n')}),
            "I stopped before building. This plan names a file whose name is longer than your computer allows.");
  EXPECT_EQ(pr::build_refusal_message({K::wide_folder, "", murn::WideFolder::library}),
            "I can't read files here because this project's folder is inside your computer's Library folder.");
}

// Input must use the URL alphabet with no padding. A length that leaves one character over a
// multiple of four is refused, and empty input decodes to empty.
TEST(Base64url, DecodesUnpaddedUrlAlphabetOnly) {
  EXPECT_EQ(pr::base64url_decode("eyJ9"), "{\"}");
  EXPECT_EQ(pr::base64url_decode("YQ"), "a");
  EXPECT_EQ(pr::base64url_decode("YWI"), "ab");
  EXPECT_EQ(pr::base64url_decode("-_-_"), "\xFB\xFF\xBF");
  EXPECT_EQ(pr::base64url_decode(""), "");
  EXPECT_FALSE(pr::base64url_decode("YQ==").has_value());
  EXPECT_FALSE(pr::base64url_decode("Y").has_value());
  EXPECT_FALSE(pr::base64url_decode("a+b/").has_value());
}

// Quotes and spaces around the value are trimmed, and the publishable prefix alone passes. A "."
// in a publishable key, a non-anon role or an extra token part makes it not public.
TEST(PublicByDesign, PublishableKeyAndAnonToken) {
  EXPECT_TRUE(pr::public_by_design("sb_publishable_"));
  EXPECT_TRUE(pr::public_by_design(" 'sb_publishable_Ab-9_' "));
  EXPECT_FALSE(pr::public_by_design("sb_publishable_Ab.9"));
  EXPECT_TRUE(pr::public_by_design("\"" + token_for("anon") + "\""));
  EXPECT_FALSE(pr::public_by_design(token_for("service_role")));
  EXPECT_FALSE(pr::public_by_design(token_for("anon") + ".x"));
}

// Touching ranges [0,2) and [2,4) merge into [0,4). A range past the end of the text gives the int
// 1, and a failing checker gives the int 0.
TEST(FlaggedPlaces, MergesAndRejectsPlacesOffTheText) {
  auto two = [](std::string_view) { return murn::testing::found_at({{0, 2}, {2, 4}}); };
  auto r = pr::flagged_places("abcdef", false, two);
  EXPECT_EQ(std::get<std::vector<pr::ByteRange>>(r), (std::vector<pr::ByteRange>{{0, 4}}));
  auto off = [](std::string_view) { return murn::testing::found_at({{1, 9}}); };
  EXPECT_EQ(std::get<int>(pr::flagged_places("abc", false, off)), 1);
  EXPECT_EQ(std::get<int>(pr::flagged_places("abc", false, broken_checker())), 0);
}
