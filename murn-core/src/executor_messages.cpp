// The sentences of a build that left files out, met files changed under it, or undid itself.
#include <array>
#include <sys/stat.h>

#include "murn/diag.h"
#include "murn/executor.h"
#include "murn/file_names.h"
#include "murn/sentences.h"

namespace murn::executor {
namespace {

namespace s = sentences::build;
using sentences::format;
using file_names::and_list;
using file_names::count_word;
using file_names::name_phrase;
using file_names::shown_name;

// Ten kinds, and their order here is the order in which each kind's sentence appears in
// left_out_message. A kind missing from this list would never be worded.
constexpr std::array kKinds = {LeftOutKind::NotInPlan, LeftOutKind::AlreadyExists, LeftOutKind::Outside,
                               LeftOutKind::HidesText,  LeftOutKind::LooksLikeKey,  LeftOutKind::Protected,
                               LeftOutKind::TooLarge,   LeftOutKind::NameTooLong,   LeftOutKind::Unusable,
                               LeftOutKind::CannotDelete};

// Any value outside the four listed cases gives an empty phrase rather than no return.
std::string_view words_of(Changed c) {
  switch (c) {
    case Changed::SavedAgain: return "was saved again";
    case Changed::Created: return "was created";
    case Changed::Deleted: return "was deleted";
    case Changed::WouldNotOpen: return "wouldn't open";
  }
  return "";
}

// Keeps the notes' order, so name phrases list files as the notes did.
std::vector<std::string> paths_of(const std::vector<ExecutorFileError>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.path);
  return out;
}

// The second value is plural when this kind has more than one note, independent of n. "It" is used
// only when the whole message concerns a single file whose name cannot be shown, so the reader is
// not shown a hidden name.
std::pair<std::string, bool> left_out_subject(const std::vector<ExecutorFileError>& of_kind, std::size_t n) {
  bool plural = of_kind.size() > 1;
  if (n == 1 && !shown_name(of_kind.front().path)) return {"It", plural};
  std::string phrase = name_phrase(paths_of(of_kind), true);
  // When name_phrase yields a phrase starting with a digit, it is prefixed with "In all, " so that
  // the sentence does not open on a numeral.
  if (!phrase.empty() && phrase[0] >= '0' && phrase[0] <= '9') phrase = "In all, " + phrase;
  return {phrase, plural};
}

// NotInPlan and AlreadyExists fall to the default and give an empty string, because
// left_out_message words them with their own sentences. Outside and Unusable read the same for one
// file or many.
std::string_view predicate(LeftOutKind kind, bool plural) {
  switch (kind) {
    case LeftOutKind::Outside: return s::outside;
    case LeftOutKind::HidesText: return plural ? s::hides_text_some : s::hides_text_one;
    case LeftOutKind::LooksLikeKey: return plural ? s::looks_like_key_some : s::looks_like_key_one;
    case LeftOutKind::Protected: return plural ? s::protected_some : s::protected_one;
    case LeftOutKind::Unusable: return s::unusable;
    case LeftOutKind::TooLarge: return plural ? s::too_large_some : s::too_large_one;
    case LeftOutKind::NameTooLong: return plural ? s::name_too_long_some : s::name_too_long_one;
    case LeftOutKind::CannotDelete: return plural ? s::cannot_delete_some : s::cannot_delete_one;
    default: return "";
  }
}

}  // namespace

// Matches the recorded reason text. Some reasons must match exactly and some only by prefix, so
// changing a reason's wording elsewhere changes its kind here. A reason that matches nothing
// counts as Unusable.
LeftOutKind left_out_kind(const ExecutorFileError& note) {
  const auto& r = note.reason;
  if (r == "Path traversal rejected") return LeftOutKind::Outside;
  if (r.starts_with("Path not in blueprint scope"))
    return file_names::escapes_project(note.path) ? LeftOutKind::Outside : LeftOutKind::NotInPlan;
  if (r.starts_with("Action is 'create' but file already exists")) return LeftOutKind::AlreadyExists;
  if (r == "MURN cannot delete files") return LeftOutKind::CannotDelete;
  if (r == "Path is inside a folder a build may not change") return LeftOutKind::Protected;
  if (r == "MURN does not write a file whose name could hide text") return LeftOutKind::HidesText;
  if (r == "MURN does not write a file whose name looks like a key") return LeftOutKind::LooksLikeKey;
  if (r == kTooLargeReason) return LeftOutKind::TooLarge;
  if (r == kNameTooLongReason) return LeftOutKind::NameTooLong;
  return LeftOutKind::Unusable;
}

void log_left_out(const std::vector<ExecutorFileError>& notes) {
  // One counter per kind, indexed by the kind's enum value. Each label in the log line must match
  // the enum value used as its index.
  std::array<std::size_t, 10> counts{};
  for (const auto& n : notes) ++counts[static_cast<std::size_t>(left_out_kind(n))];
  diag(tag::executor, "Left out " + std::to_string(notes.size()) + " file(s): not_in_plan=" + std::to_string(counts[0]) +
                          " already_exists=" + std::to_string(counts[1]) + " outside=" + std::to_string(counts[2]) +
                          " hides_text=" + std::to_string(counts[3]) + " looks_like_key=" + std::to_string(counts[4]) +
                          " protected=" + std::to_string(counts[5]) + " unusable=" + std::to_string(counts[6]) +
                          " cannot_delete=" + std::to_string(counts[7]) + " too_large=" + std::to_string(counts[8]) +
                          " name_too_long=" + std::to_string(counts[9]));
}

std::string left_out_message(const std::vector<ExecutorFileError>& notes, bool saved) {
  std::size_t n = notes.size();
  // When nothing was saved and every note is a refused delete, a single sentence replaces the
  // itemised message.
  bool all_deletes = std::all_of(notes.begin(), notes.end(),
                                 [](const auto& x) { return left_out_kind(x) == LeftOutKind::CannotDelete; });
  if (!saved && all_deletes) {
    // If any one name cannot be shown, the subject falls back to "The file" or "The files", so no
    // name is printed at all.
    bool hidden = std::any_of(notes.begin(), notes.end(), [](const auto& x) { return !shown_name(x.path); });
    std::string subject = hidden ? (n == 1 ? "The file" : "The files") : (n == 1 ? notes.front().path : name_phrase(paths_of(notes), false));
    return format(s::only_deletions, {subject, n == 1 ? "is" : "are", n == 1 ? "it" : "them"});
  }
  std::string out;
  // The opening depends on two things. Unsaved builds say only, both, or all with a count word.
  // Saved builds say one, or some with a count word.
  if (!saved) out = n == 1 ? std::string(s::left_out_only) : n == 2 ? std::string(s::left_out_both) : format(s::left_out_all, {count_word(n)});
  else out = n == 1 ? std::string(s::saved_left_out_one) : format(s::saved_left_out_some, {count_word(n)});
  std::size_t not_in_plan = 0;
  // Gathers each kind's notes in kKinds order and appends one sentence per kind. Kinds with no
  // notes add nothing.
  for (auto kind : kKinds) {
    std::vector<ExecutorFileError> of_kind;
    for (const auto& x : notes)
      if (left_out_kind(x) == kind) of_kind.push_back(x);
    if (of_kind.empty()) continue;
    auto [subject, plural] = left_out_subject(of_kind, n);
    if (kind == LeftOutKind::NotInPlan) {
      // Remembered so that the closing offer can say "that file" or "those files".
      not_in_plan = of_kind.size();
      out += format(s::not_in_plan, {subject, plural ? "are" : "is"});
    } else if (kind == LeftOutKind::AlreadyExists) {
      out += format(plural ? s::already_exists_some : s::already_exists_one, {subject});
    } else {
      out += " " + subject + " " + std::string(predicate(kind, plural)) + ".";
      // A refused delete gets a second sentence telling what follows from it.
      if (kind == LeftOutKind::CannotDelete)
        out += " " + std::string(plural ? s::cannot_delete_some_then : s::cannot_delete_one_then) + ".";
    }
  }
  // An unsaved build always closes by asking again with the nothing-saved sentence. A saved build
  // offers to add the files left out of the plan, if there were any. Otherwise it closes on the
  // last kind's sentence.
  if (!saved) out += format(s::ask_again, {s::nothing_saved});
  else if (not_in_plan == 1) out += format(s::if_you_want, {"that file", "it"});
  else if (not_in_plan > 1) out += format(s::if_you_want, {"those files", "them"});
  return out;
}

// A file whose name cannot be shown is called "a file" when it comes first and "another file"
// after that. For example, a hidden deleted file followed by b.txt saved again gives "a file was
// deleted" and "b.txt was saved again", which and_list then joins.
std::string what_changed(const ChangeReport& changes) {
  std::vector<std::string> phrases;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto name = shown_name(changes[i].first);
    std::string shown = name ? *name : (i == 0 ? "a file" : "another file");
    phrases.push_back(shown + " " + std::string(words_of(changes[i].second)));
  }
  return and_list(phrases);
}

// When count is 1, only the first change is worded. Otherwise every change is listed. When signer
// is set, the ending adds the signer sentence, the history sentence and the question, instead of
// the nothing-saved tail.
std::string changed_during_build_message_for(const ChangeReport& changes, std::size_t count, bool signer) {
  std::string x, y;
  if (count == 1) {
    auto name = shown_name(changes.front().first);
    x = (name ? *name : std::string("one of the files in this change")) + " " + std::string(words_of(changes.front().second)) +
        " during the build";
    y = s::as_you_left_it;
  } else {
    x = what_changed(changes) + " during the build";
    y = s::as_you_left_them;
  }
  if (!signer)
    return format(s::changed_during_nothing, {x}) + " " + y + ". " + format(s::changed_during_nothing_tail, {s::nothing_saved});
  return format(s::changed_during_signer, {x}) + " " + y + ". " + std::string(s::signer_added) + " " +
         std::string(s::nothing_in_history) + " " + std::string(s::ask_if_still_wanted);
}

// Uses the same singular or plural choice as above. When rest_unchanged is set, a sentence says
// the other files remain. When repo_notice is set, the short notice is added. The check-then-ask
// sentence always ends the message.
std::string changed_after_write_message(const ChangeReport& changes, std::size_t count, bool rest_unchanged,
                                        bool repo_notice) {
  std::string first, tail;
  if (count == 1) {
    auto name = shown_name(changes.front().first);
    first = format(s::changed_after_one, {name ? *name : std::string("one of the files it wrote"),
                                          words_of(changes.front().second)});
    tail = s::stays_now;
  } else {
    first = format(s::changed_after_some, {what_changed(changes)});
    tail = s::stay_now;
  }
  std::string out = format(s::so_nothing_saved, {first, tail});
  if (rest_unchanged) out += s::rest_still_there;
  if (repo_notice) out += " " + std::string(s::repo_notice_short);
  out += s::check_then_ask;
  return out;
}

// Only the signer variant is a template; it takes the signer sentence as its argument.
std::string page_undone_message(bool signer) {
  return signer ? format(s::page_undone_signer, {s::signer_added}) : std::string(s::page_undone);
}
// The undo sentence is followed by left_sentences, which name the files that did not come back as
// they were.
std::string page_undo_incomplete_message(const Left& left) { return std::string(s::page_undo_incomplete) + left_sentences(left); }
std::string write_failed_put_back_message(bool signer) {
  return signer ? format(s::write_put_back_signer, {s::signer_added}) : std::string(s::write_put_back);
}
std::string write_failed_incomplete_message(const Left& left) { return std::string(s::write_incomplete) + left_sentences(left); }
// Files left behind take precedence: when any are left, the signer flag is ignored and the
// incomplete disk-full sentence is followed by left_sentences.
std::string write_failed_disk_full_message(bool signer, const Left& left) {
  if (!left.empty()) return std::string(s::write_incomplete_disk_full) + left_sentences(left);
  return signer ? format(s::write_put_back_signer_disk_full, {s::signer_added}) : std::string(s::write_put_back_disk_full);
}

// a counts files saved again since, and e counts files that could not be put back. For the
// subject: one showable file gives "The file X". Several files, at least one showable, give "The
// files " plus name_phrase. When no name is showable, the bare counted phrase is used.
std::string left_sentences(const Left& left) {
  std::string out;
  std::size_t a = left.changed_since.size(), e = left.not_put_back.size();
  if (a > 0) {
    std::size_t shown = 0;
    for (const auto& p : left.changed_since)
      if (shown_name(p)) ++shown;
    std::string subject;
    if (a == 1 && shown == 1) subject = "The file " + left.changed_since.front();
    else if (shown > 0) subject = "The files " + name_phrase(left.changed_since, false);
    else subject = name_phrase(left.changed_since, true);
    out += format(a == 1 ? s::saved_again_one : s::saved_again_some, {subject});
  }
  if (e > 0) out += format(s::could_not_put_back, {name_phrase(left.not_put_back, false)});
  // check_it applies only when the two lists together hold exactly one file. For example, a=1 with
  // e=0 gives check_it, while a=1 with e=1, or both lists empty, gives check_them.
  out += a + e == 1 ? s::check_it : s::check_them;
  return out;
}

ExecutorFileError founder_correction(const ExecutorFileError& c) {
  const std::string_view tail = " is a new file: the plan said to change it, but it didn't exist yet.";
  // Recognises three wordings for a planned change that created a new file. It rewrites the note
  // with the created-as-new sentence. When the name cannot be shown, the note gets an empty path
  // and the generic sentence instead.
  if (c.reason.starts_with("MURN created ") || c.reason.starts_with("I created ") || c.reason.ends_with(tail)) {
    if (auto name = shown_name(c.path)) return {*name, format(s::created_as_new, {*name})};
    return {"", std::string(s::created_one_as_new)};
  }
  return c;
}

// A null input stays null, which is distinct from an empty list. Corrections are dropped when
// their path could hide text, looks like a key, or already has a left-out note, so that no file is
// reported twice.
std::optional<std::vector<ExecutorFileError>> shown_corrections(
    const std::optional<std::vector<ExecutorFileError>>& corrections, const std::vector<ExecutorFileError>& notes) {
  if (!corrections) return std::nullopt;
  std::vector<ExecutorFileError> out;
  for (const auto& c : *corrections) {
    if (!file_names::hidden_text_free(c.path) || file_names::key_shaped(c.path)) continue;
    if (std::any_of(notes.begin(), notes.end(), [&](const auto& n) { return n.path == c.path; })) continue;
    out.push_back(founder_correction(c));
  }
  return out;
}

std::string nothing_written(std::string_view text) {
  // Text that already says nothing was saved or written is returned unchanged, so applying this
  // twice adds the sentence only once.
  if (text.find(s::nothing_saved) != std::string_view::npos || text.find("nothing was written") != std::string_view::npos ||
      text.find("Nothing was written") != std::string_view::npos)
    return std::string(text);
  auto end = text.find_last_not_of(" \t\r\n\f\v");
  // Trailing whitespace is trimmed before the sentence is appended after one space. For example,
  // "Build stopped.\n" becomes "Build stopped. " followed by the nothing-saved sentence. Text that
  // is all whitespace becomes just a space and the sentence.
  std::string trimmed(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
  return trimmed + " " + std::string(s::nothing_saved);
}

// Returns nullopt when the root is usable, and otherwise the sentence to show. An empty path, a
// path not starting with '/', and a path that is missing or not a folder each have their own
// sentence.
std::optional<std::string> validate_project_root(const std::string& path) {
  if (path.empty()) return std::string(s::no_folder);
  if (path.front() != '/') {
    // Logs only the length, not the path itself.
    diag(tag::executor, "Refused a partial project location (" + std::to_string(path.size()) + " characters)");
    return std::string(s::partial_location);
  }
  struct stat st{};
  // stat follows symbolic links, so a link to a folder is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    diag(tag::executor, "The project folder is missing: " + path);
    return std::string(s::folder_missing);
  }
  return std::nullopt;
}

}  // namespace murn::executor
