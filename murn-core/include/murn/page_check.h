// The page check of a build: which pages a build opens (or why it opens none), the reach scan that
// refuses pages a disk alone cannot judge, the contract with the invisible page-check window
// (`PageOpener`), the reading of the checker's messages, the two passes on one clock, the verdicts
// and the words and records made of them.
//
// Everything here runs on the build's worker thread and reads the disk only; nothing touches a
// window. The shell's `WebviewPageOpener` implements `PageOpener` with WebKitGTK; tests use fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murn::executor {
class BuildPages;
}

namespace murn::page_check {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_PAGES = 3;
inline constexpr std::size_t MAX_FILES = 300;

// ---- Page choice -------------------------------------------------------------------------------

// The reason the page check does not run for a build.
struct NoCheck {
  enum class Kind {
    NoPage,
    NoFrontPage,
    ToolFile,          // path
    Shortcut,
    TooManyFiles,
    UnreadableFolder,
    LoadsLikeWebsite,  // path
    NeedsTool,         // path
    CouldNotRead,      // path
    Outside,           // path and what ("script src")
    UnreadableBefore,
    NothingWritten,
    WriteUnfinished,
  };
  Kind kind = Kind::NoPage;
  std::string path;  // project-relative, "/" between parts
  std::string what;  // Outside only: tag name, one space, attribute name

  static NoCheck of(Kind k, std::string path = {}, std::string what = {}) {
    return NoCheck{k, std::move(path), std::move(what)};
  }
  bool operator==(const NoCheck&) const = default;
};

// The pages a build opens in both passes, or why it opens none.
struct Pages {
  enum class Kind { Open, TooMany, NoCheck };
  Kind kind = Kind::NoCheck;
  std::vector<fs::path> open;        // Open: 1 to 3 absolute paths, the front page first
  std::size_t qualified = 0;         // TooMany: how many pages qualified (4 or more)
  page_check::NoCheck reason;        // NoCheck
};

// One file the build is about to write: project-relative path and new UTF-8 text.
struct PlannedWrite {
  std::string path;
  std::string text;
};

// The pages of this build. Reads the disk, writes nothing, never fails but by NoCheck.
Pages choose_pages(const fs::path& project, std::span<const PlannedWrite> writes);

// The build message's line for a check that did not run; `earlier` is
// `last_build_opened_the_page` for the project. NothingWritten gives none.
std::optional<std::string> stopped_line(const NoCheck& reason, bool earlier);

// Pieces of the choice, open for tests and the probe.
// The project walk: appends every walked file to `files`; a NoCheck ends it.
std::optional<NoCheck> collect(const fs::path& project, const fs::path& folder, std::vector<std::string>& files);
std::optional<std::string> front_page_in(std::span<const std::string> files);
bool is_html(std::string_view name);
bool is_markup(std::string_view name);
// The reach scan over the chosen list (also when it holds more than MAX_PAGES).
std::optional<NoCheck> reach_scan(const fs::path& project, std::span<const PlannedWrite> writes,
                                  std::span<const std::string> chosen);
// The first address in markup that points outside the project: {tag, attribute}.
struct OutsideCode {
  std::string tag;
  std::string attribute;
};
std::optional<OutsideCode> outside_code_in_html(std::string_view file, std::string_view text);
bool is_outside(std::string_view file, std::string_view address);
std::optional<std::string> resolve(std::string_view file, std::string_view reference);
// Script text without its comments (strings kept; regular expressions not recognised).
std::string script_code(std::string_view text);
// The number of script elements the HTML parser finds in a page.
std::size_t declared_scripts(std::string_view html);

// ---- Opening one page --------------------------------------------------------------------------

// One script error: message, URL of the script or resource (may be empty), line (0 when none).
struct PageError {
  std::string message;
  std::string source;
  std::uint32_t line = 0;
  bool operator==(const PageError&) const = default;
};

// The result of opening one page.
struct PageOpen {
  enum class Kind { Clean, Errors, CouldNotCheck, NotJudged, NotThereBefore };
  Kind kind = Kind::Clean;
  std::vector<PageError> errors;  // Errors: in arrival order, never empty
  std::string text;               // CouldNotCheck: the reason; NotJudged: the reasons, joined

  static PageOpen clean() { return {}; }
  static PageOpen with_errors(std::vector<PageError> e) { return {Kind::Errors, std::move(e), {}}; }
  static PageOpen could_not_check(std::string why) { return {Kind::CouldNotCheck, {}, std::move(why)}; }
  static PageOpen not_judged(std::string why) { return {Kind::NotJudged, {}, std::move(why)}; }
  static PageOpen not_there_before() { return {Kind::NotThereBefore, {}, {}}; }
  bool operator==(const PageOpen&) const = default;
};

// The one operation the build uses to open a page in an invisible web view. `open` takes the
// absolute path of a page file, blocks the calling thread for at most about 12 seconds and never
// fails but by a PageOpen. Implementations must be callable from a thread other than the main
// thread (the build's worker); they are never called twice at once by one build.
class PageOpener {
 public:
  virtual ~PageOpener() = default;
  virtual PageOpen open(const fs::path& page) = 0;
};

// 16 random bytes as 32 lowercase hexadecimal digits.
std::string new_token();

// One message of the checker as the opener reads it.
struct CheckerMessage {
  enum class Kind { Error, Reach, Scripts, Done, Ignored };
  Kind kind = Kind::Ignored;
  PageError error;           // Error
  std::string reach;         // Reach: at most 80 characters
  std::string url;           // Scripts: the frame's address
  std::uint64_t count = 0;   // Scripts: script elements counted
  bool top = false;          // whether the checker posted it from the top window
};
CheckerMessage parse_message(std::string_view text, std::string_view token);

// "{message, first 200 characters} ({file name of source}:{line})", one per error.
std::vector<std::string> log_lines(std::span<const PageError> errors);

// ---- Verdicts ----------------------------------------------------------------------------------

struct PageVerdict {
  enum class Kind { NotChecked, Passed, Broke, CreatedPageError, AlreadyBroken, ErrorAfterNoCleanBefore,
                    CouldNotCheck, NotJudged };
  Kind kind = Kind::NotChecked;
  std::vector<PageError> errors;  // Broke: the page's errors after the build
  bool operator==(const PageVerdict&) const = default;
};

// The clock both passes share; it starts just before pass 1. `now` is replaceable for tests.
class PassClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PassClock(std::function<Clock::time_point()> now = Clock::now);
  // Fewer than 14 whole seconds since the start: a new page may still be opened.
  bool may_start() const;
  std::uint64_t elapsed_ms() const;

 private:
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
};

inline constexpr std::string_view out_of_time_reason = "the page check ran out of time for this build";

// Pass 1, before the write: a page that does not exist yet is NotThereBefore and not opened.
std::vector<PageOpen> pass_before(std::span<const fs::path> pages, PageOpener& opener, const PassClock& clock);
// Pass 2, after the write.
std::vector<PageOpen> pass_after(std::span<const fs::path> pages, PageOpener& opener, const PassClock& clock);

// One page's verdict from its result before and after the build.
PageVerdict page_verdict(const PageOpen& before, const PageOpen& after);
// The build's verdict from the pages' verdicts.
PageVerdict combine(std::span<const PageVerdict> verdicts);
// Pairs the two passes page by page (the shorter sets the number) and combines them.
PageVerdict verdict_of(std::span<const PageOpen> before, std::span<const PageOpen> after);
// Every error of a pass, in page order, as one Errors; Clean when there are none.
PageOpen fold(std::span<const PageOpen> pass);

// A page-check record: the shape of a test result, put in place of tests that did not run.
struct PageCheckRecord {
  std::string status;  // "passed", "failed" or "undetermined"
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::string output;
  bool operator==(const PageCheckRecord&) const = default;
};
std::optional<PageCheckRecord> recorded(const PageVerdict& verdict, const PageOpen& before_fold,
                                        const PageOpen& after_fold);

inline constexpr std::string_view trailer_key = "MURN-Page-Check: ";
// The word after "MURN-Page-Check: "; "nothing-written" when the build wrote no file. Broke has
// none (such a build makes no commit) and gives "".
std::string trailer_value(const PageVerdict& verdict, bool nothing_written);
// The verdict's words in the log.
std::string_view page_verdict_word(const PageVerdict& verdict);
// The sentence added to the message of a build that ran the page check and was not saved.
std::optional<std::string> failed_save_page_line(const PageVerdict& verdict, const std::optional<std::string>& stopped,
                                                 bool changed_after_write);
// "{message}\n\n{line}", or the message unchanged without a line.
std::string with_page_line(std::string message, const std::optional<std::string>& line);
// Whether the most recent build of the project that settled it opened the page: from the build
// commits' trailers, else from the receipts. Never fails: anything unreadable answers no.
bool last_build_opened_the_page(const fs::path& project);

// ---- The build's page check --------------------------------------------------------------------

// The page check as the build pipeline drives it: the choice, both passes through `opener` on one
// clock, the verdict with its log lines, and the words and record made of it.
std::unique_ptr<executor::BuildPages> build_pages(std::shared_ptr<PageOpener> opener);

}  // namespace murn::page_check
