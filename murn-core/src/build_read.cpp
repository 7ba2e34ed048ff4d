/*
 * Reads the files a build plans to change, and checks every planned path before anything is handed
 * on. read_for_build first refuses a missing or over-wide project folder. It then checks each file
 * to be created for where it would land. Each file to modify goes through path, type, link, size,
 * text and key tests, and the first failure becomes the one refusal returned. Key detection joins
 * the checker's verdict with velmor's spans in flagged_places, and key_test lets only tokens that
 * public_by_design accepts stay in a file. build_refusal_message turns a refusal into the sentence
 * shown to the user.
 */
#include <sys/stat.h>

#include <algorithm>

#include "murn/file_names.h"
#include "murn/project_read.h"
#include "murn/sentences.h"
#include "murn/text.h"
#include "murn/velmor.h"
#include "read_internal.h"

namespace murn::project_read {
using namespace detail;

namespace {
using K = BuildInputRefusal::Kind;

// A text that starts with this prefix counts as public by design when everything after it is
// URL-safe; an empty remainder also passes.
constexpr std::string_view supabase_publishable_prefix = "sb_publishable_";

// True only when every character is an ASCII letter, digit, '_' or '-'; all_of makes an empty text
// true.
bool url_safe(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Trims first, then strips any run of quote marks from each end on its own, so mismatched ends
// such as a double quote on the left and a backtick on the right also go; quotes inside the text
// stay.
std::string_view unquoted(std::string_view s) {
  s = text::trim(s);
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

// Always yields at least one piece: an empty text gives one empty piece, "a..b" gives "a", "" and
// "b", and a trailing dot gives a trailing empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find('.', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Counts matches that do not overlap, since each search resumes just past the last match.
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

BuildInputRefusal refusal(K kind, std::string_view path = {}) { return BuildInputRefusal{kind, std::string(path)}; }

// Where `code` names a failed check: 0 cannot run, 1 a place that does not map.
BuildInputRefusal for_error(int code, std::string_view path) {
  // Code 0 drops the path because no file could be judged; every other code, not only 1, names the
  // file as holding a key.
  return code == 0 ? refusal(K::not_checked) : refusal(K::holds_key, path);
}

// The key test of one text: nothing when clean.
std::optional<BuildInputRefusal> key_test(std::string_view text, bool config_file, const KeyChecker& check,
                                          std::string_view path) {
  // Each flagged range must be a public-by-design token or the file is refused; a text with no
  // flagged range passes at once.
  auto flagged = flagged_places(text, config_file, check);
  if (auto* code = std::get_if<int>(&flagged)) return for_error(*code, path);
  const auto& ranges = std::get<std::vector<ByteRange>>(flagged);
  if (ranges.empty()) return std::nullopt;
  for (const auto& r : ranges) {
    std::string_view piece = text.substr(r.start, r.end - r.start);
    if (!public_by_design(piece)) return refusal(K::holds_key, path);
    // A three-part token also has its parts rescanned one by one, without the config-file spans,
    // so a key hidden inside an allowed token still refuses.
    auto parts = split_dots(unquoted(piece));
    if (parts.size() == 3) {
      // The payload is scanned decoded; a middle that fails to decode is scanned as an empty text.
      std::string middle = lenient(base64url_decode(parts[1]).value_or(""));
      for (std::string_view part : {parts[0], std::string_view(middle), parts[2]}) {
        auto inner = flagged_places(part, false, check);
        if (auto* code = std::get_if<int>(&inner)) return for_error(*code, path);
        if (!std::get<std::vector<ByteRange>>(inner).empty()) return refusal(K::holds_key, path);
      }
    }
  }
  // After the tolerated tokens are replaced by the set-aside marker, the whole text is scanned
  // again, so a key that stands outside them, or that the replacement brings to light, still
  // refuses.
  std::string copy = replaced(text, ranges, kPublicKeySetAside);
  auto again = flagged_places(copy, config_file, check);
  if (auto* code = std::get_if<int>(&again)) return for_error(*code, path);
  if (!std::get<std::vector<ByteRange>>(again).empty()) return refusal(K::holds_key, path);
  return std::nullopt;
}

// A planned file that is not read: the nearest existing folder above it must lie inside the
// project and not be a secret place.
std::optional<BuildInputRefusal> new_file_test(const fs::path& folder, const std::string& rel, std::string_view planned) {
  // Walks up from the planned path until lstat finds something; lstat does not follow links, so a
  // link stops the walk and its canonical form decides.
  fs::path at = folder / rel;
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0) {
    // Stops at the filesystem root, or when no relative part is left to drop.
    if (!at.has_relative_path() || at == at.parent_path()) break;
    at = at.parent_path();
  }
  auto canon = canonical_or_none(at);
  // A place that cannot be resolved counts as outside, just like one that resolves beyond the
  // project.
  if (!canon || !inside(folder, *canon)) return refusal(K::outside, planned);
  if (*canon == folder) return std::nullopt;
  // Only the part below the project folder is matched against the denied places.
  if (denied(lenient(*below(folder, *canon)))) return refusal(K::secret_file, planned);
  return std::nullopt;
}

}  // namespace

// Accepts unpadded base64url only: '=' or any other stray character fails. A length of 4n+1 cannot
// carry a whole byte. Six bits go in per character and a byte comes out whenever eight are held,
// so 2 characters (12 bits) give 1 byte, 3 give 2 and 4 give 3; fewer than 8 leftover bits are
// dropped.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // At most 12 bits are ever needed below the shift, so bits lost when the 32-bit accumulator
    // wraps never matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Two forms are accepted: the publishable prefix followed by URL-safe text, or a three-part token
// that velmor sees as exactly one read-only span covering the whole unquoted text.
bool public_by_design(std::string_view raw) {
  std::string_view s = unquoted(raw);
  if (s.size() >= supabase_publishable_prefix.size() && s.starts_with(supabase_publishable_prefix))
    return url_safe(s.substr(supabase_publishable_prefix.size()));
  auto spans = velmor::read_only_secret_spans(s);
  // "eyJ" is '{"' in Base64url: the usual start of a token's header.
  if (spans.size() != 1 || spans[0].start != 0 || spans[0].end != s.size() || s.size() <= 2 || !s.starts_with("eyJ"))
    return false;
  auto parts = split_dots(s);
  if (parts.size() != 3) return false;
  // All three parts must be non-empty and URL-safe before any decoding is tried.
  for (auto p : parts)
    if (p.empty() || !url_safe(p)) return false;
  auto header = base64url_decode(parts[0]);
  if (!header) return false;
  auto header_json = parse_strict(*header);
  if (!header_json || !header_json->is_object()) return false;
  auto payload = base64url_decode(parts[1]);
  if (!payload) return false;
  std::string payload_text = lenient(*payload);
  // A payload that names "role" twice, or holds that quoted word anywhere else, is refused before
  // parsing, so nothing rests on which duplicate a parser would keep.
  if (count_of(payload_text, "\"role\"") != 1) return false;
  auto payload_json = parse_strict(payload_text);
  if (!payload_json || !payload_json->is_object()) return false;
  auto role = payload_json->find("role");
  // Only the string "anon" passes; a missing role or one of another type is refused.
  return role != payload_json->end() && role->is_string() && role->get<std::string>() == "anon";
}

// Returns 0 when the checker could not run, and 1 when its positions cannot be mapped to byte
// ranges. Otherwise it returns the checker's ranges plus velmor's read-only spans, plus the
// config-file spans when asked, merged together.
std::variant<std::vector<ByteRange>, int> flagged_places(std::string_view text, bool config_file,
                                                         const KeyChecker& check) {
  KeyVerdict verdict = check(text);
  if (verdict.kind == KeyVerdict::Kind::could_not_check) return 0;
  std::vector<ByteRange> ranges;
  if (verdict.kind == KeyVerdict::Kind::key_found) {
    auto mapped = byte_ranges(text, verdict.at);
    if (!mapped) return 1;
    ranges = std::move(*mapped);
  }
  for (const auto& s : velmor::read_only_secret_spans(text)) ranges.push_back({s.start, s.end});
  if (config_file)
    for (const auto& s : velmor::config_file_spans(text)) ranges.push_back({s.start, s.end});
  return merged(std::move(ranges));
}

// held comes only from the checker's held positions and stays empty when there is no checker; all
// adds velmor's certain spans to held. The error codes mean the same as in flagged_places.
std::variant<CertainKeys, int> certain_keys(std::string_view text, const KeyChecker& check) {
  CertainKeys out;
  if (check) {
    KeyVerdict verdict = check(text);
    if (verdict.kind == KeyVerdict::Kind::could_not_check) return 0;
    if (verdict.kind == KeyVerdict::Kind::key_found) {
      auto held = byte_ranges(text, verdict.held);
      if (!held) return 1;
      out.held = merged(std::move(*held));
    }
  }
  std::vector<ByteRange> all = out.held;
  for (const auto& s : velmor::certain_secret_spans(text)) all.push_back({s.start, s.end});
  out.all = merged(std::move(all));
  return out;
}

std::variant<BuildInputs, BuildInputRefusal> read_for_build(const fs::path& project,
                                                            const std::vector<std::string>& to_modify,
                                                            const std::vector<std::string>& to_create,
                                                            const KeyChecker& check) {
  auto folder = canonical_or_none(project);
  // A project that cannot be resolved is reported as not checked, with no file named.
  if (!folder) return refusal(K::not_checked);
  WideFolder wide = wide_project_folder(*folder, home_folder());
  // The wide-folder refusal carries which kind of wide folder it is; build_refusal_message picks
  // its sentence from that.
  if (wide != WideFolder::none) return BuildInputRefusal{K::wide_folder, "", wide};

  // Every planned new file is checked before any file is opened, so a bad creation stops the build
  // before anything is read.
  for (const auto& planned : to_create) {
    auto rel = lexical(planned);
    if (auto* r = std::get_if<BuildInputRefusal>(&rel)) return *r;
    if (auto r = new_file_test(*folder, std::get<std::string>(rel), planned)) return *r;
  }

  BuildInputs out;
  std::size_t total = 0;
  for (const auto& planned : to_modify) {
    auto lex = lexical(planned);
    if (auto* r = std::get_if<BuildInputRefusal>(&lex)) return *r;
    const std::string& rel = std::get<std::string>(lex);
    // The name is approved before touching the disk, and again after resolving at 226, because a
    // link can resolve to a different name.
    if (!approved(rel)) return refusal(K::not_code_or_text, planned);
    fs::path joined = *folder / rel;
    struct stat st {};
    // A planned file that does not exist yet is checked like a new file and is left out of the
    // result.
    if (::lstat(joined.c_str(), &st) != 0) {
      if (auto r = new_file_test(*folder, rel, planned)) return *r;
      continue;
    }
    auto canon = canonical_or_none(joined);
    if (!canon) return refusal(K::outside, planned);
    auto rest = below(*folder, *canon);
    if (!rest) return refusal(K::outside, planned);
    std::string rest_text = lenient(*rest);
    // Backslashes become slashes so that the denied and approved tests see one separator.
    std::replace(rest_text.begin(), rest_text.end(), '\\', '/');
    if (denied(rest_text)) return refusal(K::secret_file, planned);
    if (!approved(rest_text)) return refusal(K::not_code_or_text, planned);
    // Running lstat on the canonical path sees the final target; anything but a regular file, such
    // as a directory or a device, is refused as not text.
    if (::lstat(canon->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refusal(K::not_text, planned);
    // A file with more than one hard link is refused, since its contents are also reachable under
    // a name the checks above never saw.
    if (st.st_nlink > 1) return refusal(K::linked, planned);
    if (static_cast<std::uint64_t>(st.st_size) > kBuildFileLimit) return refusal(K::too_large, planned);
    // The device and inode from the lstat are passed on so the open can be tied to the file just
    // examined; a failed open is reported as linked.
    auto file = open_checked(*canon, static_cast<std::int32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    if (!file) return refusal(K::linked, planned);
    // Reading one byte past the limit shows a file that grew after the lstat as too large.
    auto bytes = read_prefix(std::move(*file), kBuildFileLimit + 1);
    if (!bytes) return refusal(K::not_text, planned);
    if (bytes->size() > kBuildFileLimit) return refusal(K::too_large, planned);
    total += bytes->size();
    // The running total counts every file accepted so far plus this one, and this file is the one
    // named when the total overflows.
    if (total > kBuildTotalLimit) return refusal(K::too_large, planned);
    if (bytes->find('\0') != std::string::npos || !check_utf8(*bytes).valid) return refusal(K::not_text, planned);
    // Config files get the extra config-file spans in the key scan.
    if (auto r = key_test(*bytes, is_config_file(planned), check, planned)) return *r;
    out.emplace(planned, std::move(*bytes));
  }
  return out;
}

// The path is shown only when it is safe to echo. Otherwise a capitalised generic name is put in
// its place, so the message never repeats hidden text, an overlong name or a key-shaped name.
std::string build_refusal_message(const BuildInputRefusal& refusal) {
  namespace s = sentences::projects;
  std::string name = refusal.path;
  // Every sentence opens with the name.
  if (!file_names::hidden_text_free(name) || name.size() > 120 || file_names::key_shaped(name))
    name = file_names::capitalise(s::planned_file_unnamed);
  auto with = [&](std::string_view pattern) { return sentences::format(pattern, {name}); };
  switch (refusal.kind) {
    case K::holds_key: return with(s::build_input_holds_key);
    case K::secret_file: return with(s::build_input_secret_file);
    case K::outside: return with(s::build_input_outside);
    case K::linked: return with(s::build_input_linked);
    case K::not_code_or_text: return with(s::build_input_not_code_or_text);
    case K::not_text: return with(s::build_input_not_text);
    case K::too_large: return with(s::build_input_too_large);
    // These kinds use fixed sentences that carry no file name.
    case K::not_checked: return std::string(s::build_input_not_checked);
    case K::hides_text: return std::string(s::build_input_hides_text);
    case K::name_too_long: return std::string(s::build_input_name_too_long);
    // A wide-folder refusal falls through to the second switch, which picks the sentence from the
    // refusal's wide value.
    case K::wide_folder: break;
  }
  switch (refusal.wide) {
    case WideFolder::disk: return std::string(s::read_folder_disk);
    case WideFolder::home: return std::string(s::read_folder_home);
    case WideFolder::above_home: return std::string(s::read_folder_above_home);
    case WideFolder::library: return std::string(s::read_folder_library);
    case WideFolder::system: return std::string(s::read_folder_system);
    case WideFolder::other_user: return std::string(s::read_folder_other_user);
    case WideFolder::secret:
    case WideFolder::none: break;
  }
  // Reached for the secret and none cases and for any value neither switch lists.
  return std::string(s::read_folder_secret);
}

}  // namespace murn::project_read
