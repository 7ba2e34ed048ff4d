/*
 * Tests the colour check that compares hex colours written in built files against colours recorded
 * in design decisions. The tests cover extracting freestanding hex colours from text, parsing them
 * into Rgb, and comparing found colours against decided ones within a squared-distance limit. They
 * also cover turning a decision listing and scanned files into reported findings. build_findings
 * fetches the active decisions from the daemon over HTTP, so the tests use an HTTP stub for that
 * and capture stderr to check the log line written when the check cannot run.
 */
#include "murn/doln.h"

#include <gtest/gtest.h>

#include "support/capture_stderr.h"
#include "support/http_stub.h"

namespace murn {
namespace {

namespace d = doln;
using findings::ScannedFile;
using truth::DesignValue;
using truth::DesignValueKind;

// The role defaults to "brand", and many expected JSON strings below rely on that default.
DesignValue colour(std::string value, std::string role = "brand") {
  return {DesignValueKind::colour, std::move(role), std::move(value)};
}

// Serialises the findings into one compact JSON array so that a single string comparison checks
// the kinds, the fields and their order; no findings gives "[]".
std::string dump(const std::vector<findings::ReportedFinding>& found) {
  ordered_json out = ordered_json::array();
  for (const auto& f : found) out.push_back(findings::to_json(f));
  return out.dump();
}

// A hash counts only when no letter, digit, underscore or '&' comes before it and exactly 3 or 6
// hex digits follow, ended by the text's end or a character that is not a hex digit, hyphen or
// underscore. In "#fff#000", the "#000" is dropped because 'f' precedes it.
TEST(DolnExtract, FindsOnlyFreestandingThreeAndSixDigitColours) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"color:#abc;", {"#abc"}},
      {"background: #1A73E8", {"#1A73E8"}},
      {"end #f0a", {"#f0a"}},
      {"#ff000 #ff0000ff #fffz #abc-def #abc_d", {}},
      {"a#fff x_#fff 9#fff &#123; &#x2F;", {}},
      {"#fff#000", {"#fff"}},
      {"(#fff) [#000000] '#123'", {"#fff", "#000000", "#123"}},
      {"rgb(255, 0, 0) hsl(0, 100%, 50%) red", {}},
      {"#", {}},
  };
  // The input text is streamed into the failure message so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(d::extract_hex_colours(c.text), c.want) << c.text;
}

TEST(DolnParse, ReadsHashAndThreeOrSixDigits) {
  // The three-digit form doubles each digit, so "#f0a" reads as ff, 00, aa, which is 255, 0, 170.
  EXPECT_EQ(d::parse_hex("#FF0000"), (d::Rgb{255, 0, 0}));
  EXPECT_EQ(d::parse_hex("#f0a"), (d::Rgb{255, 0, 170}));
  // The whole string must be the colour, so surrounding spaces, eight digits, a missing hash, the
  // empty string and a lone hash all fail.
  for (std::string bad : {"red", "rgb(255, 0, 0)", " #fff", "#fff ", "#ff0000ff", "#ggg", "fff", "", "#"}) {
    EXPECT_FALSE(d::parse_hex(bad).has_value()) << bad;
  }
}

// Near misses and exact matches in the files a build writes, with decisions of every form.
TEST(DolnCheck, NearMissesAcrossFileKindsAndDecidedForms) {
  // Colours are compared as parsed values, so "#f00" equals "#FF0000". A decided value that
  // parse_hex rejects becomes colour_uncheckable, listed before any near miss, and is never
  // compared. Typefaces are skipped.
  struct Case {
    std::string name;
    std::vector<DesignValue> decided;
    std::string path;
    std::string content;
    std::string want;
  } cases[] = {
      {"css near miss", {colour("#FF0000")}, "style.css", "h1 { color: #fe0000; }",
       R"([{"detail":{"finding":"colour_near_miss","path":"style.css","found":"#fe0000","decided":"#FF0000","role":"brand"}}])"},
      {"css exact, six digits", {colour("#FF0000")}, "style.css", "h1 { color: #ff0000; }", "[]"},
      {"css exact, three digits", {colour("#FF0000")}, "style.css", "h1 { color: #f00; }", "[]"},
      {"html attribute near miss", {colour("#1a73e8")}, "index.html", R"(<div style="background:#1b74e9">x</div>)",
       R"([{"detail":{"finding":"colour_near_miss","path":"index.html","found":"#1b74e9","decided":"#1a73e8","role":"brand"}}])"},
      {"html character reference", {colour("#1a73e8")}, "index.html", "<p>&#123; &#1a73e9;</p>", "[]"},
      {"js string near miss", {colour("#00ff00", "accent")}, "app.js", "el.style.color = '#0f1';",
       R"([{"detail":{"finding":"colour_near_miss","path":"app.js","found":"#0f1","decided":"#00ff00","role":"accent"}}])"},
      {"js identifier", {colour("#00ff00")}, "app.js", "const x#0f1 = a_#0f1;", "[]"},
      {"rgb(), hsl() and names in files are not read", {colour("#FF0000")}, "style.css",
       "a { color: rgb(254, 0, 0); } b { color: hsl(0, 100%, 49%); } i { color: red; }", "[]"},
      {"far away", {colour("#FF0000")}, "style.css", "a { color: #0000ff; }", "[]"},
      {"decided name, rgb(), hsl(), spaced hex",
       {colour("red", "text"), colour("rgb(255, 0, 0)", "link"), colour("hsl(0, 100%, 50%)", "hover"),
        colour(" #ff0000", "border")},
       "style.css", "a { color: #fe0000; }",
       R"([{"detail":{"finding":"colour_uncheckable","value":"red","role":"text"}},)"
       R"j({"detail":{"finding":"colour_uncheckable","value":"rgb(255, 0, 0)","role":"link"}},)j"
       R"j({"detail":{"finding":"colour_uncheckable","value":"hsl(0, 100%, 50%)","role":"hover"}},)j"
       R"({"detail":{"finding":"colour_uncheckable","value":" #ff0000","role":"border"}}])"},
      {"typefaces are ignored", {{DesignValueKind::typeface, "body", "Inter"}}, "style.css",
       "body { font-family: Inter; color: #fe0000; }", "[]"},
      {"uncheckable first, then near misses", {colour("#ff0000ff", "old"), colour("#FF0000")}, "a.css", "#fe0000",
       R"([{"detail":{"finding":"colour_uncheckable","value":"#ff0000ff","role":"old"}},)"
       R"({"detail":{"finding":"colour_near_miss","path":"a.css","found":"#fe0000","decided":"#FF0000","role":"brand"}}])"},
  };
  // Each case wraps its decided values in one decision of a listing and passes a single scanned
  // file as a one-element span.
  for (const auto& c : cases) {
    truth::DecisionListResponse listing;
    truth::DecisionSummary decision;
    decision.design_values = c.decided;
    listing.decisions.push_back(decision);
    ScannedFile file{c.path, c.content};
    // A near miss keeps the found text as written in the file and the decided text as written in
    // the decision.
    EXPECT_EQ(dump(d::findings_from(listing, std::span(&file, 1))), c.want) << c.name;
  }
}

TEST(DolnCheck, TheLimitIsASquaredDistanceOf2067) {
  // The decided colour is black, so the squared distance is simply the sum of the found channels
  // squared.
  auto near = [](std::string found) {
    return d::check_colours(std::vector{colour("#000000")}, std::vector{d::FoundColour{"a.css", std::move(found)}})
        .near_misses.size();
  };
  EXPECT_EQ(near("#2b0d07"), 1u);  // 43^2 + 13^2 + 7^2 = 2067
  EXPECT_EQ(near("#28120c"), 0u);  // 40^2 + 18^2 + 12^2 = 2068
}

// "#fc0404" is 3²+4²+4²=41 from "#FF0000" and 4²+4²+4²=48 from "#F80808", so it is close to both.
TEST(DolnCheck, SeveralDecidedColoursAndRepeats) {
  std::vector<DesignValue> decided = {colour("#FF0000", "brand"), colour("#F80808", "accent")};
  // Near both decided colours: two near misses.
  auto both = d::check_colours(decided, std::vector{d::FoundColour{"a.css", "#fc0404"}});
  ASSERT_EQ(both.near_misses.size(), 2u);
  // Near misses follow the order of the decided list.
  EXPECT_EQ(both.near_misses[0].role, "brand");
  EXPECT_EQ(both.near_misses[1].role, "accent");
  // Equal to one of them: none at all, however near the other one is.
  EXPECT_TRUE(d::check_colours(decided, std::vector{d::FoundColour{"a.css", "#f80808"}}).near_misses.empty());
  // The same shade again in one file, also written short, adds nothing; another file counts anew.
  auto repeated = d::check_colours(std::vector{colour("#000000")},
                                   std::vector{d::FoundColour{"a.css", "#111111"}, d::FoundColour{"a.css", "#111"},
                                               d::FoundColour{"b.css", "#111"}});
  // "#111111" and "#111" parse to the same shade, so the second one in a.css adds nothing and the
  // first written form is the one reported.
  ASSERT_EQ(repeated.near_misses.size(), 2u);
  EXPECT_EQ(repeated.near_misses[0], (d::NearMiss{"a.css", "#111111", "#000000", "brand"}));
  EXPECT_EQ(repeated.near_misses[1], (d::NearMiss{"b.css", "#111", "#000000", "brand"}));
}

// Even one unreadable node replaces every finding, including the near miss "#fe0000" would give,
// with a single colour_not_checked finding that carries the count, and writes a line to stderr.
TEST(DolnFindings, UnreadableDecisionsStopTheCheck) {
  truth::DecisionListResponse listing;
  truth::DecisionSummary decision;
  decision.design_values = {colour("#FF0000")};
  listing.decisions.push_back(decision);
  // Only the number of unreadable entries reaches the output, so three default entries are enough.
  listing.unreadable.resize(3);
  ScannedFile file{"a.css", "#fe0000"};
  testing::CaptureStderr err;
  EXPECT_EQ(dump(d::findings_from(listing, std::span(&file, 1))),
            R"([{"detail":{"finding":"colour_not_checked","reason":{"why":"decisions_unreadable","count":3}}}])");
  EXPECT_EQ(err.text(), "[MURN DOLN] 3 decision node(s) could not be read; colours not checked\n");
}

// The test expects nothing to answer on port 1. The failed listing then gives one
// colour_not_checked finding with no count.
TEST(DolnFindings, AServiceThatIsDownGivesOneNotCheckedFinding) {
  ScannedFile file{"a.css", "#fe0000"};
  testing::CaptureStderr err;
  auto found = d::build_findings(DaemonTarget{static_cast<std::uint16_t>(1), std::string(64, 'a')}, "p1",
                                 std::span(&file, 1));
  EXPECT_EQ(dump(found), R"([{"detail":{"finding":"colour_not_checked","reason":{"why":"decisions_unreachable"}}}])");
  // rfind at position 0 checks only the prefix, because the error text after the colon varies.
  EXPECT_EQ(err.text().rfind("[MURN DOLN] decisions could not be read; colours not checked: Could not reach the "
                             "daemon to list decisions: ",
                             0),
            0u)
      << err.text();
}

// The stub answers only the path for active decisions, so the expected near miss shows the listing
// is requested with status=active.
TEST(DolnFindings, BuildFindingsListsActiveDecisionsOnly) {
  testing::HttpStub stub;
  stub.set("/projects/p1/truth/decisions?status=active",
           {200, R"({"decisions":[{"id":"d1","title":"t","decision":"d","status":"active","created_at":"c",)"
                 R"("rationale":"r","consequences":[],"tags":[],"author":"","supersedes":[],"schema_version":"v",)"
                 R"("design_values":[{"kind":"colour","role":"brand","value":"#1a73e8"}]}],"total":1})"});
  // The html file holds a near miss, while the css file matches exactly and adds nothing.
  ScannedFile files[] = {{"index.html", "<b style='color:#1a73e9'>"}, {"a.css", "#1a73e8"}};
  auto found = d::build_findings(DaemonTarget{static_cast<std::uint16_t>(stub.port()), "t"}, "p1", files);
  EXPECT_EQ(dump(found),
            R"([{"detail":{"finding":"colour_near_miss","path":"index.html","found":"#1a73e9","decided":"#1a73e8",)"
            R"("role":"brand"}}])");
  // The decisions are fetched once for all files, not once per file.
  ASSERT_EQ(stub.requests().size(), 1u);
}

}  // namespace
}  // namespace murn
