/*
 * Checks how a decision or note file becomes a commit of its own in the project's git history.
 * That covers the message and trailer text, the title, token and path helpers, saving new and
 * status-changed files, refusing when the history can't take a save, reading a save back and
 * taking it back out. Each fixture test builds a real repository under a temporary folder, with
 * GitSandbox supplying the git identity and CaptureStderr collecting the log lines. Refusals are
 * checked to leave HEAD, the index bytes and the commit count as they were. detail::before_verify
 * lets a test act between a commit and its read-back.
 */
#include "murn/truth_history.h"

#include <gtest/gtest.h>

#include <fstream>

#include "murn/files.h"
#include "murn/founder.h"
#include "support/capture_stderr.h"
#include "support/git_sandbox.h"
#include "support/temp_dir.h"

namespace murn::truth_history {
namespace {

using murn::testing::CaptureStderr;
using murn::testing::TempDir;

using murn::testing::git;
using murn::testing::trimmed;

// The decision file's path relative to the project, in the form locate accepts.
const std::string kRel = ".murn/truth/decisions/footer.json";
const std::string kRecord = R"({"id":"footer","title":"The footer is dark","status":"active","tags":[]})";

// An active draft with a confirmation, which is saved as a decision. Without the confirmation, or
// with another status, the refusal table expects "other".
truth::DecisionDraft confirmed_draft() {
  truth::DecisionDraft d;
  d.title = "The footer is dark";
  d.status = "active";
  d.confirmation = truth::DecisionConfirmation{"yes", "2026-03-01T10:00:00Z", "th", "reply", "shown"};
  return d;
}

class TruthHistory : public ::testing::Test {
 public:
  void SetUp() override {
    // The project is a subfolder so the base can also hold the files and histories that some cases
    // move outside it.
    base = dir.path();
    project = base / "site";
  }
  // Clears the read-back hook so a test that sets it cannot affect the next one.
  void TearDown() override { detail::before_verify = nullptr; }
  void set_identity(bool on) { sandbox.set_identity(on); }
  // A history made by real git, its first commit holding index.html.
  void git_init(const fs::path& at) {
    fs::create_directories(at);
    git(at, "init -q -b main");
    std::ofstream(at / "index.html") << "<p>hi</p>";
    git(at, "add -A");
    git(at, "commit -q -m start");
  }
  // Written in binary with truncation, so the file holds exactly these bytes, which the saved
  // commit is later compared against.
  fs::path write_record(std::string_view bytes = kRecord, const std::string& rel = kRel) {
    fs::path p = project / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
  std::string head() { return trimmed(git(project, "rev-parse HEAD")); }
  // Raw bytes of the index, or a marker when there is none, so a refusal can be shown to leave the
  // index unchanged byte for byte.
  std::string index_bytes() {
    auto bytes = read_file(project / ".git" / "index");
    return bytes ? *bytes : std::string("(none)");
  }
  // git log with %B adds a newline after the message, which is why the expected bodies end in two.
  std::string body(const std::string& what = "HEAD") { return git(project, "log -1 --format=%B " + what); }
  HistorySave save_decision() { return save_created((project / kRel).string(), confirmed_draft(), std::nullopt); }

  murn::testing::GitSandbox sandbox;
  TempDir dir;
  fs::path base;  // the folder the project lies in
  fs::path project;
};

// Title whitespace, line breaks included, collapses to single spaces, and the time is trimmed. A
// token with a space, or a time that can't be read, drops its trailer, and the text then says "an
// unknown time". A note names the build only for the 40-character value; the short value gets the
// general sentence and no trailer. For changes, archived reads as removed or withdrawn, and an
// unknown status becomes "changed" in both the text and the trailer.
TEST(TruthHistoryText, MessagesCarryTheirTrailersExactly) {
  struct Case {
    MessageFor what;
    std::string want;
  } cases[] = {
      {{MessageFor::Decision{"footer", "The footer\n is  dark ", " 2026-03-01T10:00:00Z "}},
       "Your decision: The footer is dark\n\nYou confirmed this decision with your yes at 2026-03-01T10:00:00Z. MURN "
       "saved it here on its own.\n\nMURN-Decision: footer\nMURN-Confirmed-At: 2026-03-01T10:00:00Z\n"},
      {{MessageFor::Decision{"a b", "", "yesterday at noon"}},
       "Your decision: \n\nYou confirmed this decision with your yes at an unknown time. MURN saved it here on its "
       "own.\n\n"},
      {{MessageFor::Note{std::string(40, 'a'), "note-1", "Blue links"}},
       "MURN's note, not your decision: Blue links\n\nMURN noted this choice from the build saved just before this. "
       "It is MURN's note, not your decision, and it is saved here on its own.\n\nMURN-Note: note-1\nMURN-Build: " +
           std::string(40, 'a') + "\n"},
      {{MessageFor::Note{std::string("abcdef"), "note-1", "Blue links"}},
       "MURN's note, not your decision: Blue links\n\nMURN noted this choice from a build. It is MURN's note, not "
       "your decision, and it is saved here on its own.\n\nMURN-Note: note-1\n"},
      {{MessageFor::Note{std::nullopt, "note-1", "t"}},
       "MURN's note, not your decision: t\n\nMURN noted this choice from a build. It is MURN's note, not your "
       "decision, and it is saved here on its own.\n\nMURN-Note: note-1\n"},
      {{MessageFor::Change{true, "note-1", "Blue links", "archived"}},
       "MURN's note removed: Blue links\n\nIts status is now archived. MURN saved this change here on its own.\n\n"
       "MURN-Note-Change: note-1\nMURN-Status: archived\n"},
      {{MessageFor::Change{false, "footer", "Footer", "archived"}},
       "Decision withdrawn: Footer\n\nIts status is now archived. MURN saved this change here on its own.\n\n"
       "MURN-Decision-Change: footer\nMURN-Status: archived\n"},
      {{MessageFor::Change{false, "footer", "Footer", "no way"}},
       "Decision changed: Footer\n\nIts status is now changed. MURN saved this change here on its own.\n\n"
       "MURN-Decision-Change: footer\nMURN-Status: changed\n"},
      {{MessageFor::Change{true, "n", "T", "superseded"}},
       "MURN's note changed: T\n\nIts status is now superseded. MURN saved this change here on its own.\n\n"
       "MURN-Note-Change: n\nMURN-Status: superseded\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.what), c.want);
}

TEST(TruthHistoryText, TitlesTokensAndPlaces) {
  std::string hundred(100, 'x');
  EXPECT_EQ(one_line(hundred), hundred);
  // 96 a's, three spaces and 51 b's make 150 characters. Cut to 97, the text ends in a space,
  // which is dropped before "..." is added, leaving 99 characters. 150 c's give 97 plus "...",
  // exactly 100.
  EXPECT_EQ(one_line(std::string(96, 'a') + "   " + std::string(51, 'b')), std::string(96, 'a') + "...");
  EXPECT_EQ(one_line(std::string(150, 'c')), std::string(97, 'c') + "...");
  // Unicode spaces collapse to one space, and leading, trailing and line-ending ones are removed.
  EXPECT_EQ(one_line("\xe2\x80\x83 two\u00a0words\r\n"), "two words");

  // Tokens are trimmed and may hold letters, digits and - _ . : +. An empty, spaced, non-ASCII,
  // slashed or multi-line value gives nothing.
  EXPECT_EQ(token("  a-b_c.d:e+f \n"), "a-b_c.d:e+f");
  for (std::string bad : {"", "  ", "a b", "caf\xc3\xa9", "a/b", "a\nb"}) EXPECT_FALSE(token(bad).has_value()) << bad;

  // The path is split at .murn/truth/decisions into the project folder and the relative path, and
  // a project at the root gives "/".
  auto at = locate("/home/ann/site/.murn/truth/decisions/footer.json");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->project, "/home/ann/site");
  EXPECT_EQ(at->relative, ".murn/truth/decisions/footer.json");
  EXPECT_EQ(locate("/.murn/truth/decisions/x.json")->project, "/");
  // Refused: an empty name, another extension, the folder name in another case, the folder without
  // its dot, a relative path, a trailing slash and a bare file name.
  for (std::string bad : {"/s/.murn/truth/decisions/.json", "/s/.murn/truth/decisions/x.txt",
                          "/s/.murn/truth/Decisions/x.json", "/s/murn/truth/decisions/x.json",
                          ".murn/truth/decisions/x.json", "/s/.murn/truth/decisions/x.json/", "x.json"}) {
    EXPECT_FALSE(locate(bad).has_value()) << bad;
  }
}

// Titles as another program or a hostile answer may leave them in a decision file.
const std::pair<std::string, std::string> kHostileTitles[] = {
    {std::string("a\0b", 3), "ab"},
    {"Links\rMURN-Page-Check: opened", "Links MURN-Page-Check: opened"},
    {"one\nMURN-Decision: forged", "one MURN-Decision: forged"},
    {"\x1b[31mred\x1b[0m", "[31mred[0m"},
    {"del\x7f" "ete", "delete"},
    {"c1\xc2\x85next\xc2\x9bline", "c1 nextline"},
    {"evil\xe2\x80\xae" "gnp.exe", "evilgnp.exe"},
    {"\xe2\x81\xa6isolated\xe2\x81\xa9 \xe2\x80\x8emarks\xe2\x80\x8f", "isolated marks"},
    {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "zerowidth"},
    {"filler \xe3\x85\xa4 and tag\xf3\xa0\x81\x81", "filler and tag"},
};

TEST(TruthHistoryText, TitleLinesHoldNoControlCharacters) {
  for (const auto& [title, line] : kHostileTitles) EXPECT_EQ(one_line(title), line) << line;
}

// Each title is saved as a note in its own file. The record holds no id, so the id in the trailer
// comes from the file name, and the message line is the cleaned title.
TEST_F(TruthHistory, HostileTitlesAreSavedWholeWithoutControlCharacters) {
  git_init(project);
  int n = 0;
  for (const auto& [title, line] : kHostileTitles) {
    std::string rel = ".murn/truth/decisions/note-" + std::to_string(++n) + ".json";
    write_record(R"({"n":)" + std::to_string(n) + "}", rel);
    truth::DecisionDraft note;
    note.title = title;
    note.status = "noted";
    std::string before = head();
    HistorySave save = save_created((project / rel).string(), note, std::nullopt);
    ASSERT_TRUE(save.saved) << line << ": " << to_json(save).dump();
    // Each save adds exactly one commit on top of the head that came before it.
    EXPECT_EQ(trimmed(git(project, "rev-parse HEAD~1")), before) << line;
    EXPECT_EQ(body(), "MURN's note, not your decision: " + line +
                          "\n\nMURN noted this choice from a build. It is MURN's note, not your decision, and it is "
                          "saved here on its own.\n\nMURN-Note: note-" + std::to_string(n) + "\n\n")
        << line;
  }
}

// take_back moves the branch back to the save's parent and restores the file's index entry. It
// returns false when the branch is no longer on that save or the id is not a commit.
TEST_F(TruthHistory, ASaveThatDidNotReadBackIsTakenBackOut) {
  git_init(project);
  write_record();
  std::string start = head();
  HistorySave save = save_decision();
  ASSERT_TRUE(save.saved);
  // A new file: the branch goes back, and the index no longer holds it.
  EXPECT_TRUE(take_back(project, *save.commit, kRel));
  EXPECT_EQ(head(), start);
  // Only the untracked folder remains, so the file is out of the index but still on disk.
  EXPECT_EQ(trimmed(git(project, "status --porcelain")), "?? .murn/");

  // A changed file: the index holds the committed version again.
  save = save_decision();
  ASSERT_TRUE(save.saved);
  std::string saved = head();
  write_record(R"({"id":"footer","title":"The footer is dark","status":"archived","tags":[]})");
  truth::DecisionPromoteResponse response{"footer", (project / kRel).string(), "active", "archived", {}, 1, {}};
  auto changed = save_changed(response);
  ASSERT_TRUE(changed && changed->saved);
  EXPECT_TRUE(take_back(project, *changed->commit, kRel));
  EXPECT_EQ(head(), saved);
  // The working file still holds the archived record, now shown as modified against the restored
  // index.
  EXPECT_EQ(trimmed(git(project, "status --porcelain")), " M " + kRel);

  // A branch another program moved on is left as it is.
  git(project, "commit -q --allow-empty -m other");
  std::string other = head();
  EXPECT_FALSE(take_back(project, saved, kRel));
  // An id that is not a commit is refused too, and neither call moves the branch.
  EXPECT_FALSE(take_back(project, "zz", kRel));
  EXPECT_EQ(head(), other);
}

TEST_F(TruthHistory, SavesADecisionWithItsTrailersAndReadsItBack) {
  git_init(project);
  write_record();
  std::string before = head();
  CaptureStderr err;
  HistorySave save = save_decision();
  ASSERT_TRUE(save.saved) << to_json(save).dump();
  // The save names the new head as its commit and carries no refusal code.
  EXPECT_EQ(save.commit, head());
  EXPECT_FALSE(save.code.has_value());
  EXPECT_EQ(body(),
            "Your decision: The footer is dark\n\nYou confirmed this decision with your yes at 2026-03-01T10:00:00Z. "
            "MURN saved it here on its own.\n\nMURN-Decision: footer\nMURN-Confirmed-At: 2026-03-01T10:00:00Z\n\n");
  EXPECT_EQ(trimmed(git(project, "rev-parse HEAD~1")), before);
  // The commit changes only the decision file and sits directly on the previous head.
  EXPECT_EQ(trimmed(git(project, "diff --name-only HEAD~1 HEAD")), kRel);
  EXPECT_EQ(trimmed(git(project, "status --porcelain")), "");  // the founder's index is up to date
  EXPECT_NE(err.text().find("[MURN History] " + kRel + " saved on its own as " + *save.commit + "\n"),
            std::string::npos)
      << err.text();

  // The same bytes again: nothing new.
  HistorySave again = save_decision();
  // The same bytes again are reported as already saved, with no commit, no reason and no new
  // commit in the history.
  EXPECT_EQ(to_json(again).dump(), R"({"saved":false,"commit":null,"code":"already_saved","reason":null})");
  EXPECT_EQ(head(), *save.commit);
}

TEST_F(TruthHistory, TheFirstSaveStartsTheHistory) {
  write_record();
  HistorySave save = save_decision();
  ASSERT_TRUE(save.saved) << to_json(save).dump();
  // With no repository, the first save creates one with an initial commit and puts the decision on
  // top; log lists the newest first.
  EXPECT_EQ(trimmed(git(project, "log --format=%s")),
            "Your decision: The footer is dark\nchore: initialize project (MURN)");
  EXPECT_EQ(trimmed(git(project, "rev-list --count HEAD")), "2");
}

// Every refusal leaves HEAD and the founder's index as they were, and commits nothing.
TEST_F(TruthHistory, RefusalsLeaveTheHistoryAlone) {
  struct Case {
    std::string code;
    std::function<void(TruthHistory&)> arrange;
    // Most cases save the default decision; the last ones replace this to vary the draft, the path
    // or the build.
    std::function<HistorySave(TruthHistory&)> save = [](TruthHistory& t) { return t.save_decision(); };
  } cases[] = {
      {"busy", [](TruthHistory& t) { std::ofstream(t.project / ".git" / "index.lock") << ""; }},
      {"busy", [](TruthHistory& t) { std::ofstream(t.project / ".git" / "refs" / "heads" / "main.lock") << ""; }},
      {"linked",
       [](TruthHistory& t) {
         // The .murn folder becomes a link to a folder outside the project.
         fs::rename(t.project / ".murn", t.base / "elsewhere");
         fs::create_directory_symlink(t.base / "elsewhere", t.project / ".murn");
       }},
      {"linked",
       [](TruthHistory& t) {
         // Here the decision file itself becomes a link.
         fs::rename(t.project / kRel, t.base / "real.json");
         fs::create_symlink(t.base / "real.json", t.project / kRel);
       }},
      {"ignored", [](TruthHistory& t) { std::ofstream(t.project / ".gitignore") << ".murn/truth/decisions/\n"; }},
      {"detached", [](TruthHistory& t) { git(t.project, "checkout -q --detach"); }},
      {"mid_change", [](TruthHistory& t) { std::ofstream(t.project / ".git" / "MERGE_HEAD") << t.head() << "\n"; }},
      {"no_name",
       [](TruthHistory& t) {
         // The sandbox identity is switched off and the repository's own name removed, so the save
         // finds no author name.
         t.set_identity(false);
         git(t.project, "config --unset user.name");
       }},
      {"nested",
       [](TruthHistory& t) {
         // The project loses its own history and the folder above becomes a repository, so the
         // file lies in a history rooted outside the project.
         fs::rename(t.project / ".git", t.base / "saved.git");
         t.git_init(t.base);
       }},
      {"not_ordinary",
       [](TruthHistory& t) {
         // The file is committed with the executable bit set and then edited, so the history holds
         // it with a mode other than a plain file.
         git(t.project, "add .murn");
         git(t.project, "update-index --chmod=+x " + kRel);
         git(t.project, "commit -q -m exe");
         std::ofstream(t.project / kRel, std::ios::trunc) << "{\"changed\":true}";
       }},
      {"not_exact",
       [](TruthHistory& t) {
         // The head holds a folder where the decision file now is.
         fs::path file = t.project / kRel;
         fs::remove(file);
         fs::create_directories(file);
         std::ofstream(file / "inner") << "x";
         git(t.project, "add .murn");
         git(t.project, "commit -q -m folder");
         // The folder is replaced by the record again, so the working file no longer matches the
         // kind of entry the head holds.
         fs::remove_all(file);
         std::ofstream(file) << kRecord;
       }},
      {"other", [](TruthHistory& t) { fs::remove(t.project / kRel); }},
      {"other",
       [](TruthHistory& t) {
         // A folder where the file should be is refused as "other", like a missing file.
         fs::remove(t.project / kRel);
         fs::create_directory(t.project / kRel);
       }},
      {"other", [](TruthHistory&) {},
       [](TruthHistory& t) {
         auto draft = confirmed_draft();
         draft.confirmation.reset();
         return save_created((t.project / kRel).string(), draft, std::nullopt);
       }},
      {"other", [](TruthHistory&) {},
       [](TruthHistory& t) {
         auto draft = confirmed_draft();
         draft.status = "proposed";
         return save_created((t.project / kRel).string(), draft, std::nullopt);
       }},
      {"no_folder", [](TruthHistory&) {},
       [](TruthHistory& t) { return save_created((t.project / "x.json").string(), confirmed_draft(), {}); }},
      {"build_moved", [](TruthHistory&) {},
       [](TruthHistory& t) {
         auto draft = confirmed_draft();
         draft.status = "noted";
         draft.confirmation.reset();
         return save_created((t.project / kRel).string(), draft, t.head());  // "start" is no build
       }},
      {"build_moved", [](TruthHistory&) {},
       [](TruthHistory& t) {
         // A six-character build value is refused in the same way.
         auto draft = confirmed_draft();
         draft.status = "noted";
         return save_created((t.project / kRel).string(), draft, std::string("abcdef"));
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    // Each case gets its own base folder and a fresh repository. The identity is turned back on
    // because the no_name case turns it off.
    base = dir / ("case-" + std::to_string(n++));
    project = base / "site";
    set_identity(true);
    git_init(project);
    write_record();
    c.arrange(*this);
    // The commit count covers every ref, so a commit made on any branch would also show.
    std::string before_head = head(), before_index = index_bytes(), before_count = git(project, "rev-list --all --count");
    CaptureStderr err;
    HistorySave save = c.save(*this);
    EXPECT_FALSE(save.saved) << c.code;
    EXPECT_EQ(save.code, c.code) << to_json(save).dump();
    // The reason must be the one not_saved gives for the code, and it must not be empty.
    EXPECT_EQ(save.reason, not_saved(c.code).reason) << c.code;
    EXPECT_FALSE(save.reason->empty()) << c.code;
    EXPECT_FALSE(save.commit.has_value()) << c.code;
    EXPECT_EQ(head(), before_head) << c.code;
    EXPECT_EQ(index_bytes(), before_index) << c.code;
    EXPECT_EQ(git(project, "rev-list --all --count"), before_count) << c.code;
  }
}

TEST_F(TruthHistory, NoNameWithoutAHistoryStartsNothing) {
  set_identity(false);
  write_record();
  EXPECT_EQ(save_decision().code, "no_name");
  // The name is checked before a history is started, so no .git folder is left behind.
  EXPECT_FALSE(fs::exists(project / ".git"));
}

TEST_F(TruthHistory, NotesAreBoundToTheBuildSavedJustBefore) {
  git_init(project);
  // Each note writes new random content, so a repeated save is never taken as already saved.
  auto note = [&](std::optional<std::string> build) {
    truth::DecisionDraft d;
    d.title = "Blue links";
    d.status = "noted";
    write_record(R"({"id":"note-1","status":"noted","n":)" + std::to_string(std::rand()) + "}",
                 ".murn/truth/decisions/note-1.json");
    return save_created((project / ".murn/truth/decisions/note-1.json").string(), d, build);
  };
  std::ofstream(project / "index.html") << "<p>built</p>";
  git(project, "commit -q -am 'executor: build the page'");
  std::string build = head();

  // The build is the head.
  HistorySave first = note(build);
  ASSERT_TRUE(first.saved) << to_json(first).dump();
  EXPECT_EQ(body(), "MURN's note, not your decision: Blue links\n\nMURN noted this choice from the build saved just "
                    "before this. It is MURN's note, not your decision, and it is saved here on its own.\n\n"
                    "MURN-Note: note-1\nMURN-Build: " + build + "\n\n");
  // Now the note sits on the build: the build is no longer the last save.
  EXPECT_EQ(note(build).code, "build_moved");

  // A receipt commit that only added one receipt file is allowed on top of the build.
  std::ofstream(project / "index.html") << "<p>built again</p>";
  git(project, "commit -q -am 'executor: build again'");
  build = head();
  fs::create_directories(project / ".murn/receipts");
  std::ofstream(project / ".murn/receipts/r1.json") << "{}";
  // -f adds the receipt even if ignore rules would leave it out.
  git(project, "add -f .murn/receipts/r1.json");
  git(project, "commit -q -m 'receipt: r1'");
  EXPECT_TRUE(note(build).saved);

  // Anything else on top moves the build.
  std::ofstream(project / "index.html") << "<p>edited</p>";
  git(project, "commit -q -am 'executor: build three'");
  build = head();
  std::ofstream(project / "other.txt") << "x";
  git(project, "add other.txt");
  // A receipt-named commit that also adds another file still counts as moving the build.
  git(project, "commit -q -m 'receipt: r2'");
  EXPECT_EQ(note(build).code, "build_moved");

  // Without a build the note is saved and names none.
  HistorySave plain = note(std::nullopt);
  ASSERT_TRUE(plain.saved);
  // Without a build, the message has no build trailer and uses the general sentence.
  EXPECT_EQ(body().find("MURN-Build"), std::string::npos);
  EXPECT_NE(body().find("MURN noted this choice from a build."), std::string::npos);
}

TEST_F(TruthHistory, StatusChangesAreCommittedOnlyWhenOnlyTheStatusChanged) {
  git_init(project);
  write_record(R"({"id":"footer","title":"The footer is dark","status":"active","tags":["a"]})");
  ASSERT_TRUE(save_decision().saved);
  truth::DecisionPromoteResponse response{"footer", (project / kRel).string(), "active", "archived", {}, 1, {}};

  // Key order and spacing do not count; the status alone changed.
  write_record(R"({"tags": ["a"], "status": "archived", "title": "The footer is dark", "id": "footer"})");
  // Keys are reordered and spaced differently and only the status differs, so the change is
  // committed.
  auto changed = save_changed(response);
  ASSERT_TRUE(changed && changed->saved) << (changed ? to_json(*changed).dump() : "none");
  EXPECT_EQ(body(), "Decision withdrawn: The footer is dark\n\nIts status is now archived. MURN saved this change "
                    "here on its own.\n\nMURN-Decision-Change: footer\nMURN-Status: archived\n\n");
  // Unchanged since: already saved.
  EXPECT_EQ(save_changed(response)->code, "already_saved");

  // Another key changed too: edited, nothing committed.
  std::string before = head();
  write_record(R"({"id":"footer","title":"The footer is light","status":"superseded","tags":["a"]})");
  // The title changed as well, so the save is refused as edited; a file that is not JSON counts as
  // edited too, and the head stays where it was.
  EXPECT_EQ(save_changed(response)->code, "edited");
  write_record("not json");
  EXPECT_EQ(save_changed(response)->code, "edited");
  EXPECT_EQ(head(), before);

  // Never committed, or not a decision file: no history at all.
  truth::DecisionPromoteResponse fresh = response;
  fresh.path = (project / ".murn/truth/decisions/never.json").string();
  write_record("{}", ".murn/truth/decisions/never.json");
  // A decision file that was never committed gives no result at all, and so does a path outside
  // the decisions folder.
  EXPECT_FALSE(save_changed(fresh).has_value());
  fresh.path = (project / "notes/never.json").string();
  EXPECT_FALSE(save_changed(fresh).has_value());
  EXPECT_EQ(head(), before);
}

TEST_F(TruthHistory, AStatusChangeInsideAnotherHistoryIsNotCommitted) {
  git_init(dir.path());
  write_record();
  git(dir.path(), "add -A");
  git(dir.path(), "commit -q -m outer");
  truth::DecisionPromoteResponse response{"footer", (project / kRel).string(), "active", "archived", {}, 1, {}};
  // The project has no .git of its own and the file is committed in the repository above, so the
  // status change gives no result.
  EXPECT_FALSE(save_changed(response).has_value());
}

TEST_F(TruthHistory, ASaveThatDoesNotReadBackNamesItsCommit) {
  git_init(project);
  write_record();
  // Another program moves the branch between the commit and its read-back.
  detail::before_verify = [this] { git(project, "commit -q --allow-empty -m other"); };
  CaptureStderr err;
  HistorySave save = save_decision();
  EXPECT_FALSE(save.saved);
  EXPECT_EQ(save.code, "unconfirmed");
  EXPECT_EQ(save.reason, "what your history held afterwards wasn't exactly this file");
  ASSERT_TRUE(save.commit.has_value());
  // The reported commit is the save itself, now one below the commit the hook added.
  EXPECT_EQ(*save.commit, trimmed(git(project, "rev-parse HEAD~1")));
  EXPECT_NE(err.text().find("[MURN History] the save of " + kRel +
                            " did not read back as expected: the history is not on this save\n"),
            std::string::npos)
      << err.text();
}

TEST_F(TruthHistory, ReadBackReasons) {
  git_init(project);
  write_record();
  HistorySave save = save_decision();
  ASSERT_TRUE(save.saved);
  // The written message is the body without the newline git log adds.
  std::string message = body().substr(0, body().size() - 1);
  std::string bytes = kRecord;
  std::string parent = trimmed(git(project, "rev-parse HEAD~1"));
  EXPECT_TRUE(verify(project, *save.commit, parent, kRel, bytes, message).ok());
  // Each wrong argument gives its own reason: a malformed id, an absent commit, a head that is not
  // the save, another message, another parent, another path, other bytes, and a folder with no
  // repository.
  EXPECT_EQ(verify(project, "zz", parent, kRel, bytes, message).error(), "not a save id");
  EXPECT_EQ(verify(project, std::string(40, '1'), parent, kRel, bytes, message).error(), "the save is not there");
  EXPECT_EQ(verify(project, parent, parent, kRel, bytes, message).error(), "the history is not on this save");
  EXPECT_EQ(verify(project, *save.commit, parent, kRel, bytes, "other\n").error(), "the message is not the one MURN wrote");
  EXPECT_EQ(verify(project, *save.commit, *save.commit, kRel, bytes, message).error(),
            "it is not on the save that was there before");
  EXPECT_EQ(verify(project, *save.commit, parent, ".murn/truth/decisions/x.json", bytes, message).error(),
            "it holds another file");
  EXPECT_EQ(verify(project, *save.commit, parent, kRel, "{}", message).error(), "the file holds other bytes");
  EXPECT_EQ(verify(dir / "none", *save.commit, parent, kRel, bytes, message).error(), "no history");
}

}  // namespace
}  // namespace murn::truth_history
