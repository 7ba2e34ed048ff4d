/*
 * Checks the page check that opens a project's pages before and after a build. choose_pages walks
 * the project and the planned writes and names the pages to open, reports that too many qualify,
 * or gives a NoCheck reason. Its reach scan refuses pages that load from outside the project or
 * behave like a website. A PageOpener opens each chosen page once per pass under one PassClock;
 * page_verdict and combine judge the passes, and recorded, trailer_value and the line helpers turn
 * the verdict into records and words. build_pages drives choose, before and after_broke in order,
 * and last_build_opened_the_page reads commit trailers, then receipts.
 */
#include "murn/page_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

#include "murn/executor.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"

namespace murn::page_check {
namespace {

using testing::TempDir;
using K = NoCheck::Kind;

// Planned writes are (relative path, text) pairs for the build about to happen.
Pages choose(const TempDir& dir, std::vector<PlannedWrite> writes = {}) { return choose_pages(dir.path(), writes); }

// Chosen paths are absolute, so they are made relative to the project before comparing.
std::vector<std::string> opened(const TempDir& dir, const Pages& p) {
  std::vector<std::string> out;
  for (const auto& path : p.open) out.push_back(path.lexically_relative(dir.path()).string());
  return out;
}

TEST(PageChoice, OnlyTopLevelPagesCount) {
  TempDir dir;
  // A page inside a subfolder does not count, so no page is found at all.
  dir.write("site/index.html", "<p>hi</p>");
  Pages p = choose(dir);
  ASSERT_EQ(p.kind, Pages::Kind::NoCheck);
  EXPECT_EQ(p.reason.kind, K::NoPage);
}

TEST(PageChoice, FrontPageFromWalkThenNewPages) {
  {
    TempDir dir;
    dir.write("style.css", "p{}");
    // A page that exists only as a planned write is still opened.
    Pages p = choose(dir, {{"index.html", "<p>new</p>"}});
    ASSERT_EQ(p.kind, Pages::Kind::Open);
    EXPECT_EQ(opened(dir, p), std::vector<std::string>{"index.html"});
  }
  {
    TempDir dir;
    dir.write("about.html", "<p>about</p>");
    Pages p = choose(dir, {{"index.html", "<p>new</p>"}});
    ASSERT_EQ(p.kind, Pages::Kind::Open);
    // The front page is taken from what is on disk, here the only page, about.html, and the new
    // index.html follows it.
    EXPECT_EQ(opened(dir, p), (std::vector<std::string>{"about.html", "index.html"}));
  }
  {
    TempDir dir;
    dir.write("a.html", "");
    dir.write("b.html", "");
    dir.write("Index.html", "");
    // With several pages and no lowercase index.html, none can be the front page; the name match
    // is case-sensitive.
    EXPECT_EQ(choose(dir).reason.kind, K::NoFrontPage);
  }
}

TEST(PageChoice, ToolFilesAndShortcuts) {
  struct Case {
    const char* file;
    std::optional<std::string> refused;  // the held path, or none when the page opens
  };
  // A tool file anywhere refuses the check, and the reason names its path. Makefile is matched
  // case-sensitively while .env names are not, and anything under a hidden folder is skipped.
  const Case cases[] = {
      {"docs/Makefile", "docs/Makefile"}, {"makefile", std::nullopt},     {".env.local", ".env.local"},
      {".ENV", ".ENV"},                   {"vite.config.ts", "vite.config.ts"}, {".hidden/package.json", std::nullopt},
      {"Cargo.toml", "Cargo.toml"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("index.html", "<p>x</p>");
    dir.write(c.file, "x");
    Pages p = choose(dir);
    if (c.refused) {
      ASSERT_EQ(p.kind, Pages::Kind::NoCheck) << c.file;
      EXPECT_EQ(p.reason, NoCheck::of(K::ToolFile, *c.refused)) << c.file;
    } else {
      EXPECT_EQ(p.kind, Pages::Kind::Open) << c.file;
    }
  }
  TempDir dir;
  dir.write("index.html", "<p>x</p>");
  // A tool file among the planned writes refuses the check too.
  EXPECT_EQ(choose(dir, {{"package.json", "{}"}}).reason, NoCheck::of(K::ToolFile, "package.json"));
  dir.write("sub/x.txt", "x");
  std::filesystem::create_symlink("x.txt", dir / "sub/link");
  // Any symbolic link in the project, even inside a subfolder, stops the check.
  EXPECT_EQ(choose(dir).reason.kind, K::Shortcut);
}

TEST(PageChoice, ThreeHundredFilesAreWalked) {
  TempDir dir;
  dir.write("index.html", "");
  // With index.html this makes 300 files, which the walk still accepts; one more gives
  // TooManyFiles.
  for (int i = 0; i < 299; ++i) dir.write("f" + std::to_string(i) + ".txt", "");
  EXPECT_EQ(choose(dir).kind, Pages::Kind::Open);
  dir.write("one-more.txt", "");
  EXPECT_EQ(choose(dir).reason.kind, K::TooManyFiles);
}

TEST(PageChoice, TouchedPages) {
  TempDir dir;
  dir.write("index.html", "");
  // Each page names the written styles.css differently: unquoted in any attribute, with ./ and a
  // query, or with a different case, which does not match.
  dir.write("a.html", "<div data-src=styles.css>");
  dir.write("b.html", "<link href=\"./styles.css?v=2\">");
  dir.write("c.html", "<link href='Styles.css'>");
  dir.write("styles.css", "p{}");
  Pages p = choose(dir, {{"styles.css", "p{color:red}"}});
  ASSERT_EQ(p.kind, Pages::Kind::Open);
  auto pages = opened(dir, p);
  // The front page comes first; the order of the rest is not fixed, so they are sorted before
  // comparing.
  std::sort(pages.begin() + 1, pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"index.html", "a.html", "b.html"}));

  dir.write("c.html", "<link href='styles.css'>");
  p = choose(dir, {{"styles.css", "p{color:red}"}});
  ASSERT_EQ(p.kind, Pages::Kind::TooMany);
  // Once c.html also names styles.css, four pages qualify; that gives TooMany instead of opening
  // them, and the count is reported.
  EXPECT_EQ(p.qualified, 4u);
}

TEST(PageChoice, ScriptAndStyleReferencesAreReadAsTheParserReadsThem) {
  // Every way HTML writes an attribute names the file; a reference to another file does not.
  const std::pair<const char*, bool> cases[] = {
      {"<script src = \"app.js\"></script>", true},
      {"<script\nsrc\n=\n'app.js'></script>", true},
      {"<SCRIPT SRC\t=\tapp.js></SCRIPT>", true},
      {"<script src=\"app&#46;js\"></script>", true},
      {"<link rel=preload as=script href = ./app.js?v=3>", true},
      {"<script src = \"other.js\"></script>", false},
  };
  // Each case puts the reference in about.html. Whitespace, newlines, case, missing quotes and the
  // character reference &#46; are all read as a parser reads them, and only a reference to the
  // written app.js adds about.html to the opened pages.
  for (const auto& [about, touched] : cases) {
    TempDir dir;
    dir.write("index.html", "<p>front</p>");
    dir.write("about.html", about);
    dir.write("app.js", "let a = 1;");
    Pages p = choose(dir, {{"app.js", "let a = 2;"}});
    ASSERT_EQ(p.kind, Pages::Kind::Open) << about;
    auto pages = opened(dir, p);
    EXPECT_EQ(std::find(pages.begin(), pages.end(), "about.html") != pages.end(), touched) << about;
  }
}

TEST(ReachScan, Refusals) {
  struct Case {
    const char* page;
    std::optional<NoCheck> want;
  };
  // An outside address names the element and attribute in the reason. Absolute, protocol-relative
  // and root-relative script sources, an iframe with only a query, meta refresh with a URL and
  // preload links all count. about:, data:, plain links, stylesheets and fragment-only frames do
  // not.
  const Case cases[] = {
      {"<script type=' Module '>let a=1</script>", NoCheck::of(K::LoadsLikeWebsite, "index.html")},
      {"<script src='https://cdn.example/x.js'></script>", NoCheck::of(K::Outside, "index.html", "script src")},
      {"<script src='//cdn.example/x.js'></script>", NoCheck::of(K::Outside, "index.html", "script src")},
      {"<script src='/app.js'></script>", NoCheck::of(K::Outside, "index.html", "script src")},
      {"<iframe src='about:blank'></iframe><object data='data:text/plain,x'></object><a href='https://x'>x</a>",
       std::nullopt},
      {"<iframe src='?q=1'></iframe>", NoCheck::of(K::Outside, "index.html", "iframe src")},
      {"<iframe src='#top'></iframe>", std::nullopt},
      {"<base href='x/'>", NoCheck::of(K::LoadsLikeWebsite, "index.html")},
      {"<meta http-equiv=' Refresh ' content='5'>", NoCheck::of(K::LoadsLikeWebsite, "index.html")},
      {"<meta http-equiv=refresh content=\"0; URL='https://x.example/'\">",
       NoCheck::of(K::Outside, "index.html", "meta content")},
      {"<link rel=stylesheet href='https://x.example/a.css'>", std::nullopt},
      {"<link rel='preload modulepreload' href='https://x.example/a.js'>",
       NoCheck::of(K::Outside, "index.html", "link href")},
      {"<button onclick=\"fetch ('x')\">go</button>", NoCheck::of(K::LoadsLikeWebsite, "index.html")},
      {"<script>// fetch('x')\n/* fetch('y') */</script>", std::nullopt},
      {"<script>var s = \"fetch(\";</script>", NoCheck::of(K::LoadsLikeWebsite, "index.html")},
      {"<script>document.createElement( \"SCRIPT\" )</script>", NoCheck::of(K::LoadsLikeWebsite, "index.html")},
      {"<script src='app.ts'></script>", NoCheck::of(K::NeedsTool, "app.ts")},
      {"<script src='missing.js'></script><link href='../shared.css'>", std::nullopt},
      {"<script src='../shared.js'></script>", NoCheck::of(K::Outside, "index.html", "script src")},
      {"<link rel=icon href='favicon.png'>", NoCheck::of(K::CouldNotRead, "favicon.png")},
      {"<script src='js/app.js'></script>", NoCheck::of(K::LoadsLikeWebsite, "js/app.js")},
      {"<svg><script xlink:href='https://x.example/a.js'></script></svg>",
       NoCheck::of(K::Outside, "index.html", "script xlink:href")},
  };
  // LoadsLikeWebsite covers module scripts (type is trimmed and case-folded), base, a bare meta
  // refresh, fetch( with spaces in a handler or in code, even inside a string literal but not in
  // comments, and creating a script element. A .ts source needs a tool, while a missing file or a
  // link to ../shared.css refuses nothing.
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("index.html", c.page);
    // A page that links to favicon.png is refused with CouldNotRead on that file.
    dir.write("favicon.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    // This script calls fetch, so a page loading js/app.js is refused on js/app.js itself:
    // referenced scripts are scanned as well.
    dir.write("js/app.js", "const r = await fetch  ('data.json');");
    Pages p = choose(dir);
    if (c.want) {
      ASSERT_EQ(p.kind, Pages::Kind::NoCheck) << c.page;
      EXPECT_EQ(p.reason, *c.want) << c.page;
    } else {
      EXPECT_EQ(p.kind, Pages::Kind::Open) << c.page;
    }
  }
}

TEST(ReachScan, FollowsWrittenTextAndCapsTheList) {
  TempDir dir;
  dir.write("index.html", "<script src='app.js'></script>");
  dir.write("app.js", "let x = 1;");
  // The scan reads the planned text of app.js, not the harmless copy on disk.
  EXPECT_EQ(choose(dir, {{"app.js", "fetch('x')"}}).reason, NoCheck::of(K::LoadsLikeWebsite, "app.js"));

  std::string many;
  for (int i = 0; i < 300; ++i) many += "<script src='s" + std::to_string(i) + ".js'></script>";
  TempDir big;
  big.write("index.html", many);
  // 300 distinct script references make the list of files to scan too long.
  EXPECT_EQ(choose(big).reason.kind, K::TooManyFiles);
}

TEST(ReachScan, Pieces) {
  // Dot segments, the query and the fragment are dropped; the result is relative to the project
  // root.
  EXPECT_EQ(resolve("index.html", "./js/../app.js?x=1#top"), "app.js");
  EXPECT_EQ(resolve("a/b.html", "../c.css"), "c.css");
  // Climbing above the project root, or a scheme such as c:, resolves to nothing.
  EXPECT_EQ(resolve("index.html", "../c.css"), std::nullopt);
  EXPECT_EQ(resolve("index.html", "c:d"), std::nullopt);
  // Comments are dropped but string contents stay, including comment markers in quotes and
  // template literals with escaped backticks; a comment left open at the end is dropped too.
  EXPECT_EQ(script_code("a/* x */b// y\nc'/*'\"//\"`\\``/*"), "ab\nc'/*'\"//\"`\\``");
  EXPECT_EQ(script_code("a/*/b*/c"), "ac");
  // Script elements are counted wherever they sit, in head or body.
  EXPECT_EQ(declared_scripts("<head><script></script></head><body><p><script>1</script></p></body>"), 2u);
}

TEST(StoppedLine, Words) {
  // Nothing written means no line at all.
  EXPECT_EQ(stopped_line(NoCheck::of(K::NothingWritten), true), std::nullopt);
  EXPECT_EQ(stopped_line(NoCheck::of(K::NoPage), false),
            "⚠️ There's no page in your project for me to open, so I didn't check one after this change.");
  // The file name is not repeated in the line.
  EXPECT_EQ(stopped_line(NoCheck::of(K::CouldNotRead, "bad\u202Ename.html"), false),
            "⚠️ I didn't check your page after this change. I couldn't read one of your pages.");
  // The true flag adds the sentence about pages checked after earlier builds.
  EXPECT_EQ(stopped_line(NoCheck::of(K::Outside, "index.html", "script src"), true),
            "⚠️ I didn't check your page after this change. index.html loads something from the internet or from "
            "outside your project, so there's no way to tell from your computer whether it works. I checked your "
            "page after your earlier builds in this project.");
}

// ---- messages -----------------------------------------------------------------------------------

TEST(CheckerMessages, Parse) {
  // Messages must carry this token as t to be used.
  const std::string tok = "0123456789abcdef0123456789abcdef";
  using MK = CheckerMessage::Kind;
  auto m = parse_message(R"({"t":")" + tok + R"(","k":"error","m":"boom","s":"murn-project://p/a.js","l":3})", tok);
  EXPECT_EQ(m.kind, MK::Error);
  EXPECT_EQ(m.error, (PageError{"boom", "murn-project://p/a.js", 3}));
  // A wrong or missing token, a negative line, an unknown kind or text that is not JSON all give
  // Ignored rather than an error.
  EXPECT_EQ(parse_message(R"({"t":"x","k":"done"})", tok).kind, MK::Ignored);
  EXPECT_EQ(parse_message(R"({"k":"done"})", tok).kind, MK::Ignored);
  EXPECT_EQ(parse_message(R"({"t":")" + tok + R"(","k":"error","l":-1})", tok).kind, MK::Ignored);
  EXPECT_EQ(parse_message(R"({"t":")" + tok + R"(","k":"other"})", tok).kind, MK::Ignored);
  EXPECT_EQ(parse_message("not json", tok).kind, MK::Ignored);
  auto r = parse_message(R"({"t":")" + tok + R"(","k":"reach","w":")" + std::string(100, 'w') + "\"}", tok);
  EXPECT_EQ(r.kind, MK::Reach);
  // Reach text is cut to 80 characters.
  EXPECT_EQ(r.reach.size(), 80u);
  // Unknown fields such as extra are tolerated.
  auto s = parse_message(R"({"t":")" + tok + R"(","k":"scripts","u":"u","n":2,"top":true,"extra":1})", tok);
  EXPECT_EQ(s.kind, MK::Scripts);
  EXPECT_EQ(s.count, 2u);
  EXPECT_TRUE(s.top);
  EXPECT_EQ(new_token().size(), 32u);
  // Tokens are 32 characters, and two calls give different ones.
  EXPECT_NE(new_token(), new_token());
}

TEST(CheckerMessages, LogLines) {
  std::vector<PageError> e = {{std::string(250, 'm'), "murn-project://p/js/app.js", 7}, {"x", "", 0}};
  auto lines = log_lines(e);
  // The message is cut to 200 characters, and the source is reduced to its last path part plus the
  // line number.
  EXPECT_EQ(lines[0], std::string(200, 'm') + " (app.js:7)");
  // An empty source still gets its parentheses.
  EXPECT_EQ(lines[1], "x (:0)");
}

// ---- verdicts -----------------------------------------------------------------------------------

PageOpen errs(int n) { return PageOpen::with_errors(std::vector<PageError>(n, PageError{"e", "", 1})); }

TEST(PageVerdicts, Table) {
  using V = PageVerdict::Kind;
  // Columns are the before results, including a page that did not exist before; rows are the after
  // results.
  const PageOpen before[] = {PageOpen::clean(), errs(1), PageOpen::could_not_check("x"), PageOpen::not_judged("y"),
                             PageOpen::not_there_before()};
  const PageOpen after[] = {PageOpen::clean(), errs(2), PageOpen::could_not_check("x"), PageOpen::not_judged("y")};
  // A clean page after always passes. Errors after break a page that was clean, stay AlreadyBroken
  // if it already had errors, and are CreatedPageError for a new page. A page that could not be
  // checked after is AlreadyBroken only if it had errors, and not_judged after is always
  // NotJudged.
  const V want[4][5] = {
      {V::Passed, V::Passed, V::Passed, V::Passed, V::Passed},
      {V::Broke, V::AlreadyBroken, V::ErrorAfterNoCleanBefore, V::NotJudged, V::CreatedPageError},
      {V::CouldNotCheck, V::AlreadyBroken, V::CouldNotCheck, V::CouldNotCheck, V::CouldNotCheck},
      {V::NotJudged, V::NotJudged, V::NotJudged, V::NotJudged, V::NotJudged},
  };
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 5; ++b) EXPECT_EQ(page_verdict(before[b], after[a]).kind, want[a][b]) << a << "," << b;
  }
  // The verdict carries the errors seen after, here two.
  EXPECT_EQ(page_verdict(PageOpen::clean(), errs(2)).errors.size(), 2u);

  std::vector<PageVerdict> two = {{V::AlreadyBroken, {}}, {V::CreatedPageError, {}}};
  // combine keeps the stronger kind: CreatedPageError over AlreadyBroken, NotJudged over Passed,
  // and Broke over NotJudged together with its errors; no verdicts at all give NotChecked.
  EXPECT_EQ(combine(two).kind, V::CreatedPageError);
  two = {{V::Passed, {}}, {V::NotJudged, {}}};
  EXPECT_EQ(combine(two).kind, V::NotJudged);
  two = {{V::NotJudged, {}}, {V::Broke, {PageError{"b", "", 0}}}};
  EXPECT_EQ(combine(two), (PageVerdict{V::Broke, {PageError{"b", "", 0}}}));
  EXPECT_EQ(combine({}).kind, V::NotChecked);
}

// Records each page asked for, runs on_open before answering, and hands out the queued answers in
// order, one per open.
class FakeOpener : public PageOpener {
 public:
  std::deque<PageOpen> answers;
  std::vector<fs::path> asked;
  std::function<void()> on_open;
  PageOpen open(const fs::path& page) override {
    asked.push_back(page);
    if (on_open) on_open();
    PageOpen p = answers.front();
    answers.pop_front();
    return p;
  }
};

TEST(PagePasses, OneClockForBothPasses) {
  TempDir dir;
  dir.write("index.html", "");
  // One page is on disk and one would only be created by the build.
  std::vector<fs::path> pages = {dir / "index.html", dir / "new.html"};
  auto t = std::chrono::steady_clock::now();
  // The clock reads t, which each open moves on by 14 seconds.
  PassClock clock([&] { return t; });
  FakeOpener opener;
  opener.answers = {errs(1)};
  opener.on_open = [&] { t += std::chrono::seconds(14); };
  auto before = pass_before(pages, opener, clock);
  ASSERT_EQ(before.size(), 2u);
  // new.html is not on disk, so it is NotThereBefore without being opened.
  EXPECT_EQ(before[1].kind, PageOpen::Kind::NotThereBefore);
  EXPECT_EQ(opener.asked.size(), 1u);
  auto after = pass_after(pages, opener, clock);
  // The after pass shares the clock, and the 14 seconds spent before leave it no time: index.html
  // is not opened again and gets out_of_time_reason.
  EXPECT_EQ(after[0], PageOpen::could_not_check(std::string(out_of_time_reason)));
  EXPECT_EQ(opener.asked.size(), 1u);
  // Errors before and no check after make AlreadyBroken.
  EXPECT_EQ(verdict_of(before, after).kind, PageVerdict::Kind::AlreadyBroken);
  EXPECT_EQ(clock.elapsed_ms(), 14000u);
}

TEST(PageRecords, RecordsTrailersAndLines) {
  using V = PageVerdict::Kind;
  std::vector<PageOpen> pass = {errs(1), PageOpen::clean(), errs(2)};
  // fold joins a pass into one result with all of its errors: 1 + 0 + 2 = 3.
  PageOpen f = fold(pass);
  EXPECT_EQ(f.errors.size(), 3u);
  EXPECT_EQ(fold(std::vector<PageOpen>{PageOpen::clean()}).kind, PageOpen::Kind::Clean);

  // Broke gives no record.
  EXPECT_EQ(recorded({V::Broke, {}}, f, f), std::nullopt);
  auto r = recorded({V::CreatedPageError, {}}, PageOpen::clean(), errs(2));
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->failed, 2u);
  // For AlreadyBroken the failure count comes from before: 3, not the 1 seen after.
  EXPECT_EQ(recorded({V::AlreadyBroken, {}}, errs(3), errs(1))->failed, 3u);
  EXPECT_EQ(recorded({V::Passed, {}}, f, f)->passed, 1u);

  // The flag turns a passed verdict into nothing-written; AlreadyBroken without it still counts as
  // opened.
  EXPECT_EQ(trailer_value({V::Passed, {}}, true), "nothing-written");
  EXPECT_EQ(trailer_value({V::AlreadyBroken, {}}, false), "opened");
  EXPECT_EQ(trailer_value({V::NotChecked, {}}, false), "not-checked");
  // A stopped line is returned as given; without one, a passed verdict gets the plain sentence.
  EXPECT_EQ(failed_save_page_line({V::NotChecked, {}}, std::string("stopped"), true), "stopped");
  EXPECT_EQ(failed_save_page_line({V::Passed, {}}, std::nullopt, false), "Your page opens without errors.");
  // The page line is joined after a blank line; with none, the message is left alone.
  EXPECT_EQ(with_page_line("m", std::string("l")), "m\n\nl");
  EXPECT_EQ(with_page_line("m", std::nullopt), "m");
}

TEST(BuildPages, DrivesBothPassesAndJudges) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  TempDir dir;
  // index.html loads app.js, so writing app.js touches the front page.
  dir.write("index.html", "<script src=app.js></script>");
  dir.write("app.js", "let a = 1;");
  {
    auto opener = std::make_shared<FakeOpener>();
    // Clean before and an error after: the build broke the page.
    opener->answers = {PageOpen::clean(), PageOpen::with_errors({{"TypeError: x", "murn-page://project/app.js", 4}})};
    auto pages = build_pages(opener);
    pages->choose(dir.path(), Files{{"app.js", "x();"}}, true);
    EXPECT_EQ(pages->stopped_line(), std::nullopt);
    pages->before();
    testing::CaptureStderr log;
    // after_broke runs the after pass and logs the verdict, its time and each error seen after the
    // build.
    EXPECT_TRUE(pages->after_broke());
    log.restore();
    // index.html was opened once per pass.
    EXPECT_EQ(opener->asked, (std::vector<fs::path>{dir / "index.html", dir / "index.html"}));
    EXPECT_NE(log.text().find("[MURN Page check] verdict over 1 page(s) in "), std::string::npos);
    EXPECT_NE(log.text().find(" ms: this build broke the page; undoing it\n"), std::string::npos);
    // The error's source is shortened to app.js with its line, as log_lines does.
    EXPECT_NE(log.text().find("[MURN Page check] error after the build: TypeError: x (app.js:4)\n"), std::string::npos);
  }
  {
    auto opener = std::make_shared<FakeOpener>();
    opener->answers = {PageOpen::clean(), PageOpen::clean()};
    auto pages = build_pages(opener);
    pages->choose(dir.path(), Files{{"app.js", "let b = 2;"}}, true);
    pages->before();
    EXPECT_FALSE(pages->after_broke());
    EXPECT_EQ(pages->trailer_value(false), "opened");
    EXPECT_EQ(pages->recorded()->status, "passed");
    EXPECT_EQ(pages->failed_save_page_line(false), "Your page opens without errors.");
  }
  {
    auto opener = std::make_shared<FakeOpener>();
    auto pages = build_pages(opener);
    // The false flag gives the stopped line about replaced files that could not be read
    // beforehand, and nothing is opened.
    pages->choose(dir.path(), Files{{"app.js", "x"}}, false);
    EXPECT_EQ(pages->stopped_line(),
              "⚠️ I didn't check your page after this change. I couldn't read one of the files this change replaced "
              "beforehand, so if the page had broken, I couldn't have put it back.");
    pages->before();
    EXPECT_FALSE(pages->after_broke());
    // The opener was never asked for a page.
    EXPECT_TRUE(opener->asked.empty());
    EXPECT_EQ(pages->trailer_value(false), "not-checked");
    EXPECT_EQ(pages->recorded(), std::nullopt);
    // stopped_write_line gives the words for a write that did not finish.
    EXPECT_EQ(pages->stopped_write_line(),
              "⚠️ I didn't check your page after this change. I couldn't finish writing this change to your files.");
  }
  {
    // An outside script address gives no stopped line: the build goes on, the page is logged as
    // not judged, and the record is undetermined.
    dir.write("index.html", "<script src='https://cdn.example/x.js'></script>");
    auto pages = build_pages(std::make_shared<FakeOpener>());
    pages->choose(dir.path(), Files{{"app.js", "x"}}, true);
    EXPECT_EQ(pages->stopped_line(), std::nullopt);
    pages->before();
    testing::CaptureStderr log;
    EXPECT_FALSE(pages->after_broke());
    log.restore();
    EXPECT_EQ(log.text(), "[MURN Page check] the page names an address outside the project (script src); not judged\n");
    EXPECT_EQ(pages->trailer_value(false), "not-judged");
    EXPECT_EQ(pages->recorded()->status, "undetermined");
  }
}

// ---- history ------------------------------------------------------------------------------------

void git(const TempDir& dir, const std::string& args) {
  // The fixed identity lets commits work without a configured user; output is discarded, and any
  // failure stops the test.
  std::string cmd = "git -C '" + dir.path().string() + "' -c user.name=t -c user.email=t@example.com " + args +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
void commit(const TempDir& dir, const std::string& message) {
  // The message goes through a file so its newlines and trailer reach the commit, and empty
  // commits are allowed.
  dir.write(".msg", message);
  git(dir, "commit -q --allow-empty -F .msg");
}

TEST(LastBuild, FromHistoryThenReceipts) {
  {
    TempDir dir;
    // Without a repository the answer is false.
    EXPECT_FALSE(last_build_opened_the_page(dir.path()));
  }
  TempDir dir;
  git(dir, "init -q -b main");
  commit(dir, "executor: one\n\nMURN-Page-Check: opened\n");
  commit(dir, "note: not a build");
  // Only commits whose message starts with executor: count. The trailer value is trimmed of spaces
  // and the carriage return, and not-judged counts as opened.
  commit(dir, "executor: two\n\nMURN-Page-Check:  not-judged \r\n");
  EXPECT_TRUE(last_build_opened_the_page(dir.path()));
  commit(dir, "executor: three\n\nMURN-Page-Check: not-checked\n");
  // The newest build's not-checked outweighs the earlier ones.
  EXPECT_FALSE(last_build_opened_the_page(dir.path()));
  commit(dir, "executor: four without a trailer");
  EXPECT_FALSE(last_build_opened_the_page(dir.path()));  // asks the receipts, and there are none
  auto receipt = [](const char* ts, const char* output) {
    return std::string(R"({"timestamp":")") + ts + R"(","files_changed":["a"],"test_results":{"output":")" + output +
           "\"}}";
  };
  dir.write(".murn/receipts/b.json",
            receipt("2026-01-01", "Page check: MURN opened the page after this build and no script error occurred."));
  dir.write(".murn/receipts/a.json", receipt("2026-01-01", "other"));
  // A receipt whose output says the page was opened after the build gives true.
  EXPECT_TRUE(last_build_opened_the_page(dir.path()));
  dir.write(".murn/receipts/c.json",
            receipt("2026-01-01", "Page check: the page could not be opened after this build, so it was not checked."));
  // A receipt with the same timestamp saying the page could not be opened leaves the answer true.
  EXPECT_TRUE(last_build_opened_the_page(dir.path()));
  dir.write(".murn/receipts/d.json", receipt("2026-01-02", "tests passed"));
  // A newer receipt with no page-check statement makes the answer false.
  EXPECT_FALSE(last_build_opened_the_page(dir.path()));
}

}  // namespace
}  // namespace murn::page_check
