// The page-check window through real WebKitGTK views: needs a display (scripts/headless); skipped
// without one. Pages are written into a scratch project folder and opened one after another by
// one opener, as a build does.
#include "page_check.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>


#include "support/capture_stderr.h"
#include "support/temp_dir.h"

namespace murn::shell::page_check {
namespace {

using murn::page_check::PageError;
using murn::testing::TempDir;
using K = PageOpen::Kind;

// Opens every page in turn with the same opener inside run_with_main_loop and returns the results
// in path order, so index i matches pages[i].
std::vector<PageOpen> open_all(WebviewPageOpener& opener, const std::vector<fs::path>& pages) {
  std::vector<PageOpen> out;
  run_with_main_loop([&] {
    for (const fs::path& p : pages) out.push_back(opener.open(p));
  });
  return out;
}

class PageCheckWindow : public ::testing::Test {
 protected:
  // Each test is skipped when GTK cannot open a display; project holds the pages and data holds
  // the opener's filters folder.
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  TempDir project;
  TempDir data;
};

struct Fixture {
  const char* name;
  const char* html;
  K kind;
  const char* detail;  // the reason or first error message must contain this
};

TEST_F(PageCheckWindow, FixturePages) {
  // Scripts the fixtures load: boom.js throws on its second line, mod.mjs imports dep.mjs and
  // checks the value, bad.mjs imports and then throws with it, and data.json is a target for
  // fetch.
  project.write("boom.js", "var a = 1;\nnull.f();\n");
  project.write("mod.mjs", "import { n } from './dep.mjs';\nif (n !== 2) throw new Error('import failed');\n");
  project.write("bad.mjs", "import { n } from './dep.mjs';\n\nthrow new Error('module threw ' + n);\n");
  project.write("dep.mjs", "export const n = 2;\n");
  project.write("data.json", "{}");
  // Expected result for each page in open order: Clean, Errors with the first message, NotJudged
  // with the reason the page uses something the check cannot judge, or CouldNotCheck when loading
  // times out. after-loop.html follows the endless loop to show the same opener still works
  // afterwards.
  const Fixture fixtures[] = {
      {"clean.html", "<!doctype html><p>hi</p><script>document.querySelector('p').textContent = 'ok';</script>",
       K::Clean, ""},
      {"throws.html", "<!doctype html><script src=boom.js></script>", K::Errors, "null"},
      {"rejects.html", "<!doctype html><script>Promise.reject(new Error('nope'));</script>", K::Errors,
       "Unhandled promise rejection: nope"},
      {"fetches.html", "<!doctype html><script>fetch('data.json').catch(() => {});</script>", K::NotJudged,
       "call:fetch"},
      {"module.html", "<!doctype html><script type=module src=mod.mjs></script>", K::Clean, ""},
      {"badmodule.html", "<!doctype html><script type=module src=bad.mjs></script>", K::Errors, "module threw 2"},
      {"dialogs.html",
       "<!doctype html><script>alert('a'); if (confirm('c') !== false) throw new Error('confirmed'); print();"
       "if (window.open('https://example.com/') !== null) throw new Error('opened');</script>",
       K::Clean, ""},
      {"microphone.html",
       "<!doctype html><script>navigator.mediaDevices.getUserMedia({audio: true}).then("
       "() => { throw new Error('granted'); }, (e) => { if (e.name !== 'NotAllowedError') throw e; });"
       "if (window.webkitSpeechRecognition || window.SpeechRecognition) throw new Error('speech');</script>",
       K::Clean, ""},
      {"adds.html",
       "<!doctype html><script>const s = document.createElement('scr' + 'ipt'); s.textContent = '1';"
       "document.documentElement.appendChild(s);</script>",
       K::NotJudged, "added code (2 scripts, 1 in the file)"},
      {"outsideframe.html", "<!doctype html><iframe src='https://example.com/'></iframe>", K::NotJudged, "loads:iframe"},
      {"socket.html", "<!doctype html><script>try { new WebSocket('wss://example.com/'); } catch (e) {}</script>",
       K::NotJudged, "call:WebSocket"},
      {"leaves.html", "<!doctype html><script>location.href = 'clean.html';</script>", K::NotJudged,
       "navigated away from the page"},
      // The refused address stops the page's load: judged at once, not after the whole wait.
      {"elsewhere.html", "<!doctype html><script>location.href = 'https://example.com/';</script><p>x</p>",
       K::NotJudged, "asked to open another address"},
      {"never.html",
       "<!doctype html><script>document.addEventListener('DOMContentLoaded', () => { document.open();"
       "document.write('<p>copy</p>'); });</script>",
       K::CouldNotCheck, "the page did not finish loading within 12 seconds"},
      {"loops.html", "<!doctype html><script>for (;;) {}</script>", K::CouldNotCheck,
       "the page did not finish loading within 12 seconds"},
      {"after-loop.html", "<!doctype html><p>still works</p>", K::Clean, ""},
  };
  std::vector<fs::path> pages;
  // Writing a page returns its path, kept in fixture order so results line up by index.
  for (const Fixture& f : fixtures) pages.push_back(project.write(f.name, f.html));
  WebviewPageOpener opener(data / "filters");
  // Stderr is captured only around the opens so the check's log lines can be asserted afterwards.
  murn::testing::CaptureStderr log;
  std::vector<PageOpen> results = open_all(opener, pages);
  log.restore();
  ASSERT_EQ(results.size(), std::size(fixtures));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Fixture& f = fixtures[i];
    const PageOpen& r = results[i];
    EXPECT_EQ(r.kind, f.kind) << f.name << ": " << r.text;
    // For Errors the detail is the first error's message; for every other kind it is the result
    // text.
    std::string detail = r.kind == K::Errors ? r.errors.front().message : r.text;
    EXPECT_NE(detail.find(f.detail), std::string::npos) << f.name << ": " << detail;
  }
  // The throwing script keeps its file and line: the project scheme does not hide them.
  ASSERT_EQ(results[1].kind, K::Errors);
  EXPECT_EQ(results[1].errors.front().line, 2u);
  EXPECT_NE(results[1].errors.front().source.find("boom.js"), std::string::npos);
  // The log names the page and its load time, then the error count and type; no line may report
  // that outside assets could not be blocked.
  EXPECT_NE(log.text().find("[MURN Page check] throws.html opened in "), std::string::npos);
  EXPECT_NE(log.text().find(" ms: 1 error(s): TypeError"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("outside assets could not be blocked"), std::string::npos) << log.text();
}

// Three ways out of the folder: a relative path climbing into a sibling temporary folder, a link
// inside the folder whose target lies outside, and a missing file. Neither outside script may run,
// the last error must be the missing file's load failure, and a relative page path is refused
// without opening.
TEST_F(PageCheckWindow, NothingOutsideTheFolderIsServed) {
  TempDir outside;
  outside.write("secret.js", "throw new Error('outside code ran');");
  fs::create_directories(project / "site");
  // The link's own path is inside the project, so only its real target shows the file lies
  // outside.
  fs::create_symlink(outside / "secret.js", project / "site/linked.js");
  fs::path page = project.write(
      "site/index.html",
      "<!doctype html><script src='../../" + outside.path().filename().string() + "/secret.js'></script>"
      "<script src='linked.js'></script><script src='missing.js'></script>");
  WebviewPageOpener opener(data / "filters");
  std::vector<PageOpen> r = open_all(opener, {page, fs::path("relative/page.html")});
  ASSERT_EQ(r[0].kind, K::Errors);
  for (const PageError& e : r[0].errors) EXPECT_EQ(e.message.find("outside code ran"), std::string::npos);
  EXPECT_EQ(r[0].errors.back().message, "failed to load missing.js");
  EXPECT_EQ(r[1], PageOpen::could_not_check("not a usable file path: relative/page.html"));
}

TEST(PageCheckAddresses, ProjectFiles) {
  TempDir root;
  root.write("a b.html", "<script></script><script src=x.js></script>");
  root.write("sub/p.html", "");
  EXPECT_EQ(page_url(root.path(), root / "a b.html"), "murn-page://project/a%20b.html");
  EXPECT_EQ(project_file(root.path(), "murn-page://project/a%20b.html"), root / "a b.html");
  EXPECT_EQ(project_file(root.path(), "murn-page://project/sub/./p.html?x=1"), root / "sub/p.html");
  // Dot segments are taken off as the address is read, so they can never climb above the folder.
  EXPECT_EQ(project_file(root.path(), "murn-page://project/sub/../../a%20b.html"), root / "a b.html");
  EXPECT_EQ(project_file(root.path(), "murn-page://other/a%20b.html"), std::nullopt);
  EXPECT_EQ(project_file(root.path(), "file://" + (root / "a b.html").string()), std::nullopt);
  // added_code compares the scripts counted at run time with the two in the file: two gives
  // nothing, three gives the added-code reason, and an unreadable file gives its own reason.
  EXPECT_EQ(added_code(root.path(), "murn-page://project/a%20b.html", 2), std::nullopt);
  EXPECT_EQ(added_code(root.path(), "murn-page://project/a%20b.html", 3), "added code (3 scripts, 2 in the file)");
  EXPECT_EQ(added_code(root.path(), "murn-page://project/gone.html", 1), "a frame's file could not be read");
}

}  // namespace
}  // namespace murn::shell::page_check
