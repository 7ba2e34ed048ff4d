// The two page passes on one clock, verdicts, records, trailer words and the history's answer to
// whether the last build opened the page.
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "murn/files.h"
#include "murn/json.h"
#include "murn/page_check.h"
#include "murn/text.h"
#include "git_internal.h"

namespace murn::page_check {

namespace {

using VK = PageVerdict::Kind;
using OK = PageOpen::Kind;

// These exact texts are written into records and are also what from_receipts matches when it reads
// receipts back. Changing a word here stops older receipts from being recognised.
constexpr std::string_view kPassedOutput = "Page check: MURN opened the page after this build and no script error occurred.";
constexpr std::string_view kCreatedOutput =
    "Page check: the page did not exist before this build and had a script error after it. There was nothing to put "
    "back, so the build was saved.";
constexpr std::string_view kAlreadyOutput =
    "Page check: the page already had a script error before this build, so this build did not cause it and was saved.";
constexpr std::string_view kNoCleanOutput =
    "Page check: the page had a script error after this build. It could not be opened before the build, so whether "
    "this build caused it is not known.";
constexpr std::string_view kCouldNotOutput =
    "Page check: the page could not be opened after this build, so it was not checked.";
constexpr std::string_view kNotJudgedOutput =
    "Page check: the page asked for something outside the project, or ran code its own files do not contain, so it "
    "was not judged.";

// Only a fold of kind Errors counts its errors. Every other kind counts as zero.
std::uint32_t error_count(const PageOpen& fold) {
  return fold.kind == OK::Errors ? static_cast<std::uint32_t>(fold.errors.size()) : 0;
}

PageVerdict verdict(VK k) { return PageVerdict{k, {}}; }

// Deleter that lets unique_ptr release libgit2 objects through their matching free function.
template <class T, void (*F)(T*)>
struct GitFree {
  void operator()(T* p) const { F(p); }
};
using Repo = std::unique_ptr<git_repository, GitFree<git_repository, git_repository_free>>;
using Commit = std::unique_ptr<git_commit, GitFree<git_commit, git_commit_free>>;

// Yes or No settles the question from git history alone. AskReceipts means the history could not
// tell, and the receipts folder decides.
enum class HistoryAnswer { Yes, No, AskReceipts };

// Walks first parents from HEAD, at most 500 commits. Only commits whose message starts with
// "executor: " are judged. The first such commit that decides anything ends the walk. Failing to
// open the repository, resolve HEAD or look up a commit all give AskReceipts.
HistoryAnswer from_history(const fs::path& project) {
  git::ensure_init();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, project.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return HistoryAnswer::AskReceipts;
  }
  Repo repo(raw);
  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") != 0) return HistoryAnswer::AskReceipts;
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo.get(), &head) != 0) return HistoryAnswer::AskReceipts;
  Commit commit(raw_commit);
  for (int looked = 0; looked < 500 && commit; ++looked) {
    const char* msg = git_commit_message(commit.get());
    std::string_view message = msg ? msg : "";
    if (message.starts_with("executor: ")) {
      std::optional<std::string_view> value;
      // Scans the message line by line, with CRLF tolerated, for the first line starting with
      // trailer_key. The trimmed remainder of that line is the value.
      for (std::size_t start = 0; start <= message.size();) {
        std::size_t end = message.find('\n', start);
        std::string_view line = message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(trailer_key)) {
          value = text::trim(line.substr(trailer_key.size()));
          break;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      // An executor commit with no trailer line at all hands the question to the receipts. It does
      // not keep walking.
      if (!value) return HistoryAnswer::AskReceipts;
      if (*value == "opened") return HistoryAnswer::Yes;
      // "not-judged", "could-not-open" and "nothing-written" say nothing about the page, so the
      // walk moves on to older commits. Any other value, including "not-checked" and the empty
      // value, answers No.
      if (*value != "not-judged" && *value != "could-not-open" && *value != "nothing-written") return HistoryAnswer::No;
    }
    // Reaching a root commit, or failing to load a parent, ends the walk with AskReceipts.
    if (git_commit_parentcount(commit.get()) == 0) break;
    git_commit* parent = nullptr;
    if (git_commit_parent(&parent, commit.get(), 0) != 0) break;
    commit.reset(parent);
  }
  return HistoryAnswer::AskReceipts;
}

// Reads every .json receipt under .murn/receipts and judges only the newest one that lists changed
// files. Unreadable or unparsable files are skipped. If the folder cannot be opened or no receipt
// qualifies, the answer is false.
bool from_receipts(const fs::path& project) {
  std::error_code ec;
  fs::directory_iterator it(project / ".murn" / "receipts", ec);
  if (ec) return false;
  struct Receipt {
    std::string timestamp;
    std::string name;
    json body;
  };
  std::vector<Receipt> receipts;
  // An error while advancing the iterator stops the scan. Receipts gathered so far are still
  // judged.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    Result<std::string> bytes = read_file(p);
    if (!bytes) continue;
    json body = json::parse(*bytes, nullptr, false);
    if (body.is_discarded()) continue;
    std::string ts;
    if (body.is_object() && body.contains("timestamp") && body["timestamp"].is_string()) ts = body["timestamp"];
    receipts.push_back({std::move(ts), p.filename().string(), std::move(body)});
  }
  // Newest first. Timestamps are compared as plain strings, so receipts without one (empty) sort
  // last. Ties go to the file name in descending order.
  std::sort(receipts.begin(), receipts.end(), [](const Receipt& a, const Receipt& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.name > b.name;
  });
  for (const Receipt& r : receipts) {
    const json& b = r.body;
    if (!b.is_object()) continue;
    auto files = b.find("files_changed");
    // Receipts that changed no files are passed over and never end the search.
    if (files == b.end() || !files->is_array() || files->empty()) continue;
    auto tests = b.find("test_results");
    // The newest receipt that changed files but lacks a usable test_results.output answers false
    // outright. The search does not fall back to older receipts.
    if (tests == b.end() || !tests->is_object()) return false;
    auto output = tests->find("output");
    if (output == tests->end() || !output->is_string()) return false;
    const std::string& out = output->get_ref<const std::string&>();
    // "Could not open" and "not judged" outcomes say nothing either way, so older receipts are
    // consulted.
    if (out == kCouldNotOutput || out == kNotJudgedOutput) continue;
    // Any of the four texts written for an opened page answers true. Any other text answers false.
    return out == kPassedOutput || out == kAlreadyOutput || out == kCreatedOutput || out == kNoCleanOutput;
  }
  return false;
}

}  // namespace

PassClock::PassClock(std::function<Clock::time_point()> now) : now_(std::move(now)), start_(now_()) {}

// True while fewer than 14 whole seconds have passed since the clock was made. The cast truncates,
// so 13.9 s still allows a start and 14.0 s does not.
bool PassClock::may_start() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_() - start_).count() < 14;
}

std::uint64_t PassClock::elapsed_ms() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start_).count());
}

// Produces one entry per page, in the same order, which verdict_of relies on to pair pages by
// index. The stat runs before the clock check, so a missing page is still recorded as not there
// even after time has run out. Any stat failure counts as not there.
std::vector<PageOpen> pass_before(std::span<const fs::path> pages, PageOpener& opener, const PassClock& clock) {
  std::vector<PageOpen> out;
  for (const fs::path& page : pages) {
    struct stat st {};
    if (::stat(page.c_str(), &st) != 0) {
      out.push_back(PageOpen::not_there_before());
    } else if (clock.may_start()) {
      out.push_back(opener.open(page));
    } else {
      out.push_back(PageOpen::could_not_check(std::string(out_of_time_reason)));
    }
  }
  return out;
}

// Unlike pass_before, every page is opened whether or not it exists on disk, as long as time
// remains.
std::vector<PageOpen> pass_after(std::span<const fs::path> pages, PageOpener& opener, const PassClock& clock) {
  std::vector<PageOpen> out;
  for (const fs::path& page : pages) {
    out.push_back(clock.may_start() ? opener.open(page) : PageOpen::could_not_check(std::string(out_of_time_reason)));
  }
  return out;
}

// A clean page after the build passes whatever happened before it. Errors after the build are
// blamed on the build only when the page was clean before; then the verdict carries the
// after-errors.
PageVerdict page_verdict(const PageOpen& before, const PageOpen& after) {
  switch (after.kind) {
    case OK::Clean:
      return verdict(VK::Passed);
    case OK::Errors:
      switch (before.kind) {
        case OK::Clean: return PageVerdict{VK::Broke, after.errors};
        case OK::Errors: return verdict(VK::AlreadyBroken);
        case OK::CouldNotCheck: return verdict(VK::ErrorAfterNoCleanBefore);
        case OK::NotJudged: return verdict(VK::NotJudged);
        case OK::NotThereBefore: return verdict(VK::CreatedPageError);
      }
      break;
    case OK::NotJudged:
      return verdict(VK::NotJudged);
    case OK::CouldNotCheck:
    case OK::NotThereBefore:
      break;
  }
  // Reached when the page could not be opened after the build, or was reported not there. If the
  // page had errors before, the result is AlreadyBroken; for example, errors before and a timeout
  // after give AlreadyBroken. Otherwise the result is CouldNotCheck.
  return verdict(before.kind == OK::Errors ? VK::AlreadyBroken : VK::CouldNotCheck);
}

// The first Broke verdict wins and keeps its errors. Otherwise the loop below picks the most
// serious kind present. For example, [Passed, CouldNotCheck, AlreadyBroken] gives AlreadyBroken.
PageVerdict combine(std::span<const PageVerdict> verdicts) {
  for (const PageVerdict& v : verdicts) {
    if (v.kind == VK::Broke) return v;
  }
  for (VK k : {VK::CreatedPageError, VK::ErrorAfterNoCleanBefore, VK::AlreadyBroken, VK::NotJudged, VK::CouldNotCheck}) {
    if (std::any_of(verdicts.begin(), verdicts.end(), [k](const PageVerdict& v) { return v.kind == k; })) {
      return verdict(k);
    }
  }
  // No verdicts at all means nothing was checked. Otherwise every page passed.
  return verdict(verdicts.empty() ? VK::NotChecked : VK::Passed);
}

// Pairs pages by index up to the shorter pass, so extra entries in the longer pass are ignored. If
// either pass is empty, the result is NotChecked.
PageVerdict verdict_of(std::span<const PageOpen> before, std::span<const PageOpen> after) {
  std::vector<PageVerdict> each;
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) each.push_back(page_verdict(before[i], after[i]));
  return combine(each);
}

// Merges one pass into a single result by concatenating the errors of every Errors entry in order.
// Entries of other kinds add nothing, so a pass with no errors folds to clean.
PageOpen fold(std::span<const PageOpen> pass) {
  std::vector<PageError> all;
  for (const PageOpen& p : pass) {
    if (p.kind == OK::Errors) all.insert(all.end(), p.errors.begin(), p.errors.end());
  }
  return all.empty() ? PageOpen::clean() : PageOpen::with_errors(std::move(all));
}

// Returns the record fields: status word, two counts and output text. The first count is 1 only
// for a pass. Broke and NotChecked leave no record.
std::optional<PageCheckRecord> recorded(const PageVerdict& v, const PageOpen& before_fold, const PageOpen& after_fold) {
  std::uint32_t before = error_count(before_fold), after = error_count(after_fold);
  switch (v.kind) {
    case VK::NotChecked:
    case VK::Broke: return std::nullopt;
    case VK::Passed: return PageCheckRecord{"passed", 1, 0, std::string(kPassedOutput)};
    case VK::CreatedPageError: return PageCheckRecord{"failed", 0, after, std::string(kCreatedOutput)};
    // Takes the larger of the before and after counts. For example, 2 errors before and 3 after
    // record 3.
    case VK::AlreadyBroken: return PageCheckRecord{"failed", 0, std::max(before, after), std::string(kAlreadyOutput)};
    case VK::ErrorAfterNoCleanBefore: return PageCheckRecord{"failed", 0, after, std::string(kNoCleanOutput)};
    case VK::CouldNotCheck: return PageCheckRecord{"undetermined", 0, 0, std::string(kCouldNotOutput)};
    case VK::NotJudged: return PageCheckRecord{"undetermined", 0, 0, std::string(kNotJudgedOutput)};
  }
  return std::nullopt;
}

// The word written as the commit trailer, which from_history reads back. "opened" covers every
// verdict where the page was actually opened after the build. nothing_written overrides the
// verdict.
std::string trailer_value(const PageVerdict& v, bool nothing_written) {
  if (nothing_written) return "nothing-written";
  switch (v.kind) {
    case VK::NotChecked: return "not-checked";
    case VK::Passed:
    case VK::CreatedPageError:
    case VK::AlreadyBroken:
    case VK::ErrorAfterNoCleanBefore: return "opened";
    case VK::CouldNotCheck: return "could-not-open";
    case VK::NotJudged: return "not-judged";
    case VK::Broke: return "";
  }
  return "";
}

std::string_view page_verdict_word(const PageVerdict& v) {
  switch (v.kind) {
    case VK::NotChecked: return "not checked";
    case VK::Passed: return "passed";
    case VK::Broke: return "this build broke the page; undoing it";
    case VK::CreatedPageError: return "a page this build created has an error; nothing to put back; saved";
    case VK::AlreadyBroken: return "the page already had an error before this build; saved";
    case VK::ErrorAfterNoCleanBefore: return "error after the build, no clean before; saved";
    case VK::CouldNotCheck: return "could not check";
    case VK::NotJudged: return "the page reached beyond the disk or added code; not judged";
  }
  return "";
}

// Picks the page line for a saved build's message. NotChecked passes the caller's stopped text
// through unchanged, and Broke gives no line. changed_after_write swaps every error verdict for
// the shared warning; CouldNotCheck and NotJudged ignore it.
std::optional<std::string> failed_save_page_line(const PageVerdict& v, const std::optional<std::string>& stopped,
                                                 bool changed_after_write) {
  constexpr std::string_view changed_error =
      "⚠️ Your page had an error when I opened it after this change, and a file changed after that, so I can't tell "
      "how it opens now.";
  switch (v.kind) {
    case VK::NotChecked: return stopped;
    case VK::Broke: return std::nullopt;
    case VK::Passed:
      return changed_after_write ? "⚠️ I opened your page after this change and it had no errors, but a file changed "
                                   "after that, so I can't tell how it opens now."
                                 : "Your page opens without errors.";
    case VK::CreatedPageError:
      if (changed_after_write) return std::string(changed_error);
      return "⚠️ Your page has an error after this change: the page stopped with an error while it was loading. It's "
             "a new page, so there was nothing to put back, and the change is still in your files.";
    case VK::AlreadyBroken:
      if (changed_after_write) return std::string(changed_error);
      return "⚠️ Your page already had an error before this change.";
    case VK::ErrorAfterNoCleanBefore:
      if (changed_after_write) return std::string(changed_error);
      return "⚠️ Your page has an error after this change. I couldn't open it before the change, so I can't tell "
             "whether this change caused it.";
    case VK::CouldNotCheck: return "⚠️ I couldn't open your page after this change, so I didn't check it.";
    case VK::NotJudged:
      return "⚠️ I couldn't judge your page after this change, because it asks for something outside your project or "
             "runs code its own files don't contain.";
  }
  return std::nullopt;
}

// Adds the line after a blank line, or returns the message unchanged when there is none.
std::string with_page_line(std::string message, const std::optional<std::string>& line) {
  if (!line) return message;
  return message + "\n\n" + *line;
}

// Git history is asked first. Receipts are read only when the history gives no answer.
bool last_build_opened_the_page(const fs::path& project) {
  switch (from_history(project)) {
    case HistoryAnswer::Yes: return true;
    case HistoryAnswer::No: return false;
    case HistoryAnswer::AskReceipts: break;
  }
  return from_receipts(project);
}

}  // namespace murn::page_check
