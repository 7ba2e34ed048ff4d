/*
 * Checks the rules that decide which project files may be read, and how such files are opened. The
 * pure name checks come first: folding, approval by name or extension, denial of secret-looking
 * names and hidden folders, and lexical normalisation. Then resolve runs against real files built
 * by Fixture, including symlinks, hard links and folders with code-like names. open_checked is
 * shown to give nothing once the path no longer leads to the file whose device and inode resolve
 * reported. The expected call order is resolve, then open_checked with the Found fields, then
 * read_prefix on the opened file.
 */
#include "murn/project_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace pr = murn::project_read;
namespace fs = std::filesystem;
using murn::testing::TempDir;

namespace {

// A canonical project folder with its own temporary parent, so links can point outside it.
struct Fixture {
  TempDir root;
  fs::path project = fs::canonical(root.path()) / "site";
  // "elsewhere" is a sibling of "site" under the same canonical root, so links into it leave the
  // project.
  fs::path outside = fs::canonical(root.path()) / "elsewhere";
  Fixture() {
    fs::create_directories(project);
    fs::create_directories(outside);
  }
  // Returns the full path of the written file so that tests can stat it or compare it with
  // Found::path.
  fs::path write(const std::string& rel, std::string_view bytes) const {
    return root.write("site/" + rel, bytes);
  }
};

// Turns a Resolved into one comparable string: "reason_name: note" for a Refused, otherwise "not
// found" or "found".
std::string reason_of(const pr::Resolved& r) {
  if (auto* f = std::get_if<pr::Refused>(&r)) return std::string(pr::reason_name(f->reason)) + ": " + f->note;
  if (std::holds_alternative<pr::NotFound>(r)) return "not found";
  return "found";
}

}  // namespace

TEST(ProjectPathRules, FoldsCaseAndTrailingDotsAndSpaces) {
  // The result is lowercased with its trailing dot and space removed.
  EXPECT_EQ(pr::folded(".ENV. "), ".env");
  // Only the capital letter changes; the sharp s stays as it is.
  EXPECT_EQ(pr::folded("Straße"), "straße");
  EXPECT_EQ(pr::folded("İ"), "i\xCC\x87");  // full mapping: one character becomes two
}

TEST(ProjectPathRules, ApprovedByNameOrExtension) {
  // A file is accepted by a bare known name in any case (with a trailing dot folded away) or by
  // its last extension; backslashes separate parts just as slashes do.
  for (const char* yes : {"README", "readme", "Readme.", "LICENSE", "README.md", "index.HTML", ".gitignore",
                          "src/app.ts", "a\\b\\c.css", "Dockerfile", "docs/_redirects"})
    EXPECT_TRUE(pr::approved(yes)) << yes;
  // Only the last extension counts, and a bare extension word or a lone dotted extension is not
  // enough. A known name given an extra extension is refused.
  for (const char* no : {"LICENSE.pdf", "archive.tar.gz", "logo.png", ".eslintrc.bak", "html", ".html", "Makefile.old"})
    EXPECT_FALSE(pr::approved(no)) << no;
}

TEST(ProjectPathRules, DeniedNamesFoldersAndHiddenParts) {
  // Covers env-style names, key, certificate and state files, hidden or tool folders anywhere in
  // the path, and empty or root-only paths.
  for (const char* yes :
       {".env", ".ENV", ".env.local", ".envrc", "prod.env", "config.secret", "secrets.yaml", "credentials.json",
        "service-account-prod.json", "id_rsa.pub", "client_secret_123.json", "terraform.tfstate.backup", "server.pem",
        "cert.P12", ".pem", "store.keystore", ".env. ", "src/.GIT/HEAD", "docs/.config/app.json",
        "node_modules/x/readme.md", "app/.git/config", "a\\.ssh\\id.txt", "", "/", "./.", "wp-config.php",
        "docs/\xE2\x80\x8Bnotes.md"})  // a zero-width space in a folder name
    EXPECT_TRUE(pr::denied(yes)) << yes;
  // ".github" passes while ".git" and ".config" are denied, and "env" inside "my.env.example" or a
  // plain "secret" name does not deny.
  for (const char* no : {"my.env.example", "secret.txt", ".gitignore", "src/.github/workflows/ci.yml", "index.html"})
    EXPECT_FALSE(pr::denied(no)) << no;
}

TEST(ProjectPathRules, KeyShapedPartDeniesThePath) {
  // One key-shaped folder name denies the whole path, even under an ordinary docs folder.
  std::string part = std::string("sk-") + "proj-" + std::string(40, 'A') + "b1";
  EXPECT_TRUE(pr::denied("docs/" + part + "/notes.md"));
}

TEST(ProjectPathRules, ConfigFilesByEnding) {
  // Endings match regardless of case, a trailing dot is folded away, and a bare ending word with
  // no name does not count.
  EXPECT_TRUE(pr::is_config_file("a/B.YML"));
  EXPECT_TRUE(pr::is_config_file("netlify.toml"));
  EXPECT_TRUE(pr::is_config_file("x.yaml."));
  EXPECT_FALSE(pr::is_config_file("yml"));
  EXPECT_FALSE(pr::is_config_file("data.json"));
}

TEST(ProjectPathRules, ReasonNamesRoundTripAndFolderCodesMapByPosition) {
  EXPECT_EQ(pr::reason_name(pr::RefuseReason::not_approved), "not_approved");
  EXPECT_EQ(pr::reason_from_name("folder_other_user"), pr::RefuseReason::folder_other_user);
  // "secret" is a real reason name, so the capitalised form fails, which shows the lookup is
  // case-sensitive.
  EXPECT_FALSE(pr::reason_from_name("Secret").has_value());
  EXPECT_EQ(pr::reason_for(murn::WideFolder::disk), pr::RefuseReason::folder_disk);
  EXPECT_EQ(pr::reason_for(murn::WideFolder::secret), pr::RefuseReason::folder_secret);
  // WideFolder::none maps to no reason.
  EXPECT_FALSE(pr::reason_for(murn::WideFolder::none).has_value());
}

// The absolute path, the ".." path and the secret and unapproved names are refused from their text
// alone. A blank path or "./" comes back as not found rather than refused.
TEST(ProjectResolve, RefusesByNameBeforeTouchingTheDisk) {
  Fixture f;
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/etc/hosts", "outside: not opened: it is outside the project"},
      {"a/../b.js", "outside: not opened: it is outside the project"},
      {".env", "secret: not opened: files like this can hold passwords or keys"},
      {"logo.png", "not_approved: not opened: only code and text files are read"},
      {"./", "not found"},
      {"   ", "not found"},
      {"missing.js", "not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of(pr::resolve(f.project, c.path)), c.want) << c.path;
}

TEST(ProjectResolve, FindsOneRegularFileInside) {
  Fixture f;
  auto file = f.write("src/app.js", "x");
  // Surrounding whitespace is trimmed and "//" and "./" are collapsed before the lookup.
  auto r = pr::resolve(f.project, "  src//./app.js \n");
  ASSERT_TRUE(std::holds_alternative<pr::Found>(r)) << reason_of(r);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(std::get<pr::Found>(r).path, file);
  // The inode matches stat on the written file; open_checked later compares against this value.
  EXPECT_EQ(std::get<pr::Found>(r).inode, st.st_ino);
}

TEST(ProjectResolve, LinksHardLinksAndFoldersAreNotFound) {
  Fixture f;
  f.write("real.md", "inside");
  fs::create_directories(f.project / "lib.js");
  std::ofstream(f.outside / "x.md") << "outside";
  // A link leading outside the project resolves as not found.
  fs::create_symlink(f.outside / "x.md", f.project / "notes.md");
  // After this hard link, real.md has two links and resolves as not found.
  fs::create_hard_link(f.project / "real.md", f.project / "twin.md");
  fs::create_directories(f.project / ".ssh");
  std::ofstream(f.project / ".ssh" / "id") << "k";
  // page.js has an approved name but leads into .ssh, and the refusal follows the target.
  fs::create_symlink(f.project / ".ssh" / "id", f.project / "page.js");
  EXPECT_EQ(reason_of(pr::resolve(f.project, "notes.md")), "not found");
  EXPECT_EQ(reason_of(pr::resolve(f.project, "lib.js")), "not found");
  EXPECT_EQ(reason_of(pr::resolve(f.project, "real.md")), "not found");  // two links now
  // A code-named link to a secret place inside the project is refused by what it leads to.
  EXPECT_EQ(reason_of(pr::resolve(f.project, "page.js")),
            "secret: not opened: files like this can hold passwords or keys");
}

TEST(ProjectOpenChecked, GivesNothingWhenThePathChangedAfterResolve) {
  Fixture f;
  f.write("a.js", "first");
  f.write("b.js", "other");
  std::ofstream(f.outside / "o.js") << "outside";

  auto found = std::get<pr::Found>(pr::resolve(f.project, "a.js"));
  // open_checked reopens by path and accepts the file only if its device and inode still match.
  auto file = pr::open_checked(found.path, found.device, found.inode);
  ASSERT_TRUE(file.has_value());
  // read_prefix takes the opened file by value, so it is moved in.
  EXPECT_EQ(pr::read_prefix(std::move(*file), 100), "first");

  // Swapped for a link to an outside file.
  fs::rename(f.project / "a.js", f.project / "a.old");
  // The path now leads through a symlink to a file outside the project, so open_checked gives
  // nothing.
  fs::create_symlink(f.outside / "o.js", f.project / "a.js");
  EXPECT_FALSE(pr::open_checked(found.path, found.device, found.inode).has_value());
  // Swapped for another file.
  fs::remove(f.project / "a.js");
  fs::rename(f.project / "b.js", f.project / "a.js");
  // The path now names a different regular file, so the inode no longer matches.
  EXPECT_FALSE(pr::open_checked(found.path, found.device, found.inode).has_value());
  // The same file given a second link.
  fs::remove(f.project / "a.js");
  fs::rename(f.project / "a.old", f.project / "a.js");
  // The original file is back with the same inode, but a second hard link is enough to refuse it.
  fs::create_hard_link(f.project / "a.js", f.project / "a2.js");
  EXPECT_FALSE(pr::open_checked(found.path, found.device, found.inode).has_value());
}

TEST(ProjectOpenChecked, FolderSwappedForALinkIsNotPassedThrough) {
  Fixture f;
  f.write("src/app.js", "inside");
  auto found = std::get<pr::Found>(pr::resolve(f.project, "src/app.js"));
  // The same file now reached through a link in place of its folder.
  fs::rename(f.project / "src", f.outside / "src");
  // The file keeps its inode but is now reached through a linked folder, and open_checked gives
  // nothing.
  fs::create_symlink(f.outside / "src", f.project / "src");
  EXPECT_FALSE(pr::open_checked(found.path, found.device, found.inode).has_value());
}

TEST(ProjectReadPrefix, StopsAtTheLimit) {
  Fixture f;
  f.write("big.txt", std::string(200'000, 'x'));
  auto found = std::get<pr::Found>(pr::resolve(f.project, "big.txt"));
  // Of the 200000 bytes, exactly the 70001 asked for are returned.
  auto text = pr::read_prefix(*pr::open_checked(found.path, found.device, found.inode), 70'001);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 70'001u);
}

TEST(ProjectLexical, NormalisesOrRefuses) {
  // Gives the normalised path, or "kind path" for a refusal.
  auto path = [](std::string_view p) {
    auto r = pr::lexical(p);
    if (auto* s = std::get_if<std::string>(&r)) return *s;
    auto& refusal = std::get<pr::BuildInputRefusal>(r);
    return std::string(pr::refusal_kind_name(refusal.kind)) + " " + refusal.path;
  };
  // Backslashes become slashes.
  EXPECT_EQ(path("a\\b.js"), "a/b.js");
  EXPECT_EQ(path(" ./src//app.js "), "src/app.js");
  // Empty input and "." are refused as outside, and each keeps the text that was given.
  EXPECT_EQ(path(""), "outside ");
  EXPECT_EQ(path("."), "outside .");
  EXPECT_EQ(path("../x.js"), "outside ../x.js");
  EXPECT_EQ(path("/etc/passwd"), "outside /etc/passwd");
  // A secret refusal keeps the untrimmed input, so the double space is the separator plus the
  // input's leading space.
  EXPECT_EQ(path(" config/.env "), "secret_file  config/.env ");
}

TEST(ProjectUtf8, FindsAnIncompleteCharacterAtTheEnd) {
  EXPECT_TRUE(pr::check_utf8("h\xC3\xA9").valid);
  // The cut sequence at the end makes the check invalid and incomplete, and valid_up_to counts
  // only the two ASCII letters before it.
  auto cut = pr::check_utf8("ab\xE2\x82");
  EXPECT_FALSE(cut.valid);
  EXPECT_TRUE(cut.incomplete_at_end);
  EXPECT_EQ(cut.valid_up_to, 2u);
  // An invalid byte followed by more text is not reported as incomplete at the end.
  auto bad = pr::check_utf8("ab\xFFz");
  EXPECT_FALSE(bad.incomplete_at_end);
  EXPECT_FALSE(pr::check_utf8("\xED\xA0\x80").valid);  // a surrogate
  EXPECT_FALSE(pr::check_utf8("\xC0\xAF").valid);      // overlong
}
