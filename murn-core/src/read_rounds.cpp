/*
 * Lets a chat about a project read project files under limits, blanking keys before any content
 * leaves. chat_with_project sends up to three requests through `send`. When an answer asks to read
 * paths, read_round resolves, opens and reads each one against a ReadBudget shared by all rounds
 * of the question, and blank_keys_in replaces what the key checker and the secret-span finders
 * flag. The file list sent with each request comes from walk_project through checked_listing.
 * byte_ranges, merged and replaced turn the checker's UTF-16 places into one byte-level
 * substitution.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "murn/project_read.h"
#include "murn/sentences.h"
#include "murn/text.h"
#include "murn/velmor.h"
#include "read_internal.h"

namespace murn::project_read {
using namespace detail;

namespace {

// Texts placed in a read's note, telling the model why a path gave no content or only cut content.
constexpr std::string_view note_not_found = "not found in the project";
constexpr std::string_view note_five_files = "not read: at most 5 files can be read for one question";
constexpr std::string_view note_limit = "not read: the limit for this question was reached";
constexpr std::string_view note_not_text = "not a text file";
constexpr std::string_view note_not_checked = "not sent: it could not be checked for keys";
constexpr std::string_view note_cut_40k = "file cut at 40 KB";
constexpr std::string_view note_cut_limit = "file cut: the limit for this question was reached";
constexpr std::string_view note_too_wide = "not opened: this project's folder is too wide to read safely";

// True at the end of the text or at any byte that is not a UTF-8 continuation byte, so cutting or
// replacing there never splits a character; past the end is false.
bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// Secret-shaped byte ranges, whatever the key checker says; config files also get their
// config-specific spans. Used to blank text and again afterwards to confirm that nothing of that
// shape remains.
std::vector<ByteRange> shape_ranges(std::string_view text, bool config_file) {
  std::vector<ByteRange> out;
  for (const auto& s : velmor::read_only_secret_spans(text)) out.push_back({s.start, s.end});
  if (config_file)
    for (const auto& s : velmor::config_file_spans(text)) out.push_back({s.start, s.end});
  return out;
}

}  // namespace

namespace detail {

// Builds a table from UTF-16 unit to byte offset: one entry per character, a `none` entry for the
// second unit of a four-byte character (a surrogate pair in UTF-16), and a final entry for the
// end. For a€b the table is [0,1,4,5], so place {1,2} becomes bytes {1,4}. If any place maps to
// `none` or runs past the end, the whole call gives nullopt, so no key is left half-blanked.
std::optional<std::vector<ByteRange>> byte_ranges(std::string_view text, const std::vector<Place>& places) {
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> at_unit;  // UTF-16 offset -> byte offset at a character boundary
  at_unit.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    at_unit.push_back(i);
    if (len == 4) at_unit.push_back(none);
    i += len;
  }
  at_unit.push_back(text.size());
  auto map = [&](std::uint64_t unit) -> std::optional<std::size_t> {
    if (unit >= at_unit.size() || at_unit[unit] == none) return std::nullopt;
    return at_unit[unit];
  };
  std::vector<ByteRange> out;
  for (const auto& p : places) {
    auto s = map(p.start), e = map(p.end);
    if (!s || !e || *e < *s) return std::nullopt;
    out.push_back({*s, *e});
  }
  return out;
}

// Example: {5,8},{0,3},{3,4} sort to {0,3},{3,4},{5,8}. {3,4} touches {0,3} because 3 <= 3, so the
// result is {0,4},{5,8}, the sorted, disjoint form `replaced` needs.
std::vector<ByteRange> merged(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::vector<ByteRange> out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.start <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Copies the gaps between the ranges and puts `with` in place of each range. Ranges must be
// sorted, disjoint and within the text. For key=abc with range {4,7} and `with` X, the result is
// key=X.
std::string replaced(std::string_view text, const std::vector<ByteRange>& ranges, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  for (const auto& r : ranges) {
    out.append(text.substr(at, r.start - at));
    out.append(with);
    at = r.end;
  }
  out.append(text.substr(at));
  return out;
}

// Depth-first walk using an explicit stack of relative folder paths, starting at the project root
// (the empty path). `examined` counts entries across all folders, so the walk stops after
// kListEntriesExamined entries however deep it goes. Folders that cannot be opened are skipped.
Listing walk_project(const fs::path& project) {
  Listing out;
  std::vector<std::string> stack{""};
  std::size_t examined = 0;
  while (!stack.empty() && examined < kListEntriesExamined) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    fs::path dir_path = rel.empty() ? project : project / rel;
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) continue;
    int dfd = ::dirfd(dir);
    while (examined < kListEntriesExamined) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) break;
      std::string_view raw(e->d_name);
      if (raw == "." || raw == "..") continue;
      ++examined;
      struct stat st {};
      // The stat does not follow links, so a symlink is neither a folder nor a regular file here
      // and is never followed or listed; other file types are dropped as well.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      std::string name = lenient(raw);
      std::string path = rel.empty() ? name : rel + "/" + name;
      std::replace(path.begin(), path.end(), '\\', '/');
      // The folders above already passed `denied`, so the name alone decides (backslashes aside).
      if (name.find('\\') != std::string::npos ? denied(path) : denied_leaf(name)) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(path));
      } else if (approved(path)) {
        out.paths.push_back(std::move(path));
      }
    }
    ::closedir(dir);
  }
  // Sorting before the cut keeps the first paths by name, not by walk order. With 350 paths and a
  // limit of 300, cut would be 50.
  std::sort(out.paths.begin(), out.paths.end());
  if (out.paths.size() > kListPaths) {
    out.cut = out.paths.size() - kListPaths;
    out.paths.resize(kListPaths);
  }
  return out;
}

// The checker first sees all paths joined by newlines in one call. Only when that call finds a key
// is each path checked alone, and any path not clear is dropped. Paths with secret-shaped spans
// are dropped in every case. A first check that cannot run gives nullopt, so no list goes out
// unchecked.
std::optional<Listing> checked_listing(const fs::path& project, const KeyChecker& check) {
  Listing listing = walk_project(project);
  std::string all;
  for (std::size_t i = 0; i < listing.paths.size(); ++i) {
    if (i) all += '\n';
    all += listing.paths[i];
  }
  KeyVerdict verdict = check(all);
  if (verdict.kind == KeyVerdict::Kind::could_not_check) return std::nullopt;
  std::vector<std::string> kept;
  for (auto& p : listing.paths) {
    if (verdict.kind == KeyVerdict::Kind::key_found && check(p).kind != KeyVerdict::Kind::clear) continue;
    if (!velmor::read_only_secret_spans(p).empty()) continue;
    kept.push_back(std::move(p));
  }
  listing.paths = std::move(kept);
  return listing;
}

}  // namespace detail

ordered_json to_json(const ProjectRead& read) {
  ordered_json out = ordered_json::object();
  out["path"] = read.path;
  if (read.content) out["content"] = *read.content;
  if (read.note) out["note"] = *read.note;
  return out;
}

ordered_json to_json(const RefusedFile& refused) {
  return ordered_json{{"path", refused.path}, {"reason", std::string(reason_name(refused.reason))}};
}

Result<RefusedFile> refused_file_from_json(const json& value) {
  if (!value.is_object()) return fail("a refused file must be an object, not " + json_type_name(value));
  auto path = value.find("path");
  auto reason = value.find("reason");
  if (path == value.end()) return fail("missing field `path`");
  if (reason == value.end()) return fail("missing field `reason`");
  if (!path->is_string()) return fail("`path` must be a string, not " + json_type_name(*path));
  if (!reason->is_string()) return fail("`reason` must be a string, not " + json_type_name(*reason));
  auto r = reason_from_name(reason->get<std::string>());
  if (!r) return fail("unknown variant `" + reason->get<std::string>() + "` for `reason`");
  return RefusedFile{path->get<std::string>(), *r};
}

std::optional<std::vector<std::string>> file_list(const fs::path& project, const KeyChecker& check) {
  auto listing = checked_listing(project, check);
  if (!listing) return std::nullopt;
  std::vector<std::string> out = std::move(listing->paths);
  if (listing->cut > 0) out.push_back(sentences::format("… and {} more files", {std::to_string(listing->cut)}));
  return out;
}

// Ranges come from the checker's places (only when it reports a key) and from the shape finders.
// All of them must sit on character boundaries before they are merged and replaced with
// kHiddenKey. The result is checked again by both, and nullopt is returned unless both now find
// nothing. Text with no ranges is returned unchanged.
std::optional<std::string> blank_keys_in(std::string_view text, bool config_file, const KeyChecker& check) {
  KeyVerdict verdict = check(text);
  if (verdict.kind == KeyVerdict::Kind::could_not_check) return std::nullopt;
  std::vector<ByteRange> ranges;
  if (verdict.kind == KeyVerdict::Kind::key_found) {
    auto mapped = byte_ranges(text, verdict.at);
    if (!mapped) return std::nullopt;
    ranges = std::move(*mapped);
  }
  auto shapes = shape_ranges(text, config_file);
  ranges.insert(ranges.end(), shapes.begin(), shapes.end());
  if (ranges.empty()) return std::string(text);
  for (const auto& r : ranges) {
    if (r.end < r.start || !on_boundary(text, r.start) || !on_boundary(text, r.end)) return std::nullopt;
  }
  std::string out = replaced(text, merged(std::move(ranges)), kHiddenKey);
  if (check(out).kind != KeyVerdict::Kind::clear || !shape_ranges(out, config_file).empty()) return std::nullopt;
  return out;
}

// Once the project resolves, each asked path that is not blank or a repeat gets one entry in
// `reads`, holding either content or a note. Refusals also go into `refused`, and only sent files
// go into `files_read`. The budget is spent only on files actually sent.
Round read_round(const fs::path& project, const std::vector<std::string>& requested, ReadBudget& budget,
                 const KeyChecker& check) {
  Round round;
  auto canon = canonical_or_none(project);
  // Every requested string, untrimmed and including blanks and repeats, is noted as not found.
  if (!canon) {
    for (const auto& p : requested) round.reads.push_back({p, std::nullopt, std::string(note_not_found)});
    return round;
  }
  std::vector<std::string> seen;
  for (const auto& asked : requested) {
    // Trimming comes before the duplicate check, so " a" and "a" count as one request.
    std::string path(text::trim(asked));
    if (path.empty() || std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    auto noted = [&](std::string_view note) { round.reads.push_back({path, std::nullopt, std::string(note)}); };

    Resolved r = resolve(*canon, path);
    if (auto* refused = std::get_if<Refused>(&r)) {
      round.refused.push_back({path, refused->reason});
      noted(refused->note);
      continue;
    }
    if (std::holds_alternative<NotFound>(r)) {
      noted(note_not_found);
      continue;
    }
    const Found& found = std::get<Found>(r);
    if (budget.files_left == 0) {
      noted(note_five_files);
      continue;
    }
    if (budget.bytes_left == 0) {
      noted(note_limit);
      continue;
    }
    auto file = open_checked(found.path, found.device, found.inode);
    if (!file) {
      noted(note_not_found);
      continue;
    }
    std::uint64_t size = file->size();
    auto bytes = read_prefix(std::move(*file), kReadBytesPerFile);
    if (!bytes) {
      noted(note_not_found);
      continue;
    }
    if (std::string_view(*bytes).substr(0, kNulScanBytes).find('\0') != std::string_view::npos) {
      noted(note_not_text);
      continue;
    }
    Utf8Check utf8 = check_utf8(*bytes);
    if (!utf8.valid) {
      // A prefix read may end inside a character. Only that trailing fragment is dropped;
      // ill-formed bytes anywhere else reject the file.
      if (!utf8.incomplete_at_end) {
        noted(note_not_text);
        continue;
      }
      bytes->resize(utf8.valid_up_to);
    }
    auto hidden = blank_keys_in(*bytes, is_config_file(found.path.native()), check);
    if (!hidden) {
      round.refused.push_back({path, RefuseReason::not_checked});
      noted(note_not_checked);
      continue;
    }
    // The cap is the smaller of the per-file limit and the bytes the question has left, and the
    // cut backs up to a character start. With 10 bytes left and a three-byte character at bytes 9
    // to 11, the text is cut to 9 bytes.
    std::size_t amount = std::min(kSendBytesPerFile, budget.bytes_left);
    bool cut = false;
    if (hidden->size() > amount) {
      std::size_t at = amount;
      while (at > 0 && !on_boundary(*hidden, at)) --at;
      hidden->resize(at);
      cut = true;
    }
    // A file longer than the prefix read counts as cut even when the blanked text fit.
    if (size > bytes->size()) cut = true;
    std::optional<std::string> note;
    // The note names the per-file limit when that limit, not the remaining budget, was the smaller
    // cap.
    if (cut) note = std::string(budget.bytes_left >= kSendBytesPerFile ? note_cut_40k : note_cut_limit);
    budget.files_left -= 1;
    budget.bytes_left -= hidden->size();
    round.files_read.push_back(path);
    round.reads.push_back({path, std::move(*hidden), std::move(note)});
  }
  return round;
}

// Sends at most three requests, each with the question, the file list and all reads so far;
// ChatCall's last field is true only on the third request when there is a project. The loop ends
// at an answer that has a non-null error or asks for nothing, or when there is no project. Reads
// happen only after the first two answers. files_read and files_refused are added to whichever
// answer ends the loop.
Result<ordered_json> chat_with_project(const ChatQuestion& question, const std::optional<fs::path>& project,
                                       const std::optional<fs::path>& home, const KeyChecker& check,
                                       const SendChat& send) {
  WideFolder wide = WideFolder::none;
  std::optional<std::vector<std::string>> files;
  if (project) {
    fs::path folder = canonical_or_none(*project).value_or(*project);
    std::optional<fs::path> home_form;
    if (home) home_form = canonical_or_none(*home).value_or(*home);
    wide = wide_folder(folder, home_form);
    if (wide == WideFolder::none) {
      files = file_list(*project, check);
    } else {
      files = std::vector<std::string>{std::string(kTooWideListLine)};
    }
  }

  std::vector<ProjectRead> reads;
  std::vector<std::string> files_read;
  std::vector<RefusedFile> refused;
  ReadBudget budget;
  ordered_json answer;
  for (int request = 0; request < 3; ++request) {
    ChatCall call{question, files, reads, project.has_value() && request == 2};
    auto sent = send(call);
    if (!sent) return fail(sent.error());
    answer = std::move(*sent);

    std::vector<std::string> asked;
    if (auto it = answer.find("read_request"); it != answer.end() && it->is_array()) {
      for (const auto& p : *it)
        if (p.is_string()) asked.push_back(p.get<std::string>());
    }
    answer["read_request"] = ordered_json::array();
    auto error = answer.find("error");
    bool has_error = error != answer.end() && !error->is_null();
    if (!project || has_error || asked.empty()) break;

    bool last = request == 2;
    if (wide != WideFolder::none) {
      // The wide-folder reason is added to `refused` once per question, with an empty path,
      // however many rounds ask.
      RefuseReason reason = *reason_for(wide);
      if (std::none_of(refused.begin(), refused.end(), [&](const RefusedFile& f) { return f.reason == reason; }))
        refused.push_back({"", reason});
      if (!last) {
        for (const auto& p : asked) reads.push_back({p, std::nullopt, std::string(note_too_wide)});
        continue;
      }
    } else if (!last) {
      Round round = read_round(*project, asked, budget, check);
      reads.insert(reads.end(), round.reads.begin(), round.reads.end());
      files_read.insert(files_read.end(), round.files_read.begin(), round.files_read.end());
      refused.insert(refused.end(), round.refused.begin(), round.refused.end());
      continue;
    }
    // Still asking to read after the last pass.
    auto content = answer.find("content");
    if (content == answer.end() || !content->is_string() || text::blank(content->get<std::string>()))
      answer["content"] = std::string(sentences::projects::could_not_look_further);
    answer["plan_requested"] = false;
    break;
  }
  answer["files_read"] = files_read;
  ordered_json refused_json = ordered_json::array();
  for (const auto& f : refused) refused_json.push_back(to_json(f));
  answer["files_refused"] = std::move(refused_json);
  return answer;
}

}  // namespace murn::project_read
