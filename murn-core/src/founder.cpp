/*
 * Keeps the founder's name and email in a JSON file and makes sure a git repository can sign a
 * save before one is made. Input is trimmed of Unicode White_Space and checked by clean_name and
 * clean_email before save_to writes the file atomically. current and given_name read it back from
 * the path set by use_profile_at, so they find nothing until that call has been made.
 * ensure_identity reads the repository's layered git settings and fills in whichever of user.name
 * and user.email is missing or unusable, in the local settings only. The name comes from the
 * founder's file; the email comes from that file or, failing that, from placeholder_email.
 */
#include "murn/founder.h"

#include <git2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <ctime>
#include <memory>
#include <shared_mutex>

#include "git_internal.h"
#include "murn/diag.h"
#include "murn/files.h"
#include "murn/sentences.h"
#include "murn/state.h"

namespace murn::founder {
namespace {

// Guards profile: use_profile_at takes it exclusively, and current takes it shared.
std::shared_mutex profile_mu;
// Stays empty until use_profile_at is called, and while it is empty current returns nullopt.
std::optional<fs::path> profile;

// Decodes UTF-8 one code point at a time and turns each malformed sequence into U+FFFD, so counts
// and scans still see one code point there. Example: "a\xFF" gives {'a', 0xFFFD}.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// Unicode White_Space at both ends.
std::string_view trim_unicode(std::string_view s) {
  // Returns the byte offset of the first code point that is not White_Space. A malformed byte
  // stops the scan, so it is kept, and a view that is all whitespace gives its full size and ends
  // up empty.
  auto lead = [](std::string_view t) -> int32_t {
    int32_t i = 0, n = static_cast<int32_t>(t.size());
    while (i < n) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(t.data(), i, n, c);
      if (c < 0 || !u_isUWhiteSpace(c)) return start;
    }
    return n;
  };
  s.remove_prefix(static_cast<std::size_t>(lead(s)));
  while (!s.empty()) {
    int32_t end = static_cast<int32_t>(s.size());
    UChar32 c;
    U8_PREV(s.data(), 0, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    s.remove_suffix(s.size() - static_cast<std::size_t>(end));
  }
  return s;
}

// Holds a fixed set of code points and ranges. A match makes clean_name fail with
// name_hidden_characters and makes clean_email fail outright.
bool hidden(UChar32 c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F ||
         c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool any_hidden(std::string_view s) {
  for (UChar32 c : code_points(s)) {
    if (hidden(c)) return true;
  }
  return false;
}

std::string git_message() { return git::last_error_text(); }

// Gives the class of libgit2's last error, or 0 when none is recorded; ensure_identity puts it in
// its refusal text.
int git_class() {
  const git_error* e = git_error_last();
  return e ? e->klass : 0;
}

struct ConfigFree {
  void operator()(git_config* c) const { git_config_free(c); }
};
using Config = std::unique_ptr<git_config, ConfigFree>;

// Lets libgit2's own rules judge the name and email by building a signature stamped with the
// current time and a zero offset, then freeing it at once.
bool signature_ok(const std::string& name, const std::string& email) {
  git::ensure_init();
  git_signature* sig = nullptr;
  int rc = git_signature_new(&sig, name.c_str(), email.c_str(), static_cast<git_time_t>(std::time(nullptr)), 0);
  git_signature_free(sig);
  return rc == 0;
}

using git::config_string;

// Reports whether libgit2 can build a default signature from this repository's settings.
bool default_signature_ok(git_repository* repo) {
  git_signature* sig = nullptr;
  int rc = git_signature_default(&sig, repo);
  git_signature_free(sig);
  return rc == 0;
}

}  // namespace

// The ordered_json keeps the keys in the order name, email, asked.
ordered_json to_json(const Founder& founder) {
  ordered_json j;
  j["name"] = founder.name;
  j["email"] = founder.email;
  j["asked"] = founder.asked;
  return j;
}

fs::path path_in(const fs::path& app_data) { return app_data / "founder.json"; }

void use_profile_at(const fs::path& path) {
  std::unique_lock lock(profile_mu);
  profile = path;
}

// Any read or parse failure, a value that is not an object, or a present field of the wrong type
// gives a default Founder. Fields that are absent keep their defaults.
Founder load_from(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  auto parsed = parse_strict(*text);
  if (!parsed || !parsed->is_object()) return {};
  Founder f;
  const json& j = *parsed;
  if (auto it = j.find("name"); it != j.end()) {
    if (!it->is_string()) return {};
    f.name = it->get<std::string>();
  }
  if (auto it = j.find("email"); it != j.end()) {
    if (!it->is_string()) return {};
    f.email = it->get<std::string>();
  }
  if (auto it = j.find("asked"); it != j.end()) {
    if (!it->is_boolean()) return {};
    f.asked = it->get<bool>();
  }
  return f;
}

// The path is copied under the shared lock and the file is read after the lock is released. Only a
// profile that was never set gives nullopt; a missing or broken file gives a default Founder.
std::optional<Founder> current() {
  std::optional<fs::path> path;
  {
    std::shared_lock lock(profile_mu);
    path = profile;
  }
  if (!path) return std::nullopt;
  return load_from(*path);
}

// The name needs at least one alphabetic or numeric code point, and git must accept it next to
// placeholder_email. Example: "---" fails the first test.
bool usable_name(std::string_view name) {
  bool letter = false;
  for (UChar32 c : code_points(name)) {
    if (u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK)) {
      letter = true;
      break;
    }
  }
  return letter && signature_ok(std::string(name), std::string(placeholder_email));
}

// Checks run in this order: trim, hidden characters, letters, length. An empty name after trimming
// passes, meaning no name was given. Length is counted in code points, not bytes.
Result<std::string> clean_name(std::string_view name) {
  std::string_view t = trim_unicode(name);
  if (any_hidden(t)) return fail(std::string(sentences::records::name_hidden_characters));
  if (!t.empty() && !usable_name(t)) return fail(std::string(sentences::records::name_needs_letters));
  if (code_points(t).size() > max_name_chars) {
    return fail(sentences::format(sentences::records::name_too_long, {std::to_string(max_name_chars)}));
  }
  return std::string(t);
}

// An empty address is allowed. Otherwise the address must have at most max_email_chars code
// points, no whitespace, hidden characters or angle brackets, and exactly one '@' with something
// on each side. Example: "a@b" passes, while "@b" and "a@" fail.
Result<std::string> clean_email(std::string_view email) {
  std::string_view t = trim_unicode(email);
  if (t.empty()) return std::string();
  auto cps = code_points(t);
  std::size_t at_count = 0, at_index = 0;
  bool ok = cps.size() <= max_email_chars;
  // The loop stops once ok turns false, so at_count can be short then, but the result is already a
  // failure.
  for (std::size_t i = 0; i < cps.size() && ok; ++i) {
    UChar32 c = cps[i];
    if (c == '@') ++at_count, at_index = i;
    if (u_isUWhiteSpace(c) || hidden(c) || c == '<' || c == '>') ok = false;
  }
  ok = ok && at_count == 1 && at_index > 0 && at_index + 1 < cps.size();
  if (!ok) return fail(std::string(sentences::records::email_invalid));
  return std::string(t);
}

// Gives the trimmed name only when a profile is set and its name is non-empty and usable.
std::optional<std::string> given_name() {
  auto f = current();
  if (!f) return std::nullopt;
  std::string name(trim_unicode(f->name));
  if (name.empty() || !usable_name(name)) return std::nullopt;
  return name;
}

// Both fields are checked before anything is written, and asked becomes true on every successful
// save. The file is written with mode 0600.
Result<Founder> save_to(const fs::path& path, std::string_view name, std::string_view email) {
  auto clean = clean_name(name);
  if (!clean) return fail(clean.error());
  auto address = clean_email(email);
  if (!address) return fail(address.error());
  Founder f{*clean, *address, true};
  std::string text;
  try {
    text = to_json(f).dump(2);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize founder.json: ") + e.what());
  }
  if (auto written = write_atomic(path, text, 0600); !written) {
    // write_atomic names the whole path; the founder's line names the file.
    std::string prefix = "Failed to write " + path.string() + ": ";
    // The path prefix is cut off only when the error text starts with it; otherwise the text is
    // kept whole.
    std::string reason = written.error().rfind(prefix, 0) == 0 ? written.error().substr(prefix.size()) : written.error();
    return fail("Failed to write founder.json: " + reason);
  }
  // Logs only whether each field was given, never its value.
  diag(tag::founder, std::string("kept: name ") + (f.name.empty() ? "not given" : "given") + ", email " +
                         (f.email.empty() ? "not given" : "given"));
  return f;
}

// Returns the keys it wrote, which is an empty list when git can already sign with a usable name
// and email. The snapshot gives one steady view of every settings level for the reads below.
Result<std::vector<std::string>> ensure_identity(git_repository* repo) {
  git::ensure_init();
  git_config* raw = nullptr;
  if (git_repository_config(&raw, repo) != 0) return fail("git settings could not be read: " + git_message());
  Config layered(raw);
  git_config* snap_raw = nullptr;
  if (git_config_snapshot(&snap_raw, layered.get()) != 0) return fail("git settings could not be read: " + git_message());
  Config snapshot(snap_raw);

  std::optional<std::string> configured_name, configured_email;
  if (auto n = config_string(snapshot.get(), "user.name")) {
    std::string t(trim_unicode(*n));
    if (usable_name(t)) configured_name = t;
  }
  if (auto e = config_string(snapshot.get(), "user.email")) {
    std::string t(trim_unicode(*e));
    // The placeholder name "x" means only the email is judged here.
    if (!t.empty() && signature_ok("x", t)) configured_email = t;
  }
  if (configured_name && configured_email && default_signature_ok(repo)) return std::vector<std::string>{};
  // Clears the errors left behind by the probing reads before the filling path begins.
  git_error_clear();

  Founder f = current().value_or(Founder{});
  std::string name;
  if (configured_name) {
    name = *configured_name;
  } else if (auto given = given_name()) {
    name = *given;
  } else {
    // A name has no fallback: without one nothing is written and the save fails.
    return fail("no name to save under: git has none and none was given");
  }
  std::string email;
  if (configured_email) {
    email = *configured_email;
  } else if (std::string t(trim_unicode(f.email)); !t.empty()) {
    email = t;
  } else {
    email = std::string(placeholder_email);
  }
  name = std::string(trim_unicode(name));
  email = std::string(trim_unicode(email));
  // Git checks the pair before anything is written, so a refused pair leaves the settings
  // unchanged.
  if (!signature_ok(name, email)) {
    return fail("git refuses this name or email for a save; nothing was written: " + std::to_string(git_class()));
  }

  git_config* local_raw = nullptr;
  // Writes go to the project's local level only, so global and system settings are never changed.
  if (git_config_open_level(&local_raw, layered.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) {
    return fail("this project's git settings could not be opened: " + git_message());
  }
  Config local(local_raw);
  std::vector<std::string> written;
  if (!configured_name) {
    if (git_config_set_string(local.get(), "user.name", name.c_str()) != 0) {
      return fail("this project's git name could not be written: " + git_message());
    }
    written.push_back("user.name");
  }
  if (!configured_email) {
    if (git_config_set_string(local.get(), "user.email", email.c_str()) != 0) {
      return fail("this project's git email could not be written: " + git_message());
    }
    written.push_back("user.email");
  }
  std::string list;
  for (const auto& key : written) list += (list.empty() ? "\"" : ", \"") + key + "\"";
  diag(tag::founder, "wrote [" + list + "] into this project's own git settings (.git/config); values not logged");
  // Checks again after writing, because a higher-priority level or a broken value can still keep
  // git from signing.
  if (!default_signature_ok(repo)) return fail("git still has no name after writing it: " + git_message());
  return written;
}

// Reads from the fixed file in app_data, not from the profile path that current uses.
Reply founder_get(const DaemonState& state) { return to_json(load_from(path_in(state.app_data))); }

Reply founder_set(const DaemonState& state, const std::string& name, const std::string& email) {
  auto saved = save_to(path_in(state.app_data), name, email);
  if (!saved) return fail(saved.error());
  return to_json(*saved);
}

}  // namespace murn::founder
