// Page choice and the reach scan: which top-level pages a build opens, and whether what they load
// can be judged from the disk alone.
#include <dirent.h>
#include <gumbo.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "murn/file_names.h"
#include "murn/files.h"
#include "murn/page_check.h"
#include "murn/text.h"

namespace murn::page_check {

namespace {

// File or folder names that refuse the check with ToolFile. collect compares them exactly and
// case-sensitively against each entry it meets, so a folder such as node_modules stops the walk
// before it is entered. tool_name also uses this list.
constexpr std::array<std::string_view, 23> kToolFileNames = {
    "Cargo.toml",    "package.json",  "package-lock.json", "yarn.lock",      "pnpm-lock.yaml", "bun.lockb",
    "deno.json",     "deno.jsonc",    "node_modules",      "tsconfig.json",  "jsconfig.json",  "composer.json",
    "Gemfile",       "Pipfile",       "requirements.txt",  "pyproject.toml", "go.mod",         "Dockerfile",
    "Makefile",      "netlify.toml",  "vercel.json",       "server.js",      "server.mjs",
};

// Extensions that stop reach_scan with NeedsTool. They are compared with the lowered text after
// the last dot of a reached path, so "app.TS" matches "ts".
constexpr std::array<std::string_view, 28> kToolExtensions = {
    "ts",  "tsx", "mts", "cts", "jsx", "vue", "svelte", "astro", "elm", "coffee", "scss", "sass", "less", "php",
    "py",  "rb",  "go",  "rs",  "java", "kt", "cs",     "pl",    "cgi", "jsp",    "asp",  "aspx", "erb",  "ejs",
};

// has_loader_call matches these against code that has had all white space removed and been
// lowered. Each entry must therefore be written lowercase and without spaces, or it can never
// match. For example, "new Worker (x)" folds to "newworker(x)" and hits "newworker(".
constexpr std::array<std::string_view, 34> kLoaderCalls = {
    "fetch(",          "xmlhttprequest",      "import(",           "serviceworker",
    "clipboard.read",  "newworker(",          "newsharedworker(",  "createelement(\"script\")",
    "createelement('script')", "createelement(`script`)", "document.write(", "document.writeln(",
    "importscripts(",  "getscript(",          "axios",             "websocket(",
    "eventsource(",    "sendbeacon(",         "$.ajax(",           "$.get(",
    "$.post(",         "$.getjson(",          "jquery.ajax(",      "rtcpeerconnection(",
    "jquery.get(",     "jquery.post(",        "jquery.getjson(",   "jquery.getscript(",
    ".load('",         ".load(\"",            ".load(`",           ",'script')",
    ",\"script\")",    ",`script`)",
};

// substr clamps to the size of s, so a prefix longer than s compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
// Only ASCII letters are folded, so non-ASCII letters must already match exactly.
bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// Invalid UTF-8 becomes U+FFFD.
std::string lossy(std::string_view s) {
  // U8_NEXT moves i past one well-formed sequence, or past the ill-formed bytes, and sets c
  // negative for ill-formed ones. Each such run becomes one replacement character, and valid
  // sequences are copied byte for byte. For example, "a\xFFb" becomes "a", then U+FFFD, then "b".
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

// The length of the White_Space character at `i`, or 0.
std::size_t white_at(std::string_view s, std::size_t i) {
  // Callers only pass an i below s.size(). The result is a byte count: 1 for a plain space, 2 for
  // U+00A0, and 0 for any other character or for an invalid byte.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t j = static_cast<int32_t>(i), n = static_cast<int32_t>(s.size());
  UChar32 c;
  U8_NEXT(p, j, n, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return static_cast<std::size_t>(j) - i;
}

// Only the five ASCII space characters count here, unlike white_at, which accepts any Unicode
// White_Space.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Gives the whole path when it has no slash, and an empty string when it ends in a slash. Callers
// skip that empty case.
std::string last_part(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The fixed names are matched exactly. The .env files and the config suffixes are matched
// case-insensitively, so "Vite.Config.TS" and ".env.local" both count.
bool tool_name(std::string_view name) {
  if (std::find(kToolFileNames.begin(), kToolFileNames.end(), name) != kToolFileNames.end()) return true;
  std::string lower = text::ascii_lower(name);
  if (lower == ".env" || starts_with(lower, ".env.")) return true;
  for (std::string_view end : {".config.js", ".config.ts", ".config.mjs", ".config.cjs", ".config.json"}) {
    if (ends_with(lower, end)) return true;
  }
  return false;
}

// No slash means the page sits in the project folder itself, not in a subfolder.
bool top_level_page(std::string_view path) { return path.find('/') == std::string_view::npos && is_html(path); }

// The read step: no text for anything but a regular file (links followed); a read failure or text
// that is not UTF-8 is CouldNotRead.
struct ReadStep {
  // There are three outcomes: {false, no text} when the path is missing or is not a regular file,
  // {true, no text} when reading fails or the bytes are not UTF-8, and {false, text} on success.
  bool failed = false;
  std::optional<std::string> text;
};

ReadStep read_step(const fs::path& project, std::string_view rel) {
  fs::path path = project / fs::path(std::string(rel));
  struct stat st {};
  // stat follows links, so a link to a regular file is read. A missing file is not a failure; it
  // just gives no text.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  Result<std::string> bytes = read_file(path);
  if (!bytes || !text::valid_utf8(*bytes)) return {true, std::nullopt};
  return {false, std::move(*bytes)};
}

// This is a linear scan that returns the first write whose path equals the argument exactly.
// "./a.js" and "a.js" are different here, which is why names_written strips "./" first.
const PlannedWrite* written(std::span<const PlannedWrite> writes, std::string_view path) {
  for (const PlannedWrite& w : writes) {
    if (w.path == path) return &w;
  }
  return nullptr;
}

// An attribute value written after "=": quoted up to the same quote, else up to white space or `stop`.
std::string_view value_after(std::string_view s, std::size_t at, bool stop_at_gt) {
  // An opening quote with no closing match takes the rest of the string. An unquoted value stops
  // at any White_Space character, and also at '>' when stop_at_gt is set. For example,
  // `src=app.js>` gives "app.js".
  if (at < s.size() && (s[at] == '"' || s[at] == '\'')) {
    char q = s[at];
    std::size_t end = s.find(q, at + 1);
    return s.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
  }
  std::size_t i = at;
  while (i < s.size()) {
    if (stop_at_gt && s[i] == '>') break;
    if (white_at(s, i) > 0) break;
    ++i;
  }
  return s.substr(at, i - at);
}

// Whether a reference names one of the written paths: cut at "?" or "#", a leading "./" dropped.
bool names_written(std::string_view value, std::span<const PlannedWrite> writes) {
  // For example, "./app.js?v=2#top" is cut to "./app.js" and then becomes "app.js". Only one
  // leading "./" is dropped.
  value = value.substr(0, value.find_first_of("?#"));
  if (value.size() >= 2 && starts_with(value, "./")) value.remove_prefix(2);
  return written(writes, value) != nullptr;
}

// Whether a page's text refers to one of the written paths through any "src=" or "href=".
bool text_refers_to_written(std::string_view page_text, std::span<const PlannedWrite> writes) {
  // The keys are found in the lowered copy, but values are read from the original text at the same
  // offset, which relies on lowering keeping every byte in place. Because the key may appear
  // anywhere, "data-src=" also matches "src=".
  std::string lower = text::ascii_lower(page_text);
  for (std::string_view key : {"src=", "href="}) {
    for (std::size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
      if (names_written(value_after(page_text, at + key.size(), true), writes)) return true;
    }
  }
  return false;
}

// ---- gumbo -------------------------------------------------------------------------------------

struct GumboFree {
  // Frees the parse output with the same default options that parse_html used to create it.
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};
using Parsed = std::unique_ptr<GumboOutput, GumboFree>;

// Parsed owns the output, so the tree stays valid only as long as the returned pointer lives.
Parsed parse_html(std::string_view html) {
  return Parsed(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
}

// Known tags use their normalized name. For an unknown tag, gumbo_tag_from_original_text narrows
// the original text such as "<my-tag a=1>" down to its name, which is then lowered.
std::string tag_name(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return text::ascii_lower(std::string_view(piece.data, piece.length));
}

// Visits every element in document order.
template <class F>
void each_element(const GumboNode* node, F&& fn) {
  // Text, comment and other leaf nodes end the descent. The document node is walked through but is
  // never passed to fn. Recursion depth follows the nesting depth of the markup.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT) {
    return;
  }
  const GumboVector* children;
  if (node->type == GUMBO_NODE_DOCUMENT) {
    children = &node->v.document.children;
  } else {
    fn(node->v.element);
    children = &node->v.element.children;
  }
  for (unsigned i = 0; i < children->length; ++i) each_element(static_cast<const GumboNode*>(children->data[i]), fn);
}

const char* attr(const GumboElement& el, const char* name) {
  // Only attributes without a namespace: inside SVG the parser keeps xlink:href as "href" in the
  // xlink namespace, and that one is read under its own name.
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    // Returns the first match. A namespaced attribute with the same local name is passed over.
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && std::string_view(a->name) == name) return a->value;
  }
  return nullptr;
}

// xlink:href as the HTML parser keeps it inside SVG (namespace xlink, local name href) or as written.
const char* xlink_href(const GumboElement& el) {
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    // Either spelling matches, and the first one in attribute order wins.
    if (std::string_view(a->name) == "xlink:href") return a->value;
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK && std::string_view(a->name) == "href") return a->value;
  }
  return nullptr;
}

// Whether a page refers to one of the written paths: through "src=" or "href=" in its text, or
// through any attribute whose name ends in "src" or "href" as the HTML parser reads it, however
// the attribute is written (spaces around "=", character references in the value).
bool refers_to_written(std::string_view page_text, std::span<const PlannedWrite> writes) {
  // The cheap text scan runs first, and the page is parsed only when that finds nothing.
  if (text_refers_to_written(page_text, writes)) return true;
  Parsed doc = parse_html(page_text);
  bool found = false;
  each_element(doc->document, [&](const GumboElement& el) {
    // Once found is true, this loop condition skips every later attribute in every later element,
    // so a match cannot be reset to false.
    for (unsigned i = 0; i < el.attributes.length && !found; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      std::string name = text::ascii_lower(a->name);
      // Names such as "data-src" and "xlink:href" match too, because only the ending is tested.
      if (name.ends_with("src") || name.ends_with("href")) found = names_written(a->value, writes);
    }
  });
  return found;
}

void text_content(const GumboNode* node, std::string& out) {
  // Concatenates text, CDATA and white-space nodes in document order. Comments are left out.
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) text_content(static_cast<const GumboNode*>(children.data[i]), out);
}

bool http_equiv_refresh(const GumboElement& el) {
  const char* v = attr(el, "http-equiv");
  // The value is compared trimmed and case-insensitively, so " Refresh " counts.
  return v && iequals(text::trim(v), "refresh");
}

bool rel_has_word(const GumboElement& el, std::string_view word) {
  const char* rel = attr(el, "rel");
  if (!rel) return false;
  std::string lower = text::ascii_lower(rel);
  std::string_view rest = lower;
  // Each pass compares the token before the next White_Space with word, then drops that token and
  // the run of white space after it. For example, "preload ModulePreload" gives the tokens
  // "preload" and "modulepreload".
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && white_at(rest, i) == 0) ++i;
    if (rest.substr(0, i) == word) return true;
    rest.remove_prefix(i);
    while (!rest.empty()) {
      std::size_t w = white_at(rest, 0);
      if (w == 0) break;
      rest.remove_prefix(w);
    }
  }
  return false;
}

// The refresh address of a meta content: after the first "url=", trimmed, quotes taken off.
std::optional<std::string> refresh_address(std::string_view content) {
  // "url=" is searched for in a lowered copy, and the value is then cut from the original at the
  // same offset. For example, "5; URL='next.html'" gives "next.html". A content with no "url="
  // gives no address.
  std::size_t at = text::ascii_lower(content).find("url=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view v = text::trim(content.substr(at + 4));
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// The addresses an element takes code from, as {attribute, value}, by the address table.
std::vector<std::pair<std::string, std::string>> addresses(const GumboElement& el, const std::string& tag) {
  // Each element gives at most the listed attributes that are present. Link counts only with rel
  // modulepreload, and meta only as a refresh. Any other tag gives an empty list.
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const char* name, const char* v) {
    if (v) out.emplace_back(name, v);
  };
  if (tag == "base") {
    add("href", attr(el, "href"));
  } else if (tag == "link") {
    if (rel_has_word(el, "modulepreload")) add("href", attr(el, "href"));
  } else if (tag == "meta") {
    const char* content = attr(el, "content");
    if (http_equiv_refresh(el) && content) {
      if (auto a = refresh_address(content)) out.emplace_back("content", *a);
    }
  } else if (tag == "frame" || tag == "embed" || tag == "iframe") {
    add("src", attr(el, "src"));
  } else if (tag == "script") {
    add("src", attr(el, "src"));
    add("href", attr(el, "href"));
    add("xlink:href", xlink_href(el));
  } else if (tag == "object") {
    add("data", attr(el, "data"));
  }
  return out;
}

// Every White_Space character is removed first. The rest is then lowered with the root locale,
// which applies Unicode lowercase rather than ASCII only. For example, "Fetch ( url )" becomes
// "fetch(url)".
std::string without_white_lowered(std::string_view code) {
  std::string kept;
  kept.reserve(code.size());
  for (std::size_t i = 0; i < code.size();) {
    std::size_t w = white_at(code, i);
    if (w > 0) {
      i += w;
    } else {
      kept += code[i];
      ++i;
    }
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(kept);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The test is a plain substring search over the folded text, so a match anywhere in the code
// counts.
bool has_loader_call(std::string_view code) {
  std::string folded = without_white_lowered(code);
  for (std::string_view call : kLoaderCalls) {
    if (folded.find(call) != std::string::npos) return true;
  }
  return false;
}

// Whether the markup's code (scripts and on-attributes) loads other files while it runs.
bool markup_loads_like_website(std::string_view html) {
  // Only inline script bodies are read here. A script file named by src is judged on its own when
  // reach_scan reaches it.
  Parsed doc = parse_html(html);
  std::string scripts;
  bool module = false;
  bool base_or_refresh = false;
  std::vector<std::string> handlers;
  each_element(doc->document, [&](const GumboElement& el) {
    std::string tag = tag_name(el);
    if (tag == "script") {
      const char* type = attr(el, "type");
      if (type && iequals(text::trim(type), "module")) module = true;
      std::string body;
      const GumboVector& children = el.children;
      for (unsigned i = 0; i < children.length; ++i) text_content(static_cast<const GumboNode*>(children.data[i]), body);
      // Comments are taken out so that a loader call written inside a comment does not count.
      scripts += script_code(body);
      scripts += '\n';
    }
    // A base with an href, or a refresh meta tag, redirects where the page loads from, so either
    // alone marks the page.
    if ((tag == "base" && attr(el, "href")) || (tag == "meta" && http_equiv_refresh(el))) base_or_refresh = true;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      std::string name = text::ascii_lower(a->name);
      // An attribute named exactly "on" is not a handler, hence the length test. Handler values
      // are not passed through script_code.
      if (name.size() > 2 && starts_with(name, "on")) handlers.emplace_back(a->value);
    }
  });
  // A module script, a base or a refresh decides the result without scanning any code.
  if (module || base_or_refresh) return true;
  std::string joined;
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    if (i) joined += '\n';
    joined += handlers[i];
  }
  return has_loader_call(scripts + "\n" + joined);
}

// The references a markup text makes: one per tag, by the reference-attribute table.
std::vector<std::string> references(std::string_view markup) {
  // HTML comments are removed first so that tags inside them give no references. An unclosed
  // "<!--" drops everything after it.
  std::string text;
  text.reserve(markup.size());
  for (std::size_t i = 0; i < markup.size();) {
    std::size_t open = markup.find("<!--", i);
    if (open == std::string_view::npos) {
      text.append(markup.substr(i));
      break;
    }
    text.append(markup.substr(i, open - i));
    std::size_t close = markup.find("-->", open + 4);
    if (close == std::string_view::npos) break;
    i = close + 3;
  }
  std::vector<std::string> out;
  std::string_view s = text;
  // Each '<' up to the next '>' is one tag. Its name is the run of letters and digits at the
  // start, so a closing tag such as "</script>" gives an empty name and is skipped.
  for (std::size_t lt = s.find('<'); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
    std::size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string_view tag = s.substr(lt + 1, gt - lt - 1);
    std::size_t n = 0;
    while (n < tag.size() && std::isalnum(static_cast<unsigned char>(tag[n]))) ++n;
    std::string name = text::ascii_lower(tag.substr(0, n));
    std::string_view want;
    // Link takes href whatever its rel, unlike the narrower address table that
    // outside_code_in_html uses.
    if (name == "link") want = "href";
    else if (name == "frame" || name == "embed" || name == "script" || name == "iframe") want = "src";
    else if (name == "object") want = "data";
    else continue;
    std::string lower = text::ascii_lower(tag);
    for (std::size_t at = lower.find(want); at != std::string::npos; at = lower.find(want, at + 1)) {
      // The name must follow an ASCII space, so "data-src" or "xsrc" does not count as src.
      if (at != 0 && !ascii_space(tag[at - 1])) continue;
      std::size_t i = at + want.size();
      while (i < tag.size() && white_at(tag, i)) i += white_at(tag, i);
      if (i >= tag.size() || tag[i] != '=') continue;
      ++i;
      while (i < tag.size() && white_at(tag, i)) i += white_at(tag, i);
      // The tag text already stops before '>', so the value does not need to stop there. Only the
      // first matching attribute of a tag is kept.
      out.emplace_back(value_after(tag, i, false));
      break;
    }
  }
  return out;
}

}  // namespace

// The extension is compared case-insensitively, so "INDEX.HTM" counts.
bool is_html(std::string_view name) {
  std::string lower = text::ascii_lower(name);
  return ends_with(lower, ".html") || ends_with(lower, ".htm");
}

// Markup adds the XHTML and SVG extensions to the HTML ones. reach_scan parses all of them and
// follows their references.
bool is_markup(std::string_view name) {
  if (is_html(name)) return true;
  std::string lower = text::ascii_lower(name);
  return ends_with(lower, ".xhtml") || ends_with(lower, ".xht") || ends_with(lower, ".svg");
}

// The folder is walked recursively, and the walk stops at the first problem. Each file is added as
// a project-relative path with '/' separators, and names that are not UTF-8 are made readable
// through lossy. Files are listed in readdir order, not sorted.
std::optional<NoCheck> collect(const fs::path& project, const fs::path& folder, std::vector<std::string>& files) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return NoCheck::of(NoCheck::Kind::UnreadableFolder);
  std::string prefix;
  // Files directly in the project folder get no prefix, so their paths hold no slash.
  if (folder != project) {
    prefix = lossy(folder.lexically_relative(project).string());
    std::replace(prefix.begin(), prefix.end(), '\\', '/');
    prefix += '/';
  }
  for (;;) {
    // errno is cleared first so that a null from readdir can tell the end of the folder apart from
    // a read error.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return NoCheck::of(NoCheck::Kind::UnreadableFolder);
      break;
    }
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    fs::path path = folder / std::string(raw);
    struct stat st {};
    // lstat does not follow links, so a link is seen as a link and is refused below instead of
    // being walked.
    if (::lstat(path.c_str(), &st) != 0) return NoCheck::of(NoCheck::Kind::UnreadableFolder);
    std::string name = lossy(raw);
    std::string rel = prefix + name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // This test comes before the folder test, so a folder with a tool name refuses the check
    // without being entered.
    if (std::find(kToolFileNames.begin(), kToolFileNames.end(), name) != kToolFileNames.end()) {
      return NoCheck::of(NoCheck::Kind::ToolFile, rel);
    }
    if (S_ISDIR(st.st_mode)) {
      // Hidden folders are skipped, but hidden files are still listed.
      if (starts_with(name, ".")) continue;
      if (auto stop = collect(project, path, files)) return stop;
      continue;
    }
    if (S_ISLNK(st.st_mode)) return NoCheck::of(NoCheck::Kind::Shortcut);
    files.push_back(std::move(rel));
    // The count is tested after the push, so it refuses once it holds MAX_FILES + 1 paths.
    if (files.size() > MAX_FILES) return NoCheck::of(NoCheck::Kind::TooManyFiles);
  }
  return std::nullopt;
}

std::optional<std::string> front_page_in(std::span<const std::string> files) {
  // An index.html at the top level wins outright, and the comparison is case-sensitive. Otherwise
  // the front page is the one top-level page. With two or more pages, or none, there is no front
  // page. For example, ["about.html", "css/a.html"] gives "about.html".
  if (std::find(files.begin(), files.end(), "index.html") != files.end()) return "index.html";
  std::optional<std::string> only;
  for (const std::string& f : files) {
    if (!top_level_page(f)) continue;
    if (only) return std::nullopt;
    only = f;
  }
  return only;
}

Pages choose_pages(const fs::path& project, std::span<const PlannedWrite> writes) {
  auto refuse = [](NoCheck reason) {
    Pages p;
    p.kind = Pages::Kind::NoCheck;
    p.reason = std::move(reason);
    return p;
  };
  std::vector<std::string> walked;
  if (auto stop = collect(project, project, walked)) return refuse(*stop);
  auto in_walk = [&](std::string_view p) { return std::find(walked.begin(), walked.end(), p) != walked.end(); };

  // New pages are top-level pages that the writes create and the walk did not find on disk.
  std::vector<std::string> new_pages;
  for (const PlannedWrite& w : writes) {
    if (top_level_page(w.path) && !in_walk(w.path)) new_pages.push_back(w.path);
  }
  if (std::none_of(walked.begin(), walked.end(), [](const std::string& f) { return top_level_page(f); }) &&
      new_pages.empty()) {
    return refuse(NoCheck::of(NoCheck::Kind::NoPage));
  }
  // Tool names are checked both on disk and in the planned writes, so creating a package.json also
  // refuses.
  for (const std::string& f : walked) {
    std::string name = last_part(f);
    if (!name.empty() && tool_name(name)) return refuse(NoCheck::of(NoCheck::Kind::ToolFile, f));
  }
  for (const PlannedWrite& w : writes) {
    std::string name = last_part(w.path);
    if (!name.empty() && tool_name(name)) return refuse(NoCheck::of(NoCheck::Kind::ToolFile, w.path));
  }

  // The disk decides first, and new pages are added only when the disk alone does not. For
  // example, with a.html and b.html on disk and c.html written, both tries fail and the result is
  // NoFrontPage. With no page on disk and index.html written, the front page is index.html.
  std::optional<std::string> front = front_page_in(walked);
  if (!front) {
    std::vector<std::string> both = walked;
    both.insert(both.end(), new_pages.begin(), new_pages.end());
    front = front_page_in(both);
  }
  if (!front) return refuse(NoCheck::of(NoCheck::Kind::NoFrontPage));

  std::vector<std::string> chosen{*front};
  for (const std::string& f : walked) {
    if (!top_level_page(f) || f == *front) continue;
    // Every other top-level page on disk is read, and a read failure refuses the check even for a
    // page that would not have been chosen.
    ReadStep disk = read_step(project, f);
    if (disk.failed) return refuse(NoCheck::of(NoCheck::Kind::CouldNotRead, f));
    const PlannedWrite* w = written(writes, f);
    // A page is chosen when it is itself rewritten, or when its current text or its planned text
    // refers to a written path.
    bool touched = w != nullptr || (disk.text && refers_to_written(*disk.text, writes)) ||
                   (w && refers_to_written(w->text, writes));
    if (touched) chosen.push_back(f);
  }
  // Every new page is opened, and one already chosen as the front page is not added twice.
  for (const std::string& p : new_pages) {
    if (std::find(chosen.begin(), chosen.end(), p) == chosen.end()) chosen.push_back(p);
  }

  // The reach scan runs before the page count is tested, so a refusal from the scan wins over
  // TooMany. TooMany gives the count and no list of pages to open.
  if (auto stop = reach_scan(project, writes, chosen)) return refuse(*stop);
  Pages pages;
  if (chosen.size() > MAX_PAGES) {
    pages.kind = Pages::Kind::TooMany;
    pages.qualified = chosen.size();
    return pages;
  }
  pages.kind = Pages::Kind::Open;
  for (const std::string& c : chosen) pages.open.push_back(project / c);
  return pages;
}

std::optional<NoCheck> reach_scan(const fs::path& project, std::span<const PlannedWrite> writes,
                                  std::span<const std::string> chosen) {
  // This is a work list that grows while it is walked. It is indexed rather than iterated, and
  // item is copied, because push_back may reallocate. seen keeps each path from being queued
  // twice.
  std::vector<std::string> list(chosen.begin(), chosen.end());
  std::unordered_set<std::string> seen(list.begin(), list.end());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string item = list[i];
    std::size_t dot = item.rfind('.');
    if (dot != std::string::npos) {
      // The extension test runs before any read, so a reference to a missing "app.ts" still gives
      // NeedsTool.
      std::string ext = text::ascii_lower(std::string_view(item).substr(dot + 1));
      if (std::find(kToolExtensions.begin(), kToolExtensions.end(), ext) != kToolExtensions.end()) {
        return NoCheck::of(NoCheck::Kind::NeedsTool, item);
      }
    }
    std::optional<std::string> content;
    // Planned text takes the place of the disk text. A path that is not a regular file on disk
    // gives no content and adds nothing.
    if (const PlannedWrite* w = written(writes, item)) {
      content = w->text;
    } else {
      ReadStep disk = read_step(project, item);
      if (disk.failed) return NoCheck::of(NoCheck::Kind::CouldNotRead, item);
      content = std::move(disk.text);
    }
    if (content) {
      bool markup = is_markup(item);
      if (markup) {
        if (auto out = outside_code_in_html(item, *content)) {
          return NoCheck::of(NoCheck::Kind::Outside, item, out->tag + " " + out->attribute);
        }
        if (markup_loads_like_website(*content)) return NoCheck::of(NoCheck::Kind::LoadsLikeWebsite, item);
      } else if (ends_with(item, ".js") || ends_with(item, ".mjs")) {
        if (has_loader_call(script_code(*content))) return NoCheck::of(NoCheck::Kind::LoadsLikeWebsite, item);
      }
      if (markup) {
        for (const std::string& ref : references(*content)) {
          std::optional<std::string> path = resolve(item, ref);
          // References are resolved against the folder of the file that makes them. One that
          // cannot be resolved is dropped.
          if (path && seen.insert(*path).second) list.push_back(*path);
        }
      }
    }
    // This bounds the scan by the number of queued paths, checked after each item.
    if (list.size() > MAX_FILES) return NoCheck::of(NoCheck::Kind::TooManyFiles);
  }
  return std::nullopt;
}

std::optional<OutsideCode> outside_code_in_html(std::string_view file, std::string_view html) {
  Parsed doc = parse_html(html);
  std::optional<OutsideCode> found;
  each_element(doc->document, [&](const GumboElement& el) {
    // Only the first element in document order with an outside address is reported, for example
    // {"script", "src"}.
    if (found) return;
    std::string tag = tag_name(el);
    for (auto& [name, value] : addresses(el, tag)) {
      if (is_outside(file, value)) {
        found = OutsideCode{tag, name};
        return;
      }
    }
  });
  return found;
}

bool is_outside(std::string_view file, std::string_view address) {
  std::string_view a = text::trim(address);
  // An empty address or a fragment such as "#top" stays inside the page.
  if (a.empty() || a.front() == '#') return false;
  std::string lower = text::ascii_lower(a);
  for (std::string_view p : {"data:", "blob:", "about:", "javascript:"}) {
    if (starts_with(lower, p)) return false;
  }
  if (std::isalpha(static_cast<unsigned char>(a.front()))) {
    std::size_t i = 1;
    while (i < a.size() && (std::isalnum(static_cast<unsigned char>(a[i])) || a[i] == '+' || a[i] == '-' || a[i] == '.')) {
      ++i;
    }
    if (i < a.size() && a[i] == ':') return true;
  }
  // A leading slash or backslash points at a root or host outside the project, as in "/x.js" or
  // "//host/x.js".
  if (a.front() == '/' || a.front() == '\\') return true;
  // Any other relative address is outside only when it climbs above the project folder.
  return !resolve(file, a).has_value();
}

std::optional<std::string> resolve(std::string_view file, std::string_view reference) {
  // The query and fragment are cut off and the rest is trimmed. Any ':' at all, or a leading '/',
  // gives no path.
  std::string_view r = text::trim(reference.substr(0, reference.find_first_of("?#")));
  if (r.empty() || r.front() == '/' || r.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view folder = file;
  std::size_t slash = folder.rfind('/');
  folder = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
  auto split = [](std::string_view s, auto&& fn) {
    while (true) {
      std::size_t at = s.find('/');
      fn(s.substr(0, at));
      if (at == std::string_view::npos) break;
      s.remove_prefix(at + 1);
    }
  };
  // Start from the folder of the referring file. Empty segments and "." are then dropped, and ".."
  // drops the last part. Climbing above the top marks the reference as escaped, and the remaining
  // segments are ignored. For example, file "docs/a.html" with "../img/./x.png?v=1" gives
  // "img/x.png", while "../../x" from "docs/a.html" gives no path.
  if (!folder.empty()) split(folder, [&](std::string_view p) { parts.push_back(p); });
  bool escaped = false;
  split(r, [&](std::string_view p) {
    if (escaped || p.empty() || p == ".") return;
    if (p == "..") {
      if (parts.empty()) escaped = true;
      else parts.pop_back();
      return;
    }
    parts.push_back(p);
  });
  if (escaped) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Comments are removed from script text while string literals are kept whole, so "//" inside a
// quote is not read as a comment. A backslash skips the next character. For example, `fetch("//x")
// // n` followed by a newline becomes `fetch("//x") ` plus that newline.
std::string script_code(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      // A backslash at the very end can push j past the text, and this clamps it. An unterminated
      // string runs to the end.
      j = std::min(j + 1, s.size());
      out.append(s.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      // An unclosed block comment, or a line comment with no newline, drops the rest of the text.
      // For a line comment the newline itself is kept.
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      std::size_t end = s.find('\n', i + 2);
      if (end == std::string_view::npos) break;
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::size_t declared_scripts(std::string_view html) {
  Parsed doc = parse_html(html);
  std::size_t n = 0;
  each_element(doc->document, [&](const GumboElement& el) {
    // Script elements are counted by the parser's known tag, so this counts tags and not the code
    // they hold.
    if (el.tag == GUMBO_TAG_SCRIPT) ++n;
  });
  return n;
}

std::optional<std::string> stopped_line(const NoCheck& reason, bool earlier) {
  using K = NoCheck::Kind;
  auto name = [&](std::string_view fallback) {
    // Falls back to the given generic words when shown_name gives nothing for the reason's path.
    std::optional<std::string> shown = file_names::shown_name(reason.path);
    return shown ? *shown : std::string(fallback);
  };
  std::string why;
  switch (reason.kind) {
    // Nothing was written, so there is no line to show.
    case K::NothingWritten:
      return std::nullopt;
    case K::NoPage:
      // NoPage has its own whole sentence. Every other reason shares the opening below.
      return earlier ? "⚠️ There's no page in your project for me to open, so I didn't check one after this change. "
                       "I checked your page after your earlier builds in this project."
                     : "⚠️ There's no page in your project for me to open, so I didn't check one after this change.";
    case K::NoFrontPage: why = "I couldn't tell which page is your front page"; break;
    case K::ToolFile:
      why = name("A file") + " in your project means a tool runs it, and I only check a page a browser opens on its own";
      break;
    case K::Shortcut:
      why = "Your project folder holds a shortcut to another place on your computer, and I don't follow those";
      break;
    case K::TooManyFiles: why = "Your project folder holds more files than I look through for this check"; break;
    case K::UnreadableFolder: why = "I couldn't read your project folder"; break;
    case K::LoadsLikeWebsite:
      why = name("One of your pages") +
            " loads other files the way a website does, and I can only check a page that opens on its own";
      break;
    case K::NeedsTool: why = "Your page loads " + name("a file") + ", which a browser cannot run until a tool prepares it"; break;
    case K::CouldNotRead: why = "I couldn't read " + name("one of your pages"); break;
    case K::Outside:
      why = name("One of your pages") +
            " loads something from the internet or from outside your project, so there's no way to tell from your "
            "computer whether it works";
      break;
    case K::UnreadableBefore:
      why = "I couldn't read one of the files this change replaced beforehand, so if the page had broken, I couldn't "
            "have put it back";
      break;
    case K::WriteUnfinished: why = "I couldn't finish writing this change to your files"; break;
  }
  std::string line = "⚠️ I didn't check your page after this change. " + why + ".";
  // When earlier is set, the line notes that the page was checked after earlier builds.
  if (earlier) line += " I checked your page after your earlier builds in this project.";
  return line;
}

}  // namespace murn::page_check
