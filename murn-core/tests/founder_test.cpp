#include "murn/founder.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "murn/files.h"
#include "murn/sentences.h"
#include "murn/state.h"
#include "support/temp_dir.h"

namespace murn::founder {
namespace {

using murn::testing::TempDir;

const std::string hidden_sentence(sentences::records::name_hidden_characters);
const std::string letters_sentence(sentences::records::name_needs_letters);
const std::string long_sentence = "A name can be at most 80 characters.";
const std::string email_sentence(sentences::records::email_invalid);

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FounderRules, NamesAndAddresses) {
  struct Case {
    std::string input;
    std::string kept;     // when accepted
    std::string refusal;  // empty when accepted
  };
  const Case names[] = {
      {"  Ada Lovelace \n", "Ada Lovelace", ""},
      {"   ", "", ""},
      {"\xe3\x80\x80" "Ada" "\xe2\x80\x83", "Ada", ""},  // ideographic and em spaces trimmed
      {"Ada\tLovelace", "", hidden_sentence},
      {"Ada\xe2\x80\x8b", "", hidden_sentence},     // U+200B
      {"Ada\xe2\x80\xaeX", "", hidden_sentence},    // U+202E
      {"Ada\xc2\xad", "", hidden_sentence},         // U+00AD
      {"Ada\xf3\xa0\x80\x81", "", hidden_sentence}, // U+E0001
      {"Ada <x>", "", letters_sentence},
      {"...", "", letters_sentence},
      {"''", "", letters_sentence},
      {"7", "7", ""},
      {repeat("a", 80), repeat("a", 80), ""},
      {repeat("\xc3\xa9", 80), repeat("\xc3\xa9", 80), ""},
      {repeat("a", 81), "", long_sentence},
      {repeat("\xc3\xa9", 81), "", long_sentence},
  };
  for (const auto& c : names) {
    auto r = clean_name(c.input);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.kept) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), c.refusal) << c.input;
    }
  }

  std::string local253 = repeat("a", 252) + "@b";  // 254 characters
  const Case emails[] = {
      {"a@b", "a@b", ""},
      {"  ada@example.org ", "ada@example.org", ""},
      {"", "", ""},
      {"  ", "", ""},
      {local253, local253, ""},
      {local253 + "c", "", email_sentence},
      {"a@@b", "", email_sentence},
      {"a@b@c", "", email_sentence},
      {"@b", "", email_sentence},
      {"a@", "", email_sentence},
      {"a @b", "", email_sentence},
      {"a@b\xc2\xa0x", "", email_sentence},  // no-break space
      {"<a@b>", "", email_sentence},
      {"a\xe2\x80\x8b@b", "", email_sentence},
      {"ab", "", email_sentence},
  };
  for (const auto& c : emails) {
    auto r = clean_email(c.input);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.kept) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), c.refusal) << c.input;
    }
  }
}

TEST(FounderFile, SaveWritesThePrettyRecordAndLoadReadsDefaults) {
  TempDir dir;
  fs::path path = path_in(dir.path());
  EXPECT_EQ(load_from(path), Founder{});

  auto saved = save_to(path, "  Ada  ", "");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, (Founder{"Ada", "", true}));
  EXPECT_EQ(*read_file(path), "{\n  \"name\": \"Ada\",\n  \"email\": \"\",\n  \"asked\": true\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_from(path), *saved);

  // The name is judged first; a refusal leaves the file as it was.
  EXPECT_EQ(save_to(path, "A\tB", "bad").error(), hidden_sentence);
  EXPECT_EQ(save_to(path, "Bea", "bad").error(), email_sentence);
  EXPECT_EQ(load_from(path), *saved);

  // Empty texts still mark the founder as asked.
  EXPECT_EQ(*save_to(path, " ", " "), (Founder{"", "", true}));

  struct Case {
    const char* text;
    Founder read;
  } cases[] = {
      {R"({"name":"Ada"})", {"Ada", "", false}},
      {R"({"name":"Ada","email":"a@b","asked":true,"other":1})", {"Ada", "a@b", true}},
      {R"({"name":"Ada","name":"Bea"})", {}},
      {R"({"name":5})", {}},
      {"[1]", {}},
      {"{", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(load_from(path), c.read) << c.text;
  }

  fs::create_directories(dir / "blocked");
  auto blocked = save_to(dir / "blocked" / "missing" / "founder.json", "Ada", "");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("Failed to write founder.json: ", 0), 0u) << blocked.error();
}

TEST(FounderCommands, GetAndSetUseTheDataFolder) {
  TempDir dir;
  DaemonState state;
  state.app_data = dir.path();
  EXPECT_EQ(founder_get(state)->dump(), R"({"name":"","email":"","asked":false})");
  EXPECT_EQ(founder_set(state, "Ada", "ada@example.org")->dump(), R"({"name":"Ada","email":"ada@example.org","asked":true})");
  EXPECT_EQ(founder_get(state)->dump(), R"({"name":"Ada","email":"ada@example.org","asked":true})");
  EXPECT_EQ(founder_set(state, "<Ada>", "").error(), letters_sentence);
}

// A repository whose git settings see only its own .git/config.
class FounderIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty_.path().c_str());
    }
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_MKPATH;
    opts.initial_head = "main";
    ASSERT_EQ(git_repository_init_ext(&repo_, project_.path().c_str(), &opts), 0);
    use_profile_at(path_in(data_.path()));
  }
  void TearDown() override {
    git_repository_free(repo_);
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, nullptr);
    }
    git_libgit2_shutdown();
  }
  std::string local(const char* key) {
    git_config* cfg = nullptr;
    git_config* snap = nullptr;
    git_repository_config(&cfg, repo_);
    git_config_snapshot(&snap, cfg);
    git_buf buf = GIT_BUF_INIT;
    std::string out = git_config_get_string_buf(&buf, snap, key) == 0 ? std::string(buf.ptr, buf.size) : "<none>";
    git_buf_dispose(&buf);
    git_config_free(snap);
    git_config_free(cfg);
    return out;
  }
  void set_local(const char* key, const char* value) {
    git_config* cfg = nullptr;
    git_repository_config(&cfg, repo_);
    git_config_set_string(cfg, key, value);
    git_config_free(cfg);
  }
  TempDir empty_, project_, data_;
  git_repository* repo_ = nullptr;
};

TEST_F(FounderIdentity, WritesNothingWhenGitAlreadyNamesSomeone) {
  set_local("user.name", "Configured");
  set_local("user.email", "c@example.org");
  auto written = ensure_identity(repo_);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(written->empty());
}

TEST_F(FounderIdentity, FillsOnlyWhatIsMissing) {
  set_local("user.name", "Configured");
  ASSERT_TRUE(save_to(path_in(data_.path()), "Ada", "").ok());
  auto written = ensure_identity(repo_);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, std::vector<std::string>{"user.email"});
  EXPECT_EQ(local("user.name"), "Configured");
  EXPECT_EQ(local("user.email"), placeholder_email);

  // Once written, later commits write nothing.
  EXPECT_TRUE(ensure_identity(repo_)->empty());
}

TEST_F(FounderIdentity, UsesTheFoundersNameAndAddress) {
  set_local("user.name", "...");  // not a usable name
  ASSERT_TRUE(save_to(path_in(data_.path()), "Ada", "ada@example.org").ok());
  auto written = ensure_identity(repo_);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, (std::vector<std::string>{"user.name", "user.email"}));
  EXPECT_EQ(local("user.name"), "Ada");
  EXPECT_EQ(local("user.email"), "ada@example.org");
  EXPECT_EQ(given_name(), "Ada");
}

TEST_F(FounderIdentity, RefusesWithoutAnyName) {
  auto written = ensure_identity(repo_);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "no name to save under: git has none and none was given");
  EXPECT_EQ(local("user.name"), "<none>");
  EXPECT_EQ(local("user.email"), "<none>");
}

}  // namespace
}  // namespace murn::founder
