/*
 * Exercises the tab-icon functions on real temporary folders. keep_picked copies a chosen image
 * into the app folder's tab-icons as the project id plus a lower-case extension, and clear_picked
 * removes it. tab_icon_for returns a data URL for the picked icon if one is kept, and otherwise
 * for an icon found in the project. find_project_icon first tries the icon link in the project's
 * index.html and then a set of fixed file names; icon_href parses that link. Project folders reach
 * tab_icon_for only through a FolderLookup callback, which Fixture ties to the id "p1".
 */
#include "murn/tab_icon.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "support/temp_dir.h"

namespace murn::tab_icon {
namespace {

using testing::TempDir;

const std::string png = "\x89PNG\r\n\x1a\nimage";

// Two separate folders: one stands for the app's data, the other for a project.
struct Fixture {
  TempDir app, project;
  FolderLookup lookup() const {
    fs::path p = project.path();
    return [p](const std::string& id) -> std::optional<std::string> {
      if (id == "p1") return p.string();
      return std::nullopt;
    };
  }
};

TEST(TabIconPick, KeepsOneFilePerProjectAndSurvivesRestart) {
  Fixture f;
  auto chosen = f.project.write("Logo.PNG", png);
  // The upper-case .PNG extension is expected to be stored as "p1.png".
  auto kept = keep_picked(f.app.path(), "p1", chosen);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->filename(), "p1.png");
  // A fresh lookup (as after a restart) finds the kept file.
  auto icon = tab_icon_for(f.app.path(), "p1", f.lookup());
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->picked);
  EXPECT_EQ(icon->url.rfind("data:image/png;base64,", 0), 0u);

  // A new pick with another extension replaces the kept file rather than adding a second one.
  ASSERT_TRUE(keep_picked(f.app.path(), "p1", f.project.write("b.jpeg", "\xFF\xD8\xFFjpeg")).ok());
  EXPECT_FALSE(fs::exists(f.app / "tab-icons/p1.png"));
  EXPECT_TRUE(fs::exists(f.app / "tab-icons/p1.jpeg"));
}

TEST(TabIconPick, RefusalsKeepTheEarlierIcon) {
  Fixture f;
  ASSERT_TRUE(keep_picked(f.app.path(), "p1", f.project.write("a.png", png)).ok());
  // A gif is refused as a pick, although a gif named by the page is accepted further down.
  EXPECT_EQ(keep_picked(f.app.path(), "p1", f.project.write("x.gif", "GIF89a")).error(), "not an image kind");
  EXPECT_EQ(keep_picked(f.app.path(), "p1", f.project.write("big.png", std::string(max_icon_bytes + 1, 'x'))).error(),
            "the image is over 1 MB");
  // Exactly max_icon_bytes is accepted while one byte more is refused. The size check below shows
  // that this file overwrote the earlier p1.png.
  EXPECT_TRUE(keep_picked(f.app.path(), "p1", f.project.write("edge.png", std::string(max_icon_bytes, 'x'))).ok());
  EXPECT_TRUE(fs::exists(f.app / "tab-icons/p1.png"));
  EXPECT_EQ(fs::file_size(f.app / "tab-icons/p1.png"), max_icon_bytes);
  EXPECT_EQ(keep_picked(f.app.path(), "p1", f.project / "missing.png").error().rfind("could not read the image: ", 0),
            0u);
  // A 10 MB image is refused too.
  EXPECT_EQ(keep_picked(f.app.path(), "p1", f.project.write("huge.png", std::string(10 << 20, 'x'))).error(),
            "the image is over 1 MB");
}

// The folder and write failures say what happened.
TEST(TabIconPick, FailuresGiveTheirOwnKind) {
  {
    Fixture f;
    // A plain file where the tab-icons folder should be makes creating the folder fail.
    f.app.write("tab-icons", "a file where the folder goes");
    auto kept = keep_picked(f.app.path(), "p1", f.project.write("a.png", png));
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error(), "could not make the icon folder: NotADirectory");
  }
  {
    // A write cut short by the file-size limit is not a full disk.
    Fixture f;
    // At over 4096 bytes the copy must run past the 1024-byte file-size limit set below.
    std::string chosen = f.project.write("a.png", png + std::string(4096, 'x')).string();
    fs::create_directories(f.app / "tab-icons");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 1024;
    // With SIGXFSZ ignored, a write over the limit fails with an error instead of ending the test
    // process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto kept = keep_picked(f.app.path(), "p1", chosen);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error(), "could not keep the icon: Other");
    // A write that fails part-way must leave no partial icon behind.
    EXPECT_FALSE(fs::exists(f.app / "tab-icons/p1.png"));
  }
}

TEST(TabIconPick, ProjectIdsAreChecked) {
  Fixture f;
  auto chosen = f.project.write("a.png", png);
  // Too long, empty, containing a dot, and containing a slash: each is refused by all three calls.
  for (std::string id : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b")}) {
    EXPECT_EQ(keep_picked(f.app.path(), id, chosen).error(), "not a project id") << id;
    EXPECT_EQ(clear_picked(f.app.path(), id).error(), "not a project id");
    EXPECT_FALSE(tab_icon_for(f.app.path(), id, f.lookup()));
  }
  // Clearing when nothing is kept counts as success.
  EXPECT_TRUE(clear_picked(f.app.path(), "nothing-kept").ok());
}

// The cases expect rel to be exactly "icon" or "shortcut icon" in any case, and skip other links
// such as apple-touch-icon. An unquoted href keeps a trailing slash, and an unclosed quote or tag
// gives no result.
TEST(TabIconFind, LinkTagRules) {
  struct Case {
    const char* page;
    std::optional<std::string> href;
  } cases[] = {
      {R"(<LINK REL="Shortcut Icon" HREF="Img/Fav.ico">)", "Img/Fav.ico"},
      {R"(<link rel="apple-touch-icon" href="a.png"><link rel=icon href=b.png>)", "b.png"},
      {R"(<link rel="icon shortcut" href="a.png">)", std::nullopt},
      {R"(<link rel=icon href=favicon.png/>)", "favicon.png/"},
      {R"(<link data-rel="icon" href="a.png">)", std::nullopt},
      {R"(<link rel='icon' href='single.svg'>)", "single.svg"},
      {R"(<link rel="icon" href="unclosed>)", std::nullopt},
      {"<link rel=icon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(icon_href(c.page), c.href) << c.page;
}

TEST(TabIconFind, PageLinkThenFixedNames) {
  Fixture f;
  f.project.write("img/icon.png", png);
  // The page link wins over favicon.png, with "./" and "?v=2" dropped when it is resolved.
  f.project.write("index.html", R"(<link rel="icon" href="./img/icon.png?v=2">)");
  f.project.write("favicon.png", png);
  EXPECT_EQ(find_project_icon(f.project.path())->filename(), "icon.png");

  // Root-absolute, parent, drive-like, scheme and protocol-relative hrefs are not followed, so the
  // search falls back to favicon.png.
  for (const char* href : {"/img/icon.png", "../x.png", "c:icon.png", "https://x.test/i.png", "//x.test/i.png"}) {
    f.project.write("index.html", std::string("<link rel=icon href=\"") + href + "\">");
    EXPECT_EQ(find_project_icon(f.project.path())->filename(), "favicon.png") << href;
  }
}

TEST(TabIconFind, FixedNameOrder) {
  Fixture f;
  // icon.png at the root wins over public/favicon.svg. Once favicon.svg exists at the root, it
  // wins over both icon.png and favicon.png.
  f.project.write("public/favicon.svg", "<svg/>");
  f.project.write("icon.png", png);
  EXPECT_EQ(find_project_icon(f.project.path())->filename(), "icon.png");
  f.project.write("favicon.svg", "<svg/>");
  f.project.write("favicon.png", png);
  EXPECT_EQ(find_project_icon(f.project.path())->filename(), "favicon.svg");
}

TEST(TabIconFind, SvgFromPageAndLinksOutRefused) {
  Fixture f;
  TempDir outside;
  f.project.write("index.html", R"(<html><head><link rel="icon" href="logo.svg"></head></html>)");
  f.project.write("logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  auto icon = tab_icon_for(f.app.path(), "p1", f.lookup());
  ASSERT_TRUE(icon);
  EXPECT_FALSE(icon->picked);
  EXPECT_EQ(icon->url.rfind("data:image/svg+xml;base64,", 0), 0u);

  fs::remove(f.project / "logo.svg");
  // The page's icon is now a link leading out of the project. It is refused, and with no fixed
  // name present nothing is found.
  fs::create_symlink(outside.write("logo.svg", "<svg/>"), f.project / "logo.svg");
  EXPECT_FALSE(find_project_icon(f.project.path()));
}

TEST(TabIconFind, GifNamedByPageIsAccepted) {
  Fixture f;
  f.project.write("index.html", R"(<link rel="icon" href="anim.gif">)");
  f.project.write("anim.gif", "GIF89a");
  EXPECT_EQ(data_url(*find_project_icon(f.project.path()))->rfind("data:image/gif;base64,", 0), 0u);
}

TEST(TabIconFor, NothingWithoutListedFolder) {
  Fixture f;
  f.project.write("favicon.png", png);
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  // A relative folder from the lookup yields no icon, just like a missing one.
  auto relative = [](const std::string&) -> std::optional<std::string> { return std::string("rel/dir"); };
  EXPECT_FALSE(tab_icon_for(f.app.path(), "p1", none));
  EXPECT_FALSE(tab_icon_for(f.app.path(), "p1", relative));
  EXPECT_TRUE(tab_icon_for(f.app.path(), "p1", f.lookup()));
}

TEST(TabIconClear, BringsBackTheProjectIcon) {
  Fixture f;
  f.project.write("favicon.png", png);
  ASSERT_TRUE(keep_picked(f.app.path(), "p1", f.project.write("mine.webp", "RIFF0000WEBPdata")).ok());
  EXPECT_TRUE(tab_icon_for(f.app.path(), "p1", f.lookup())->picked);
  ASSERT_TRUE(clear_picked(f.app.path(), "p1").ok());
  // After clearing, the project's favicon.png is served again, so an icon is still returned, now
  // marked as not picked.
  EXPECT_FALSE(tab_icon_for(f.app.path(), "p1", f.lookup())->picked);
}

}  // namespace
}  // namespace murn::tab_icon
