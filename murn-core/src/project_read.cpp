/*
 * Decides which project files may be read and opens them. approved and denied judge a relative
 * path by its case-folded parts. resolve applies them to the requested text and again to the
 * canonical target, then reports the device and inode of a single-link regular file. open_checked
 * reopens that file without following links and confirms the same device and inode. read_prefix
 * reads a bounded prefix. lexical vets a planned path by its text alone, and check_utf8 and
 * lenient deal with invalid UTF-8.
 */
#include "murn/project_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "murn/file_names.h"
#include "murn/text.h"
#include "read_internal.h"

namespace murn::project_read {
namespace {

// Matched against the whole folded last part of a path, whatever its extension.
constexpr std::array<std::string_view, 18> approved_names = {
    "README",   "LICENSE",       "Dockerfile",     "Makefile",  "CNAME",    "Procfile",
    "_redirects", "_headers",    ".gitignore",     ".editorconfig", ".prettierrc", ".nvmrc",
    ".browserslistrc", ".eslintrc", ".babelrc",    ".dockerignore", ".npmignore", ".gitattributes"};

constexpr std::array<std::string_view, 45> approved_extensions = {
    "html", "htm",  "css",  "scss",   "sass",   "less",  "js",   "mjs", "cjs",   "jsx",    "ts",  "tsx",
    "vue",  "svelte", "astro", "md",  "mdx",    "txt",   "json", "jsonc", "yaml", "yml",   "toml", "xml",
    "svg",  "csv",  "webmanifest", "liquid", "njk", "hbs", "ejs", "pug", "php",   "py",     "rb",  "go",
    "rs",   "java", "kt",   "swift",  "sql",    "graphql", "gql", "mts", "cts"};

// A path with any part equal to one of these, after folding, is denied, so ".GIT/config" is denied
// too.
constexpr std::array<std::string_view, 10> secret_folders = {
    ".git", ".ssh", ".aws", ".kube", ".murn", ".gnupg", ".config", ".docker", ".terraform", "node_modules"};

constexpr std::array<std::string_view, 16> denied_exact = {
    ".npmrc",      ".netrc",    ".pgpass",    ".my.cnf",     ".pypirc",      ".yarnrc",
    ".dev.vars",   ".htpasswd", "auth.json",  "secret.yml",  "token.json",   ".yarnrc.yml",
    "secret.json", "secret.yaml", "wp-config.php", ".git-credentials"};
// For example, ".env.local" is caught by prefix, "prod.env" by suffix and "main.tfstate.backup" by
// infix.
constexpr std::array<std::string_view, 9> denied_prefixes = {
    ".env", "secrets", "credentials", "service-account", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "client_secret"};
constexpr std::array<std::string_view, 2> denied_suffixes = {".env", ".secret"};
constexpr std::array<std::string_view, 2> denied_infixes = {".tfstate", ".tfvars"};
constexpr std::array<std::string_view, 8> denied_extensions = {"p8", "pem", "key", "p12", "pfx", "jks", "ovpn", "keystore"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Always returns at least one part and keeps empty ones: "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string_view last_part(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Expects an already folded name. All the lists it checks are lowercase.
bool denied_name(const std::string& name) {
  if (one_of(name, denied_exact)) return true;
  for (auto p : denied_prefixes)
    if (name.starts_with(p)) return true;
  for (auto s : denied_suffixes)
    if (name.ends_with(s)) return true;
  for (auto s : denied_infixes)
    if (name.find(s) != std::string::npos) return true;
  auto dot = name.rfind('.');
  return dot != std::string::npos && one_of(std::string_view(name).substr(dot + 1), denied_extensions);
}

}  // namespace

// Lowercases (ICU root locale for non-ASCII) and strips trailing dots and spaces, so "Secret.ENV.
// " folds to "secret.env" and is matched like its plain form.
std::string folded(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out = text::ascii_lower(text);
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// A name with a leading dot and no other dot has no extension here, so ".nvmrc" is approved only
// through approved_names.
bool approved(std::string_view rel_path) {
  std::string path = slashes(rel_path);
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (auto a : approved_names) out.push_back(folded(a));
    return out;
  }();
  std::string name = folded(last_part(path));
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return one_of(std::string_view(name).substr(dot + 1), approved_extensions);
}

// A path with no real parts, such as "" or "./.", is denied.
bool denied(std::string_view rel_path) {
  std::string path = slashes(rel_path);
  std::vector<std::string> parts;
  for (auto part : split_slash(path)) {
    if (part.empty() || part == ".") continue;
    parts.push_back(folded(part));
  }
  if (parts.empty()) return true;
  for (const auto& p : parts)
    if (one_of(p, secret_folders)) return true;
  if (denied_name(parts.back())) return true;
  // This second pass checks the raw, unfolded parts, including empty ones.
  for (auto part : split_slash(path)) {
    if (!file_names::hidden_text_free(part) || file_names::key_shaped(part)) return true;
  }
  return false;
}

namespace detail {

// A leaf that contains a separator, or folds to nothing or ".", falls back to the full path check.
bool denied_leaf(std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find('/') != std::string_view::npos) return denied(name);
  std::string f = folded(name);
  if (f.empty() || f == ".") return denied(name);
  return one_of(f, secret_folders) || denied_name(f) || !file_names::hidden_text_free(name) ||
         file_names::key_shaped(name);
}

}  // namespace detail

bool is_config_file(std::string_view path) {
  std::string name = folded(last_part(slashes(path)));
  return name.ends_with(".yml") || name.ends_with(".yaml") || name.ends_with(".toml");
}

// Indexed by the enum's value, so this order must match RefuseReason's declaration.
std::string_view reason_name(RefuseReason reason) {
  static constexpr std::array<std::string_view, 11> names = {
      "secret",        "outside",       "not_checked",        "not_approved",   "folder_disk",   "folder_home",
      "folder_above_home", "folder_library", "folder_system", "folder_other_user", "folder_secret"};
  return names[static_cast<std::size_t>(reason)];
}

// Tries every value from 0 through folder_secret and returns the first whose name matches.
std::optional<RefuseReason> reason_from_name(std::string_view name) {
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(RefuseReason::folder_secret); ++i) {
    if (reason_name(static_cast<RefuseReason>(i)) == name) return static_cast<RefuseReason>(i);
  }
  return std::nullopt;
}

// Each WideFolder value other than none must sit exactly 4 below its matching RefuseReason for
// this mapping to hold.
std::optional<RefuseReason> reason_for(WideFolder code) {
  if (code == WideFolder::none) return std::nullopt;
  return static_cast<RefuseReason>(static_cast<std::uint8_t>(code) + 4);
}

namespace detail {

// Replaces each invalid byte with U+FFFD and keeps scanning after it. An incomplete sequence at
// the end becomes a single U+FFFD. For example, "a\xFFb" becomes "a", U+FFFD, "b".
std::string lenient(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Check c = check_utf8(bytes);
    out.append(bytes.substr(0, c.valid_up_to));
    if (c.valid) break;
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(c.incomplete_at_end ? bytes.size() : c.valid_up_to + 1);
  }
  return out;
}

// A textual prefix test, not a component test: for folder "/p", the path "/p/x" gives "x", while
// "/pq/x" and "/p" itself give nothing. The remainder never starts with a slash.
std::optional<std::string> below(const fs::path& folder, const fs::path& inner) {
  const std::string& f = folder.native();
  const std::string& p = inner.native();
  if (p.size() <= f.size() || p.compare(0, f.size(), f) != 0) return std::nullopt;
  if (f.back() == '/') return p.substr(f.size());
  if (p[f.size()] != '/') return std::nullopt;
  return p.substr(f.size() + 1);
}

bool inside(const fs::path& folder, const fs::path& inner) {
  return folder == inner || below(folder, inner).has_value();
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

// A leading "/" or any ".." marks the text as leaving the folder. ".." is dropped, not resolved,
// so "a/../b" is flagged with parts "a" and "b".
Components components(std::string_view text) {
  Components out;
  if (!text.empty() && text.front() == '/') out.leaves = true;
  for (auto part : split_slash(text)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out.leaves = true;
      continue;
    }
    out.parts.emplace_back(part);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace detail

using namespace detail;

namespace {
constexpr std::string_view note_secret = "not opened: files like this can hold passwords or keys";
constexpr std::string_view note_outside = "not opened: it is outside the project";
constexpr std::string_view note_not_approved = "not opened: only code and text files are read";
}  // namespace

// The checks run first on the requested text and then on the canonical target, since a link can
// lead to a file whose real name or place is denied. below compares path text, so project should
// be given in canonical form or real files may come back NotFound.
Resolved resolve(const fs::path& project, std::string_view requested) {
  std::string_view trimmed = text::trim(requested);
  if (trimmed.empty()) return NotFound{};
  Components c = components(trimmed);
  if (c.leaves) return Refused{RefuseReason::outside, std::string(note_outside)};
  std::string rel = join(c.parts);
  if (rel.empty()) return NotFound{};
  std::string tested = slashes(rel);
  if (denied(tested)) return Refused{RefuseReason::secret, std::string(note_secret)};
  if (!approved(tested)) return Refused{RefuseReason::not_approved, std::string(note_not_approved)};

  fs::path joined = project;
  for (const auto& p : c.parts) joined /= p;
  auto canon = canonical_or_none(joined);
  if (!canon) return NotFound{};
  auto rest = below(project, *canon);
  if (!rest) return NotFound{};
  std::string rest_text = slashes(lenient(*rest));
  if (denied(rest_text)) return Refused{RefuseReason::secret, std::string(note_secret)};
  if (!approved(rest_text)) return Refused{RefuseReason::not_approved, std::string(note_not_approved)};

  struct stat st {};
  // lstat on the canonical path, with only regular files with exactly one hard link accepted. A
  // file also reachable through another name gives NotFound.
  if (::lstat(canon->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return NotFound{};
  return Found{*canon, static_cast<std::int32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The moved-from object keeps -1, so only one of the two ever closes the descriptor.
OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

void OpenFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Accepts only absolute paths. Each folder is opened with O_PATH relative to the one before, and
// empty parts from doubled slashes are skipped.
std::optional<OpenFile> open_checked(const fs::path& path, std::int32_t device, std::uint64_t inode) {
  // Walk the folders one by one without following links, so that a folder swapped for a link
  // after the path was checked is never passed through.
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return std::nullopt;
  auto parts = split_slash(std::string_view(text).substr(1));
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    std::string name(parts[i]);
    int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return std::nullopt;
    dir = next;
  }
  std::string leaf(parts.empty() ? std::string_view() : parts.back());
  if (leaf.empty()) {
    ::close(dir);
    return std::nullopt;
  }
  // O_NONBLOCK keeps a FIFO at this name from blocking the open; it is then rejected because it is
  // not a regular file.
  int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The file must still be the same device and inode that resolve saw, and still have a single
  // link.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::int32_t>(st.st_dev) != device ||
      static_cast<std::uint64_t>(st.st_ino) != inode || st.st_nlink != 1) {
    ::close(fd);
    return std::nullopt;
  }
  return OpenFile(fd, static_cast<std::uint64_t>(st.st_size));
}

// Takes the file by value, so it is closed on return. Reads in chunks of at most 64 KiB until
// limit bytes or end of file, retrying EINTR; any other read error gives no result. A limit of 0
// returns an empty string.
std::optional<std::string> read_prefix(OpenFile file, std::size_t limit) {
  std::string out;
  std::size_t chunk = std::min<std::size_t>(limit, 65'536);
  while (out.size() < limit) {
    std::size_t want = std::min(chunk, limit - out.size());
    std::size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(file.fd(), out.data() + at, want);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(at);
        continue;
      }
      return std::nullopt;
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

// Indexed by the enum's value, like the log words below, so both arrays must follow
// BuildInputRefusal::Kind's order.
std::string_view refusal_kind_name(BuildInputRefusal::Kind kind) {
  static constexpr std::array<std::string_view, 11> names = {
      "holds_key", "secret_file", "outside",     "linked",      "not_code_or_text", "not_text",
      "too_large", "not_checked", "wide_folder", "hides_text",  "name_too_long"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view refusal_log_words(BuildInputRefusal::Kind kind) {
  static constexpr std::array<std::string_view, 11> words = {
      "a planned file looks like it holds a key", "a planned file is on the block list",
      "a planned file is outside the project",    "a planned file is linked",
      "a planned file is not an approved type",   "a planned file is not text",
      "a planned file is too large",              "the key check could not run",
      "the project's folder is too wide to read", "a planned file's name could hide text",
      "a planned file's name is too long"};
  return words[static_cast<std::size_t>(kind)];
}

namespace {
// The longest file name and path the computer takes, in bytes.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kPathMax = 4095;
}  // namespace

// Vets a planned path by its text alone. Leaving the folder, or naming nothing, gives outside.
// Then hidden text in any part, a part over 255 bytes or a path over 4095 bytes, and finally the
// deny rules are checked. On success it returns the joined path with forward slashes.
std::variant<std::string, BuildInputRefusal> lexical(std::string_view planned) {
  using K = BuildInputRefusal::Kind;
  Components c = components(text::trim(planned));
  if (c.leaves) return BuildInputRefusal{K::outside, std::string(planned)};
  std::string rel = slashes(join(c.parts));
  if (rel.empty()) return BuildInputRefusal{K::outside, std::string(planned)};
  // Names that would be refused as secret for what they hide, or that no file can have, say so.
  bool long_part = false;
  for (const auto& part : c.parts) {
    if (!file_names::hidden_text_free(part)) return BuildInputRefusal{K::hides_text, std::string(planned)};
    long_part = long_part || part.size() > kNameMax;
  }
  if (long_part || rel.size() > kPathMax) return BuildInputRefusal{K::name_too_long, std::string(planned)};
  if (denied(rel)) return BuildInputRefusal{K::secret_file, std::string(planned)};
  return rel;
}

// Returns the offset of the first bad sequence, whether the text is valid, and whether it ends
// mid-sequence. Lead C2–DF takes two bytes. After E0 the second byte must be A0–BF (no overlong
// forms), after ED 80–9F (no surrogates), after F0 90–BF, and after F4 80–8F (nothing above
// U+10FFFF). C0, C1, F5–FF and stray continuation bytes are rejected.
Utf8Check check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return {i, false, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
      // Running out of bytes mid-sequence is reported as incomplete, not invalid. For example,
      // "\xE2\x82" at the end is incomplete at offset 0.
      if (i + k >= n) return {i, false, true};
      unsigned char c = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return {i, false, false};
    }
    i += len;
  }
  return {n, true, false};
}

}  // namespace murn::project_read
