/*
 * Tests the bridge reader, which gathers app-level and project files into one JSON answer.
 * read_ledger parses usage-ledger.jsonl line by line, and read_rates keeps a rates file only when
 * its base is EUR with a USD rate. read_project reads a project's session threads and truth
 * decisions under .murn with size and link limits. json_files lists a folder through an injectable
 * entry reader, join matches requested projects to known folders, and read_bridge puts everything
 * together with the founder name. A bad piece is counted or replaced by a default rather than
 * failing the whole answer.
 */
#include "murn/bridge.h"

#include <gtest/gtest.h>

#include <functional>

#include "murn/founder.h"
#include "support/temp_dir.h"

namespace murn::bridge {
namespace {

using testing::TempDir;

// The smallest usable ledger line: the five required text keys plus one token count.
const char* good_line =
    R"({"time":"t","provider":"openai","model":"m","kind":"chat","cost_source":"table","input_tokens":3})";

// Unknown extra keys, an integer cost and a null cache count are kept. Refused lines are those
// with a missing key, a duplicate key, a fractional, negative or null token count, a cost as text,
// a non-object, trailing data after the object, or bytes that are not UTF-8.
TEST(BridgeLedger, CountsUnusableLinesAndKeepsTheRest) {
  TempDir app;
  struct Case {
    std::string line;
    bool usable;
  } cases[] = {
      {good_line, true},
      {R"({"time":"t","provider":"p","model":"m","kind":"k","cost_source":"s","extra":[1]})", true},
      {R"({"time":"t","provider":"p","model":"m","kind":"k","cost_source":"s","cost_usd":2})", true},
      {R"({"time":"t","provider":"p","model":"m","kind":"k"})", false},                         // no cost_source
      {R"({"time":"t","time":"u","provider":"p","model":"m","kind":"k","cost_source":"s"})", false},  // twice
      {R"({"time":"t","provider":"p","model":"m","kind":"k","cost_source":"s","input_tokens":2.5})", false},
      {R"({"time":"t","provider":"p","model":"m","kind":"k","cost_source":"s","input_tokens":-1})", false},
      {R"({"time":"t","provider":"p","model":"m","kind":"k","cost_source":"s","input_tokens":null})", false},
      {R"({"time":"t","provider":"p","model":"m","kind":"k","cost_source":"s","cost_usd":"2"})", false},
      {R"({"time":"t","provider":"p","model":"m","kind":"k","cost_source":"s","cache_hit_tokens":null})", true},
      {R"([1,2])", false},
      {std::string(good_line) + " {}", false},
      {"\xff\xfe", false},
  };
  std::string file;
  size_t usable = 0, unusable = 0;
  for (const auto& c : cases) {
    file += c.line + "\n";
    (c.usable ? usable : unusable)++;
  }
  file += "   \t \r\n\n";           // blank lines are skipped, not counted
  file += std::string(good_line);  // a last line without a line break counts
  app.write("usage-ledger.jsonl", file);
  auto read = read_ledger(app.path());
  auto lines = ordered_json::parse(read.lines_json);
  // The extra one is the last line, which has no line break.
  EXPECT_EQ(lines.size(), usable + 1);
  EXPECT_EQ(read.lines, usable + 1);
  EXPECT_EQ(read.unreadable, unusable);
  const auto& first = lines[0];
  // Missing optional fields are written out: ids and cost as null, output tokens as 0, cache and
  // thinking counts as null.
  EXPECT_EQ(first.dump(),
            R"({"time":"t","provider":"openai","model":"m","kind":"chat","project_id":null,"thread_id":null,)"
            R"("input_tokens":3,"output_tokens":0,"cost_usd":null,"cost_source":"table","cache_hit_tokens":null,)"
            R"("cache_miss_tokens":null,"thinking_tokens":null})");
  // An integer cost is held as a number with a fraction and written as 2.0.
  EXPECT_EQ(lines[2]["cost_usd"].dump(), "2.0");
}

// The base must be exactly "EUR", matched case by case, and USD must be a number. Other currencies
// are kept with sorted keys, and fetched_at defaults to empty text. A missing file gives null.
TEST(BridgeRates, AcceptsOnlyEuroWithDollar) {
  TempDir app;
  auto rates = [&](const std::string& body) {
    app.write("rates.json", body);
    return read_rates(app.path());
  };
  auto ok = rates(R"({"date":"d","base":"EUR","rates":{"USD":1.1,"CHF":0.9}})");
  EXPECT_EQ(ok.dump(), R"({"date":"d","base":"EUR","rates":{"CHF":0.9,"USD":1.1},"fetched_at":""})");
  EXPECT_TRUE(rates(R"({"date":"d","base":"eur","rates":{"USD":1.1}})").is_null());
  EXPECT_TRUE(rates(R"({"date":"d","base":"EUR","rates":{"CHF":1}})").is_null());
  EXPECT_TRUE(rates(R"({"date":"d","base":"EUR","rates":{"USD":"1.1"}})").is_null());
  fs::remove(app / "rates.json");
  EXPECT_TRUE(read_rates(app.path()).is_null());
}

// Only names ending in lowercase ".json" with a stem count as sessions, so upper.JSON and ".json"
// are skipped without being counted. A non-object message and blank or mistyped fields fall back
// to defaults. A cycle with an empty error text shows a null error.
TEST(BridgeProject, ThreadsDecisionsAndDefaults) {
  TempDir project;
  project.write(".murn/sessions/b.json", R"({"id":"b","title":"T","messages":[
      {"role":"user","content":"hi","sent_at":" ","is_error":"true"}, 5],
      "cycles":[{"blueprint":null,"result":{},"error":""},
                {"blueprint":{"steps":[{"files_to_create":["  "]},{"files_to_modify":["a.html"]}]},
                 "result":{"findings":[{"k":1}]},"timestamp":"t1"}]})");
  project.write(".murn/sessions/B.json", R"({"id":"B"})");
  project.write(".murn/sessions/spaces.json", R"({"id":"   "})");
  project.write(".murn/sessions/number.json", R"({"id":7})");
  project.write(".murn/sessions/upper.JSON", R"({"id":"x"})");
  project.write(".murn/sessions/.json", R"({"id":"x"})");
  fs::create_directories(project / ".murn/sessions/folder.json");
  project.write(".murn/truth/decisions/d1.json", R"({"id":"d1","status":" ","title":"Use blue"})");
  auto p = read_project({"id1", "Shown name", project.path()});
  ASSERT_EQ(p["threads"].size(), 2u);
  EXPECT_EQ(p["threads"][0]["id"], "B");  // byte order: upper case first
  const auto& t = p["threads"][1];
  EXPECT_EQ(t["messages"][0].dump(), R"({"role":"user","content":"hi","sent_at":null,"is_error":false})");
  EXPECT_EQ(t["messages"][1].dump(), R"({"role":"","content":"","sent_at":null,"is_error":false})");
  EXPECT_EQ(t["cycles"][0].dump(),
            R"({"has_plan":false,"plan_changes_files":false,"timestamp":null,"completed_at":null,"built":true,)"
            R"("error":null,"findings":[]})");
  EXPECT_TRUE(t["cycles"][1]["plan_changes_files"].get<bool>());
  EXPECT_EQ(t["cycles"][1]["findings"].dump(), R"([{"k":1}])");
  EXPECT_EQ(p["unreadable"], 3);  // spaces, number, folder.json
  EXPECT_EQ(p["decisions"][0].dump(),
            R"({"id":"d1","title":"Use blue","status":"proposed","created_at":"","author":""})");
  EXPECT_EQ(p["name"], "Shown name");
}

// A file of exactly max_json_bytes is read, and one byte more is refused. A symlink to a file
// outside the project is refused, and both refusals are counted as unreadable.
TEST(BridgeProject, SizeLimitAndLinksOut) {
  TempDir project, outside;
  std::string exact = R"({"id":"a"})";
  exact += std::string(max_json_bytes - exact.size(), ' ');
  project.write(".murn/sessions/a.json", exact);
  project.write(".murn/sessions/b.json", exact + " ");
  fs::create_symlink(outside.write("secret.json", R"({"id":"leak","title":"outside"})"),
                     project / ".murn/sessions/c.json");
  auto p = read_project({"id", "n", project.path()});
  ASSERT_EQ(p["threads"].size(), 1u);
  EXPECT_EQ(p["threads"][0]["id"], "a");
  EXPECT_EQ(p["unreadable"], 2);
}

// The injected reader fails on chosen read numbers. A failed read is skipped and the listing goes
// on, so seven failures in a row still give every .json file. When every read fails the listing
// must still end, with no files, and the 1000-read guard reports it if it does not.
TEST(BridgeProject, AnEntryThatCannotBeReadIsSkippedAndTheListingGoesOn) {
  TempDir project;
  const fs::path sessions = project / ".murn/sessions";
  for (std::string name : {"a.json", "b.json", "notes.txt", "c.json"}) project.write(".murn/sessions/" + name, "{}");
  const std::vector<fs::path> all = {sessions / "a.json", sessions / "b.json", sessions / "c.json"};
  struct Case {
    const char* what;
    std::function<bool(int)> fails;  // whether read number n (from 0) fails
    std::vector<fs::path> want;
  };
  const Case cases[] = {
      {"none fails", [](int) { return false; }, all},
      {"the first read", [](int n) { return n == 0; }, all},
      {"two reads apart", [](int n) { return n == 1 || n == 3; }, all},
      {"seven in a row", [](int n) { return n >= 2 && n < 9; }, all},
      {"every read", [](int) { return true; }, {}},
  };
  for (const auto& c : cases) {
    int reads = 0;
    auto next = [&](DIR* dir) {
      if (reads > 1000) ADD_FAILURE() << c.what << ": the listing did not end";
      return c.fails(reads++) ? FolderEntry{FolderEntry::Kind::unreadable, {}} : read_folder_entry(dir);
    };
    EXPECT_EQ(json_files(sessions, next), c.want) << c.what;
  }
  EXPECT_EQ(json_files(project / "missing"), std::vector<fs::path>{});
}

// Folders are looked up by id and the first one listed decides. For "b" that is a relative path,
// so b is dropped even though an absolute one follows. A requested id with no folder is dropped,
// and a repeated request yields a second entry.
TEST(BridgeJoin, FirstListedIdDecides) {
  std::vector<BridgeProjectRequest> req = {{"a", "A"}, {"b", "B"}, {"a", "A again"}, {"gone", "G"}};
  auto inputs = join(req, {{"b", "relative"}, {"b", "/abs/b"}, {"a", "/abs/a"}});
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].folder, "/abs/a");
  EXPECT_EQ(inputs[1].name, "A again");
}

// With no usable files every field still appears with its empty default, and text that is not JSON
// in founder.json gives an empty name.
TEST(BridgeRead, WholeAnswerWithoutFiles) {
  TempDir app;
  app.write("founder.json", "not json");
  auto data = read_bridge({}, app.path());
  EXPECT_EQ(data, R"({"founder_name":"","projects":[],"ledger":[],"ledger_unreadable":0,"rates":null})");
  app.write("founder.json", R"({"name":"Ada","email":"a@b.c"})");
  EXPECT_EQ(json::parse(read_bridge({}, app.path()))["founder_name"], "Ada");
  // The founder record's own rules decide: a record it refuses gives no name.
  for (const char* refused : {R"({"name":"Ann","asked":"yes"})", R"({"name":"Ann","email":3})",
                              R"({"name":"Ann","name":"Bo"})", R"(["Ann"])"}) {
    app.write("founder.json", refused);
    EXPECT_EQ(json::parse(read_bridge({}, app.path()))["founder_name"], "") << refused;
    EXPECT_EQ(founder::load_from(app.path() / "founder.json").name, "") << refused;
  }
}

// Decoding needs an array of objects whose id and name are both text; extra keys are allowed.
TEST(BridgeRequests, DecodeNeedsTextIdAndName) {
  EXPECT_TRUE(decode_requests(json::parse(R"([{"id":"a","name":"b","x":1}])")));
  EXPECT_FALSE(decode_requests(json::parse(R"([{"id":"a"}])")));
  EXPECT_FALSE(decode_requests(json::parse(R"([{"id":1,"name":"b"}])")));
  EXPECT_FALSE(decode_requests(json::parse(R"({"id":"a","name":"b"})")));
}

}  // namespace
}  // namespace murn::bridge
