/*
 * Checks how wide_project_folder and wide_folder classify a path. A path can be the disk root,
 * home, above home, library, system, another user's folder, secret or none. The fixture builds a
 * fake home inside a scratch directory and expands '~' and '@' in each case, so the tables judge
 * real folders without touching the user's home. Later tests follow symbolic links, run without a
 * home, test the HOME fallback and check the reason codes.
 */
#include "murn/wide_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace murn {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct Case {
  std::string path;  // "~" stands for the home folder, "@" for the scratch folder
  WideFolder code;
};

class WideFolders : public ::testing::Test {
 protected:
  // Some case paths, such as ~/.cache or ~/code/new-site, are left missing, so folders that do not
  // exist are judged too.
  WideFolders() {
    home = tmp / "people/ann";
    for (auto dir : {"people/ann/.local/share", "people/ann/code/site", "people/ann/Documents/.ssh/keys",
                     "elsewhere/site"}) {
      fs::create_directories(tmp / dir);
    }
  }
  // Only a leading marker is replaced, by string joining, so "~" alone becomes the home itself.
  fs::path expand(const std::string& text) const {
    if (text.rfind("~", 0) == 0) return fs::path(home.string() + text.substr(1));
    if (text.rfind("@", 0) == 0) return fs::path(tmp.path().string() + text.substr(1));
    return fs::path(text);
  }
  TempDir tmp;
  fs::path home;
};

// In these cases an empty path counts as the disk root. /home and /Users are system, but a folder
// inside them belongs to another user. /tmp and /var/tmp pass though /var is system. A .ssh,
// node_modules or ".Git." component marks the whole path secret.
TEST_F(WideFolders, JudgesEachKindOfFolder) {
  const Case cases[] = {
      {"/", WideFolder::disk},
      {"", WideFolder::disk},
      {"~", WideFolder::home},
      {"~/", WideFolder::home},
      {"@/people", WideFolder::above_home},
      {"~/.local/share", WideFolder::library},
      {"~/.cache", WideFolder::library},
      {"~/Library/Mobile Documents/app", WideFolder::library},
      {"/etc/x", WideFolder::system},
      {"/etc/", WideFolder::system},
      {"/usr/local/site", WideFolder::system},
      {"/var", WideFolder::system},
      {"/var/lib/site", WideFolder::system},
      {"/home", WideFolder::system},
      {"/Users", WideFolder::system},
      {"/proc/1", WideFolder::system},
      {"/home/somebody-else", WideFolder::other_user},
      {"/Users/bob", WideFolder::other_user},
      {"~/Documents/.ssh/keys", WideFolder::secret},
      {"~/code/site/node_modules", WideFolder::secret},
      {"~/code/.Git.", WideFolder::secret},
      {"~/code/site", WideFolder::none},
      {"~/code/new-site", WideFolder::none},
      {"/tmp/site", WideFolder::none},
      {"/var/tmp/site", WideFolder::none},
      {"/media/usb/site", WideFolder::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wide_project_folder(expand(c.path), home), c.code) << c.path;
  }
  EXPECT_EQ(wide_folder("/", home), WideFolder::disk);
  EXPECT_EQ(wide_folder(home, home), WideFolder::home);
  EXPECT_EQ(wide_folder(tmp / "people", home), WideFolder::above_home);
}

// Each link is judged by its target, not by where it sits under @/links.
TEST_F(WideFolders, JudgesThroughSymbolicLinks) {
  fs::create_directories(tmp / "links");
  const std::pair<const char*, fs::path> links[] = {
      {"home", home},
      {"share", home / ".local/share"},
      {"local", home / ".local"},
      {"etc", "/etc"},
      {"keys", home / "Documents/.ssh/keys"},
      {"people", tmp / "people"},
      {"site", tmp / "elsewhere/site"},
  };
  for (const auto& [name, target] : links) fs::create_directory_symlink(target, tmp / "links" / name);

  const Case cases[] = {
      {"@/links/home", WideFolder::home},
      {"@/links/share", WideFolder::library},
      {"@/links/etc", WideFolder::system},
      {"@/links/keys", WideFolder::secret},
      {"@/links/people", WideFolder::above_home},
      {"@/links/site", WideFolder::none},
      {"@/links/home/new-site", WideFolder::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wide_project_folder(expand(c.path), home), c.code) << c.path;
  }
  // Without canonical forms, device and inode still find the home and its library.
  EXPECT_EQ(wide_folder(tmp / "links/home", home), WideFolder::home);
  EXPECT_EQ(wide_folder(tmp / "links/local/share/x", home), WideFolder::library);
  // A link to the home judged with a home given through a link.
  EXPECT_EQ(wide_project_folder(home, tmp / "links/home"), WideFolder::home);
}

// With no home given, only path rules apply: the scratch home is none, while .ssh is still secret.
TEST_F(WideFolders, WithoutHomeOnlyPathRulesApply) {
  EXPECT_EQ(wide_project_folder("/home/ann", std::nullopt), WideFolder::other_user);
  EXPECT_EQ(wide_project_folder(home, std::nullopt), WideFolder::none);
  EXPECT_EQ(wide_project_folder(home / ".ssh", std::nullopt), WideFolder::secret);
  EXPECT_EQ(wide_project_folder("/", std::nullopt), WideFolder::disk);
}

TEST(HomeFolder, EmptyHomeFallsBackToUserDatabase) {
  {
    ScopedEnv env("HOME", "/somewhere/else");
    EXPECT_EQ(home_folder(), fs::path("/somewhere/else"));
  }
  // An empty HOME falls back to passwd_home, which must then be a nonempty path.
  ScopedEnv env("HOME", "");
  EXPECT_EQ(home_folder(), passwd_home());
  ASSERT_TRUE(passwd_home().has_value());
  EXPECT_FALSE(passwd_home()->empty());
}

TEST(WideFolderReason, NamesEveryRefusal) {
  // none maps to the empty string; each refusal kind has its own code.
  EXPECT_EQ(wide_folder_reason(WideFolder::disk), "folder_disk");
  EXPECT_EQ(wide_folder_reason(WideFolder::other_user), "folder_other_user");
  EXPECT_EQ(wide_folder_reason(WideFolder::secret), "folder_secret");
  EXPECT_EQ(wide_folder_reason(WideFolder::none), "");
}

}  // namespace
}  // namespace murn
