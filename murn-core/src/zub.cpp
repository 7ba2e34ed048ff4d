#include "murn/text.h"
#include "murn/zub.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <set>

#include "murn/file_names.h"
#include "murn/sentences.h"

namespace murn::zub {
namespace {

enum class Note { none, weak, note };

const std::set<std::string, std::less<>>& vocabulary() {
  static const std::set<std::string, std::less<>> words = {
      // key words
      "rest", "other", "existing", "remaining",
      // state words
      "same", "omitted", "unmodified", "unchanged", "untouched",
      // code nouns
      "code", "file", "content", "contents", "component", "function", "functions", "implementation", "logic",
      "markup", "styles", "methods", "lines", "body", "class", "module", "page", "template", "script", "section",
      "sections", "imports", "html", "css", "js",
      // linking words
      "of", "is", "the", "are", "remains", "remain", "stays", "stay", "as", "before", "above", "below", "here", "and",
      "all", "this", "previous", "kept", "your", "keep", "for", "brevity", "truncated"};
  return words;
}

bool is_code_noun(std::string_view w) {
  static constexpr std::array<std::string_view, 25> nouns = {
      "code",   "file",   "content", "contents", "component", "function", "functions", "implementation", "logic",
      "markup", "styles", "methods", "lines",    "body",      "class",    "module",    "page",           "template",
      "script", "section", "sections", "imports", "html",     "css",      "js"};
  return std::find(nouns.begin(), nouns.end(), w) != nouns.end();
}

bool ascii_ends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

bool is_markdown(std::string_view path) {
  return ascii_ends_with(path, ".md") || ascii_ends_with(path, ".mdx") || ascii_ends_with(path, ".markdown");
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// The comment body of a trimmed line, or nullopt when the line is no comment of a known shape.
std::optional<std::string_view> comment_body(std::string_view t, bool markdown) {
  if (starts(t, "{/*")) {
    if (ends(t, "*/}") && t.size() > 5) return t.substr(3, t.size() - 6);
    return std::nullopt;
  }
  if (starts(t, "<!--")) {
    if (ends(t, "-->") && t.size() > 6) return t.substr(4, t.size() - 7);
    return std::nullopt;
  }
  if (starts(t, "/*")) {
    if (t.size() >= 4 && ends(t, "*/")) return t.substr(2, t.size() - 4);
    return std::nullopt;
  }
  if (starts(t, "//")) return t.substr(2);
  if (!markdown && !t.empty() && t[0] == '#') {
    if (t.size() >= 2 && t[1] == '!') return std::nullopt;
    std::size_t i = t.find_first_not_of('#');
    return i == std::string_view::npos ? std::string_view() : t.substr(i);
  }
  return std::nullopt;
}

Note line_test(std::string_view line, bool markdown) {
  const std::string_view t = text::trim(line);
  auto raw = comment_body(t, markdown);
  if (!raw) return Note::none;
  icu::UnicodeString body = icu::UnicodeString::fromUTF8(icu::StringPiece(raw->data(), static_cast<int32_t>(raw->size())));
  body.toLower(icu::Locale::getRoot());
  body.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x2026)), icu::UnicodeString(u"..."));
  const bool dots = body.indexOf(icu::UnicodeString(u"...")) >= 0;

  std::vector<std::string> words;
  std::string current;
  for (int32_t i = 0; i < body.length();) {
    UChar32 c = body.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUAlphabetic(c) ||
        u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      icu::UnicodeString(c).toUTF8String(current);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));

  if (words.empty()) return dots ? Note::note : Note::none;
  if (words.size() >= 9) return Note::none;
  const auto& vocab = vocabulary();
  auto in_vocab = [&](const std::string& w) { return vocab.count(w) > 0; };
  if (words[0] == "todo") {
    if (words.size() >= 2 && (words[1] == "rest" || words[1] == "remaining") &&
        std::all_of(words.begin() + 1, words.end(), in_vocab))
      return Note::note;
    return Note::none;
  }
  if (!std::all_of(words.begin(), words.end(), in_vocab)) return Note::none;
  auto has = [&](std::initializer_list<std::string_view> list) {
    for (const auto& w : words)
      for (auto l : list)
        if (w == l) return true;
    return false;
  };
  if (has({"rest", "other", "existing", "remaining"}) &&
      (dots || has({"same", "omitted", "unmodified", "unchanged", "untouched"})))
    return Note::note;
  if (has({"brevity"}) && has({"truncated", "omitted"})) return Note::note;
  if (words.size() == 1 && words[0] == "unchanged") return Note::note;
  std::vector<std::string> rest;
  for (const auto& w : words)
    if (w != "the" && w != "all" && w != "here") rest.push_back(w);
  if (rest.size() == 2 && (rest[0] == "existing" || rest[0] == "previous") && is_code_noun(rest[1])) return Note::weak;
  return Note::none;
}

template <class F>
void each_line(std::string_view text, F&& f) {
  std::size_t pos = 0, number = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(++number, line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::size_t line_count(std::string_view text) {
  std::size_t n = 0;
  each_line(text, [&](std::size_t, std::string_view) { ++n; });
  return n;
}

}  // namespace

std::vector<std::pair<std::size_t, std::string>> lines_of(std::string_view path, std::string_view text,
                                                          bool weak_count) {
  const bool markdown = is_markdown(path);
  std::vector<std::pair<std::size_t, std::string>> out;
  each_line(text, [&](std::size_t number, std::string_view line) {
    Note n = line_test(line, markdown);
    if (n == Note::note || (n == Note::weak && weak_count)) out.emplace_back(number, std::string(text::trim(line)));
  });
  return out;
}

std::map<std::string, std::size_t> counts(std::string_view path, std::string_view text, bool weak_count) {
  std::map<std::string, std::size_t> out;
  for (auto& [number, line] : lines_of(path, text, weak_count)) ++out[line];
  return out;
}

std::optional<Stop> check(std::string_view path, std::string_view text, Previous previous) {
  if (previous.kind != Previous::Kind::text) {
    if (counts(path, text, false).empty()) return std::nullopt;
    return Stop{previous.kind == Previous::Kind::no_file ? Stop::Kind::new_note : Stop::Kind::cannot_tell,
                std::string(path)};
  }
  const bool fewer = line_count(text) < line_count(previous.text);
  auto now = counts(path, text, fewer);
  auto before = counts(path, previous.text, fewer);
  for (const auto& [line, n] : now) {
    auto it = before.find(line);
    if (n > (it == before.end() ? 0 : it->second)) return Stop{Stop::Kind::new_note, std::string(path)};
  }
  return std::nullopt;
}

std::string named(std::span<const std::string> paths) { return file_names::name_phrase(paths, false); }

std::optional<std::string> refusal(std::span<const Stop> stops) {
  if (stops.empty()) return std::nullopt;
  namespace say = sentences::checks;
  std::vector<std::string> new_notes, cannot_tell;
  for (const auto& s : stops) (s.kind == Stop::Kind::new_note ? new_notes : cannot_tell).push_back(s.path);
  std::string out(say::zub_stopped);
  if (!new_notes.empty()) {
    const bool one = new_notes.size() == 1;
    out += sentences::format(say::zub_new_notes, {named(new_notes), one ? "a note in its place" : "notes in their place",
                                                   one ? "it" : "them", one ? "that note" : "those notes"});
  }
  if (!cannot_tell.empty()) out += sentences::format(say::zub_cannot_tell, {named(cannot_tell)});
  out += " ";
  out += say::nothing_changed;
  out += say::try_build_again;
  return out;
}

}  // namespace murn::zub
