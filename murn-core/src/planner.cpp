/*
 * Builds the context handed to the planner for one request: the project's file listing plus
 * excerpts of lines that mention words from the request. request_words reduces the request to
 * distinct lowercase ASCII words of four or more characters, leaving out stop words.
 * planner_context lists the canonical project folder, reads each listed file with a searched
 * extension through resolve, open_checked and read_prefix, and searches the text returned by
 * blank_keys_in. It then ranks files by how many request words they match and writes a capped
 * excerpt into code_hits.
 */
#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "murn/project_read.h"
#include "murn/text.h"
#include "read_internal.h"

namespace murn::project_read {
using namespace detail;

namespace {

constexpr std::array<std::string_view, 109> stop_words = {
    "a",     "an",    "the",   "add",     "to",    "above",  "below", "in",    "on",    "my",     "our",
    "for",   "and",   "or",    "but",     "not",   "is",     "be",    "are",   "was",   "were",   "been",
    "being", "have",  "has",   "had",     "do",    "does",   "did",   "will",  "would", "shall",  "should",
    "can",   "could", "may",   "might",   "must",  "this",   "that",  "these", "those", "it",     "its",
    "of",    "at",    "by",    "from",    "with",  "into",   "onto",  "up",    "down",  "out",    "off",
    "over",  "under", "again", "further", "then",  "once",   "here",  "there", "when",  "where",  "why",
    "how",   "all",   "each",  "every",   "both",  "few",    "more",  "most",  "other", "some",   "such",
    "no",    "only",  "own",   "same",    "so",    "than",   "too",   "very",  "just",  "now",    "also",
    "make",  "create", "need", "want",    "like",  "please", "me",    "you",   "your",  "we",     "they",
    "them",  "us",    "what",  "which",   "who",   "whom",   "if",    "else",  "as",    "about"};

constexpr std::array<std::string_view, 13> searched_extensions = {
    "html", "json", "toml", "yaml", "tsx", "jsx", "css", "yml", "ts", "js", "py", "rs", "md"};

constexpr std::size_t kMinWord = 4;
constexpr std::size_t kSearchedBytes = 262'144;
constexpr std::size_t kExcerptFiles = 8;
constexpr std::size_t kExcerptLines = 24;
constexpr std::size_t kLinesPerFile = 5;
constexpr std::size_t kSnippetChars = 160;

// ASCII text takes the fast path. Anything else is lowercased by ICU with the root locale, so no
// language-specific rules apply.
std::string lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text::ascii_lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct Record {
  std::size_t line;
  std::string snippet;
};

// words counts request words with at least one matching line. records counts matching lines summed
// over words, so a line that matches two words counts twice.
struct Hit {
  std::string path;
  std::vector<std::vector<Record>> by_word;  // one list per request word
  std::size_t words = 0;
  std::size_t records = 0;
};

// Only files whose folded last extension is in searched_extensions are read, so a name with no
// dot, such as "Makefile", is never searched. resolve and open_checked repeat the deny and approve
// checks and confirm the same file. The result is blank_keys_in's output, not the raw bytes.
std::optional<std::string> searchable_text(const fs::path& folder, const std::string& listed, const KeyChecker& check) {
  auto dot = listed.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = folded(std::string_view(listed).substr(dot + 1));
  if (std::find(searched_extensions.begin(), searched_extensions.end(), ext) == searched_extensions.end())
    return std::nullopt;
  Resolved r = resolve(folder, listed);
  auto* found = std::get_if<Found>(&r);
  if (!found) return std::nullopt;
  auto file = open_checked(found->path, found->device, found->inode);
  if (!file) return std::nullopt;
  // Reading one byte past the limit lets a file over 256 KiB be detected and skipped, rather than
  // silently cut short.
  auto bytes = read_prefix(std::move(*file), kSearchedBytes + 1);
  if (!bytes || bytes->size() > kSearchedBytes || bytes->find('\0') != std::string::npos ||
      !check_utf8(*bytes).valid)
    return std::nullopt;
  return blank_keys_in(*bytes, is_config_file(listed), check);
}

}  // namespace

// Splits the lowercased request on Unicode whitespace. Within a piece, only ASCII letters and
// digits are kept, so "dark-mode" becomes "darkmode" and "can't" becomes "cant". For example, "Add
// a dark-mode toggle to the header" gives darkmode, toggle and header.
std::vector<std::string> request_words(std::string_view request) {
  std::string low = lower(request);
  std::vector<std::string> words;
  std::string piece;
  auto keep = [&] {
    if (piece.size() >= kMinWord &&
        std::find(stop_words.begin(), stop_words.end(), piece) == stop_words.end() &&
        std::find(words.begin(), words.end(), piece) == words.end())
      words.push_back(piece);
    piece.clear();
  };
  const auto* p = reinterpret_cast<const uint8_t*>(low.data());
  int32_t len = static_cast<int32_t>(low.size()), i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT yields a negative c for an invalid byte. Such bytes, punctuation and non-ASCII
    // letters are dropped without splitting the piece.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      keep();
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece.push_back(static_cast<char>(c));
    }
  }
  keep();
  return words;
}

// The result stays empty when the folder has no canonical form, is too wide, or cannot be listed.
// The file listing is filled in before the word check, so a request with no usable words still
// gets the listing.
PlannerContext planner_context(const fs::path& project, std::string_view request,
                               const std::optional<fs::path>& home, const KeyChecker& check) {
  PlannerContext out;
  auto folder = canonical_or_none(project);
  if (!folder) return out;
  std::optional<fs::path> home_form;
  // Home is compared in canonical form when that can be computed, and as given otherwise.
  if (home) home_form = canonical_or_none(*home).value_or(*home);
  if (wide_folder(*folder, home_form) != WideFolder::none) return out;
  auto listing = checked_listing(*folder, check);
  if (!listing) return out;
  out.project_files = listing->paths;
  if (listing->cut > 0) out.project_files->push_back("… and " + std::to_string(listing->cut) + " more files");

  std::vector<std::string> words = request_words(request);
  if (words.empty() || listing->paths.empty()) return out;

  std::vector<Hit> hits;
  for (const auto& listed : listing->paths) {
    auto text = searchable_text(*folder, listed, check);
    if (!text) continue;
    Hit hit{listed, std::vector<std::vector<Record>>(words.size())};
    std::string_view rest = *text;
    std::size_t number = 0;
    // Line numbers start at 1 and a trailing CR is dropped. Matching is a substring test on the
    // lowercased line, so "toggle" also matches "toggleMenu". The snippet comes from the original
    // line, trimmed and cut to 160 code points.
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++number;
      std::string low = lower(line);
      for (std::size_t w = 0; w < words.size(); ++w) {
        if (low.find(words[w]) == std::string::npos) continue;
        hit.by_word[w].push_back({number, std::string(text::first_code_points(text::trim(line), kSnippetChars))});
      }
    }
    for (const auto& records : hit.by_word) {
      if (records.empty()) continue;
      ++hit.words;
      hit.records += records.size();
    }
    if (hit.words > 0) hits.push_back(std::move(hit));
  }
  // Files matching more distinct words come first, then files with more matching lines, then paths
  // in ascending order. Only the top eight are kept.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.words != b.words) return a.words > b.words;
    if (a.records != b.records) return a.records > b.records;
    return a.path < b.path;
  });
  if (hits.size() > kExcerptFiles) hits.resize(kExcerptFiles);

  // Each file gets a "path:" header, then up to five records taken word by word in request order.
  // At most 24 record lines are written in total; headers are not counted. A file's header is
  // skipped once the budget is spent.
  std::vector<std::string> lines;
  std::size_t written = 0;
  for (const auto& hit : hits) {
    if (written >= kExcerptLines) break;
    lines.push_back(hit.path + ":");
    std::size_t in_file = 0;
    for (const auto& records : hit.by_word) {
      for (const auto& r : records) {
        if (in_file >= kLinesPerFile || written >= kExcerptLines) break;
        lines.push_back("  L" + std::to_string(r.line) + ": " + r.snippet);
        ++in_file;
        ++written;
      }
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.code_hits += '\n';
    out.code_hits += lines[i];
  }
  return out;
}

}  // namespace murn::project_read
