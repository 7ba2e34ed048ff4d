// The page check joined to the build pipeline.
#include "murn/diag.h"
#include "murn/executor.h"
#include "murn/page_check.h"

namespace murn::page_check {

namespace {

constexpr std::string_view tag_line = tag::page_check;

// Carries the page check through one build. choose picks the pages, before records them ahead of
// the writes, and after_broke compares them afterwards. The remaining overrides turn the stored
// verdict into lines, a trailer value and recorded test results. choose sets pages_, which before
// and after_broke read.
class OpenedPages : public executor::BuildPages {
 public:
  explicit OpenedPages(std::shared_ptr<PageOpener> opener) : opener_(std::move(opener)) {}

  void choose(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files,
              bool restore_point) override {
    root_ = root;
    // Writing nothing, or having no restore point, stops the check before any page is chosen.
    if (files.empty()) {
      pages_.reason = NoCheck::of(NoCheck::Kind::NothingWritten);
    } else if (!restore_point) {
      pages_.reason = NoCheck::of(NoCheck::Kind::UnreadableBefore);
    } else {
      std::vector<PlannedWrite> writes;
      for (const auto& [path, text] : files) writes.push_back({path, text});
      pages_ = choose_pages(root, writes);
    }
    // Outside is reported by after_broke as not judged, so it gets no stopped line.
    if (pages_.kind == Pages::Kind::NoCheck && pages_.reason.kind != NoCheck::Kind::Outside) {
      stopped_ = page_check::stopped_line(pages_.reason, last_build_opened_the_page(root));
    }
  }

  std::optional<std::string> stopped_line() const override { return stopped_; }

  void before() override {
    clock_.emplace();
    // before_ stays empty unless pages are to be opened.
    if (pages_.kind == Pages::Kind::Open) before_ = pass_before(pages_.open, *opener_, *clock_);
  }

  bool after_broke() override {
    // Returns true only for a Broke verdict; every other outcome, including not checking, returns
    // false.
    if (pages_.kind == Pages::Kind::TooMany) {
      diag(tag_line, std::to_string(pages_.qualified) + " pages qualify, more than " + std::to_string(MAX_PAGES) +
                         "; not checked");
      verdict_ = PageVerdict{PageVerdict::Kind::CouldNotCheck, {}};
      after_fold_ = PageOpen::could_not_check("more pages than one build opens");
      return false;
    }
    if (pages_.kind == Pages::Kind::NoCheck) {
      // Only the Outside reason sets a verdict here; other NoCheck reasons leave verdict_ and the
      // folds as they were.
      if (pages_.reason.kind == NoCheck::Kind::Outside) {
        diag(tag_line, "the page names an address outside the project (" + pages_.reason.what + "); not judged");
        verdict_ = PageVerdict{PageVerdict::Kind::NotJudged, {}};
        after_fold_ = PageOpen::not_judged("names an address outside the project (" + pages_.reason.what + ")");
      }
      return false;
    }
    // The clock starts here when before was not called.
    if (!clock_) clock_.emplace();
    std::vector<PageOpen> after = pass_after(pages_.open, *opener_, *clock_);
    verdict_ = verdict_of(before_, after);
    diag(tag_line, "verdict over " + std::to_string(pages_.open.size()) + " page(s) in " +
                       std::to_string(clock_->elapsed_ms()) + " ms: " + std::string(page_verdict_word(verdict_)));
    if (verdict_.kind == PageVerdict::Kind::Broke) {
      for (const std::string& line : log_lines(verdict_.errors)) diag(tag_line, "error after the build: " + line);
      return true;
    }
    // The folds are computed only when the verdict is not Broke.
    before_fold_ = fold(before_);
    after_fold_ = fold(after);
    if (verdict_.kind == PageVerdict::Kind::CreatedPageError) {
      for (const std::string& line : log_lines(after_fold_.errors)) {
        diag(tag_line, "error on a page this build created: " + line);
      }
    }
    return false;
  }

  std::optional<std::string> stopped_write_line() override {
    // A stop found in choose is reused unless its reason was UnreadableBefore; otherwise the line
    // reports an unfinished write.
    if (pages_.kind == Pages::Kind::NoCheck && pages_.reason.kind != NoCheck::Kind::UnreadableBefore && stopped_) {
      return stopped_;
    }
    return page_check::stopped_line(NoCheck::of(NoCheck::Kind::WriteUnfinished), last_build_opened_the_page(root_));
  }

  std::optional<std::string> failed_save_page_line(bool changed_after_write) const override {
    return page_check::failed_save_page_line(verdict_, stopped_, changed_after_write);
  }

  std::string trailer_value(bool nothing_written) const override {
    return page_check::trailer_value(verdict_, nothing_written);
  }

  std::optional<receipts::TestResults> recorded() const override {
    auto r = page_check::recorded(verdict_, before_fold_, after_fold_);
    // Nothing is recorded when page_check::recorded gives nothing; otherwise its fields are copied
    // across in order.
    if (!r) return std::nullopt;
    return receipts::TestResults{r->status, r->passed, r->failed, r->output};
  }

 private:
  std::shared_ptr<PageOpener> opener_;
  fs::path root_;
  Pages pages_;
  // Set by choose for every NoCheck reason except Outside.
  std::optional<std::string> stopped_;
  std::optional<PassClock> clock_;
  // Page states from before the writes, filled only when pages_ is Open.
  std::vector<PageOpen> before_;
  PageVerdict verdict_;
  // Summaries of the before and after passes, filled only by a non-Broke comparison in
  // after_broke, or after_fold_ alone for TooMany and Outside.
  PageOpen before_fold_, after_fold_;
};

}  // namespace

std::unique_ptr<executor::BuildPages> build_pages(std::shared_ptr<PageOpener> opener) {
  return std::make_unique<OpenedPages>(std::move(opener));
}

}  // namespace murn::page_check
