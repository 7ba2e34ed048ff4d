// The plan key guard: saved plans that hold a key this system cannot cut out, the cut itself, and
// the check of a new plan's files before any build.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "murn/diag.h"
#include "murn/executor.h"
#include "murn/files.h"
#include "murn/project_read.h"

namespace murn::executor {
namespace {


// Immutable or append-only, the two flags that keep even a writable folder from replacing a file.
bool locked_file(const fs::path& file) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from blocking the
  // open. Any open failure counts as not locked.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  // If the filesystem cannot report flags, the ioctl fails and the file counts as not locked.
  bool locked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
  ::close(fd);
  return locked;
}

}  // namespace

// Valid input is returned as is. Otherwise the valid run is copied, one replacement character (EF
// BF BD) stands for the bad byte, and any continuation bytes after it are skipped. For example,
// "a\xC3(" becomes "a", then the replacement, then "(". This assumes valid_up_to counts the
// leading valid bytes.
std::string lossy_text(std::string_view bytes) {
  auto check = project_read::check_utf8(bytes);
  if (check.valid) return std::string(bytes);
  std::string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto rest = project_read::check_utf8(bytes.substr(at));
    out.append(bytes.substr(at, rest.valid_up_to));
    at += rest.valid_up_to;
    if (at >= bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    // At least one byte is consumed per pass, which guarantees the loop ends.
    ++at;
    while (at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) ++at;
  }
  return out;
}

bool valid_plan_id(std::string_view id) {
  // Allows 1 to 128 ASCII letters, digits, hyphens or underscores. A slash or dot cannot appear,
  // so plan_path_for stays a single file inside the plans folder.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string plan_path_for(std::string_view blueprint_id) {
  // Does not check the id itself. plan_build_refusal runs valid_plan_id first.
  return std::string(kPlansFolder) + "/" + std::string(blueprint_id) + ".json";
}

// Returns the findings of the first plan, in order, that both holds a key and cannot be replaced.
// A plan cannot be replaced when its folder is not writable or the file is immutable or
// append-only. Returns nullopt when there is no folder, the listing fails, or no such plan exists.
std::optional<std::vector<findings::Finding>> plan_key_that_cannot_be_removed(
    const fs::path& project, const std::optional<std::string>& preferred) {
  fs::path folder = project / std::string(kPlansFolder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  bool writable = ::access(folder.c_str(), W_OK) == 0;
  std::vector<std::string> plans;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // An error partway through the listing stops it, but the plans gathered so far are still
  // checked.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() != ".json" || !fs::is_regular_file(p, ec)) continue;
    // Entries are kept relative to the project, matching the form of preferred and of the scan's
    // path, with the name made into text.
    plans.push_back(std::string(kPlansFolder) + "/" + lossy_text(p.filename().string()));
  }
  // Sorting gives a stable order. The preferred plan is then moved to the front while the rest
  // keep their order, so [a, b, c] with c preferred becomes [c, a, b].
  std::sort(plans.begin(), plans.end());
  if (preferred) {
    auto found = std::find(plans.begin(), plans.end(), *preferred);
    if (found != plans.end()) std::rotate(plans.begin(), found, found + 1);
  }
  for (const auto& entry : plans) {
    fs::path full = project / entry;
    // A plan that could be rewritten is skipped here, because its key can be cut out instead.
    if (writable && !locked_file(full)) continue;
    auto bytes = read_file(full);
    if (!bytes) continue;
    auto found = findings::scan_content(entry, lossy_text(*bytes));
    if (!found.empty()) return found;
  }
  return std::nullopt;
}

// Expects places in ascending order without overlap. A range that starts before the previous cut
// ended, runs past the text, or is reversed is skipped. For example, "abcdef" with [1,3), [2,4)
// and [4,5) gives "a", marker, "d", marker, "f".
std::string cut_places(std::string_view text, const std::vector<project_read::ByteRange>& places) {
  std::string cut;
  cut.reserve(text.size());
  std::size_t at = 0;
  for (const auto& r : places) {
    if (r.start < at || r.end > text.size() || r.start > r.end) continue;
    cut.append(text, at, r.start - at);
    cut.append(findings::kRedacted);
    at = r.end;
  }
  cut.append(text, at);
  return cut;
}

receipts::TestResults tests_for_the_record(receipts::TestResults tests, const message_check::KeyChecker& check) {
  // Empty output is kept as is and needs no check.
  if (tests.output.empty()) return tests;
  // Flagging and cutting both work on the same lossy text, so the ranges index the string they
  // were found in.
  auto flagged = project_read::flagged_places(lossy_text(tests.output), false, check);
  if (auto* places = std::get_if<std::vector<project_read::ByteRange>>(&flagged)) {
    tests.output = cut_places(lossy_text(tests.output), *places);
  } else {
    diag(tag::executor, "The test output could not be checked for keys; the receipt leaves it out");
    tests.output = "[MURN left the test output out of this receipt: it could not be checked for keys.]";
  }
  return tests;
}

namespace {

// Where a build stops for a key in `text`; only the shapes when the check cannot run.
std::vector<project_read::ByteRange> keys_in(std::string_view text, const message_check::KeyChecker& check) {
  // When the given checker cannot run, this falls back to certain_keys with no checker. std::get
  // throws if that call also fails to return CertainKeys.
  auto found = project_read::certain_keys(text, check);
  if (auto* keys = std::get_if<project_read::CertainKeys>(&found)) return std::move(keys->all);
  return std::get<project_read::CertainKeys>(project_read::certain_keys(text, nullptr)).all;
}

// Encodes one code point in one to four bytes by range. For example, 0xE9 becomes C3 A9. Callers
// never pass a surrogate, because decode_token replaces those first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads exactly four hex digits starting at at, in either case. Returns nullopt if fewer than four
// bytes remain or any byte is not hex. For example, "00e9" gives 0xE9.
std::optional<std::uint32_t> hex4(std::string_view raw, std::size_t at) {
  if (at + 4 > raw.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = raw[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// What one JSON string token says, and for every byte of that the span of the token it was
// written with: a whole escape, or a whole character.
struct DecodedToken {
  std::string text;
  std::vector<std::size_t> from, to;
};

// `raw` is the token between its quotes, already known to be valid JSON.
DecodedToken decode_token(std::string_view raw) {
  DecodedToken d;
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t start = i;
    const std::size_t before = d.text.size();
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // A backslash in the last byte has nothing to escape and is copied as a plain byte.
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b': d.text += '\b'; break;
        case 'f': d.text += '\f'; break;
        case 'n': d.text += '\n'; break;
        case 'r': d.text += '\r'; break;
        case 't': d.text += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4(raw, i).value_or(0xFFFD);
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            auto low = hex4(raw, i + 2);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
              i += 6;
            }
          }
          // A surrogate left unpaired cannot be encoded, so it becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(d.text, cp);
          break;
        }
        default: d.text += e;  // \" \\ \/
      }
    } else {
      // The character's length comes from its lead byte and is clamped to the bytes that remain.
      std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      len = std::min(len, raw.size() - i);
      d.text.append(raw.substr(i, len));
      i += len;
    }
    // Every byte this step produced maps to the whole raw piece. A key range in the text therefore
    // never splits an escape or a character.
    for (std::size_t k = before; k < d.text.size(); ++k) {
      d.from.push_back(start);
      d.to.push_back(i);
    }
  }
  return d;
}

// The token with the raw spans behind the given places of its text replaced by the marker; every
// other byte stays as written.
std::string cut_token(std::string_view raw, const DecodedToken& d, const std::vector<project_read::ByteRange>& places) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& p : places) {
    if (p.start >= p.end || p.end > d.text.size()) continue;
    std::size_t s = d.from[p.start], e = d.to[p.end - 1];
    // Places are taken in the order given. One that starts at or before the end of the previous
    // span extends that span, so a single marker covers both.
    if (!spans.empty() && s <= spans.back().second) spans.back().second = std::max(spans.back().second, e);
    else spans.emplace_back(s, e);
  }
  std::string out;
  std::size_t at = 0;
  for (const auto& [s, e] : spans) {
    out.append(raw.substr(at, s - at));
    out.append(findings::kRedacted);
    at = e;
  }
  out.append(raw.substr(at));
  return out;
}

// The plan's text with the keys cut out of its string tokens, object names among them, and every
// byte outside those keys left as it was; the number of tokens cut. Nothing when two names of one
// object that differed would read the same once cut, which would drop one of them.
struct PlanCut {
  std::string text;
  std::size_t cut = 0;
};
std::optional<PlanCut> cut_keys_in_tokens(std::string_view text, const message_check::KeyChecker& check) {
  // There is one frame per open container. It records whether the container is an object, whether
  // its next string is a name, and each name both as written and as cut.
  struct Frame {
    bool object = false;
    bool expect_name = false;
    std::vector<std::pair<std::string, std::string>> names;  // as written, as cut
  };
  std::vector<Frame> stack;
  PlanCut out;
  out.text.reserve(text.size());
  std::size_t copied = 0;
  // Two different names that read the same once cut would merge into one. Identical names written
  // the same way do not count.
  auto collide = [](const Frame& f) {
    for (std::size_t i = 0; i < f.names.size(); ++i)
      for (std::size_t j = i + 1; j < f.names.size(); ++j)
        if (f.names[i].second == f.names[j].second && f.names[i].first != f.names[j].first) return true;
    return false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{' || c == '[') {
      // '{' starts an object whose next string is a name, and '[' starts an array. Braces inside
      // strings never reach this test, because strings are skipped whole.
      stack.push_back({c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) {
        // Collisions are checked as each object closes. One collision rejects the whole plan.
        if (stack.back().object && collide(stack.back())) return std::nullopt;
        stack.pop_back();
      }
    } else if (c == ':') {
      if (!stack.empty()) stack.back().expect_name = false;
    } else if (c == ',') {
      // A comma inside an object means the next string is a name again. In an array, a comma
      // changes nothing.
      if (!stack.empty() && stack.back().object) stack.back().expect_name = true;
    } else if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, text.size());
      std::string_view raw = text.substr(i + 1, end - i - 1);
      DecodedToken d = decode_token(raw);
      auto places = keys_in(d.text, check);
      bool is_name = !stack.empty() && stack.back().object && stack.back().expect_name;
      std::string cut_raw;
      if (!places.empty()) {
        cut_raw = cut_token(raw, d, places);
        // Copies everything up to and including the opening quote, then the cut token. copied
        // moves to the closing quote, which is copied with the next stretch.
        out.text.append(text.substr(copied, i + 1 - copied));
        out.text.append(cut_raw);
        copied = end;
        ++out.cut;
      }
      // Every name is recorded, cut or not, so that a cut name can be compared with an uncut one.
      // An example is a name already written as the marker.
      if (is_name) stack.back().names.emplace_back(d.text, places.empty() ? d.text : decode_token(cut_raw).text);
      // The loop's increment then steps past the closing quote.
      i = end;
    }
  }
  out.text.append(text.substr(copied));
  return out;
}

}  // namespace

// Returns true when a key is found, false when none is, and nullopt when the check could not run.
// The whole text is checked first. If that check cannot run, the answer is nullopt.
std::optional<bool> plan_holds_key(std::string_view text, const message_check::KeyChecker& check) {
  auto found = project_read::certain_keys(text, check);
  auto* keys = std::get_if<project_read::CertainKeys>(&found);
  if (!keys) return std::nullopt;
  if (!keys->all.empty()) return true;
  auto doc = parse_strict_ordered(text, StrictLimits{64, false});
  // Unparsable text has no decoded pieces to check, so the raw result stands.
  if (!doc) return false;
  // A key written with escapes is found once its text is decoded.
  bool held = false, unchecked = false;
  // A recursive generic lambda: it takes itself as self, because a lambda cannot name itself.
  auto visit = [&](auto& self, const ordered_json& value) -> void {
    auto look = [&](const std::string& piece) {
      auto in_piece = project_read::certain_keys(piece, check);
      if (auto* k = std::get_if<project_read::CertainKeys>(&in_piece)) held = held || !k->all.empty();
      else unchecked = true;
    };
    if (value.is_string()) look(value.get_ref<const std::string&>());
    else if (value.is_array())
      for (const auto& item : value) self(self, item);
    else if (value.is_object())
      for (const auto& [name, item] : value.items()) {
        look(name);
        self(self, item);
      }
  };
  visit(visit, *doc);
  // A key found anywhere wins even if some pieces went unchecked. Unchecked pieces with no key
  // found give nullopt.
  if (unchecked && !held) return std::nullopt;
  return held;
}

findings::PlanOutcome remove_key_from_plan(const fs::path& plan_file, std::string_view bytes, std::string_view shown) {
  // Passes no checker, so only the checks that run without one decide.
  return remove_keys_from_plan(plan_file, bytes, shown, nullptr);
}

// Checks run in a fixed order, and each failing gate deletes the plan: not UTF-8, not parsable,
// names colliding, cut result not parsable, or a key still found. Only a plan that passes all of
// them is cut, or left alone when nothing was cut.
findings::PlanOutcome remove_keys_from_plan(const fs::path& plan_file, std::string_view bytes, std::string_view shown,
                                            const message_check::KeyChecker& check) {
  using findings::PlanOutcome;
  const std::string name(shown);
  // Returns still_there when the plan cannot be deleted either, with the reason logged.
  auto remove = [&]() {
    if (::unlink(plan_file.c_str()) == 0) {
      diag(tag::velmor, "Deleted the saved plan " + name + ", because the key could not be cut out of it");
      return PlanOutcome::plan_deleted;
    }
    diag(tag::velmor, "Could not delete the saved plan " + name + " either (" + std::string(error_kind(errno)) +
                          "); the key is still in it, and the folder refuses changes");
    return PlanOutcome::still_there;
  };
  if (!project_read::check_utf8(bytes).valid) {
    diag(tag::velmor, "Could not redact the saved plan " + name + ": not text");
    return remove();
  }
  // The keys are cut out of the plan's string tokens in place: cutting bytes of the JSON itself
  // could take a closing quote with them, and writing the plan again would change its numbers,
  // escapes and layout.
  if (!parse_strict_ordered(bytes, StrictLimits{64, false})) {
    diag(tag::velmor, "Could not redact the saved plan " + name + ": the result would not be readable");
    return remove();
  }
  auto cut_plan = cut_keys_in_tokens(bytes, check);
  if (!cut_plan) {
    diag(tag::velmor, "Could not redact the saved plan " + name + ": two of its names would become one");
    return remove();
  }
  const bool cut = cut_plan->cut > 0;
  const std::string& redacted = cut_plan->text;
  // Only a cut text needs parsing again, because the unchanged text already passed.
  if (cut && !parse_strict_ordered(redacted, StrictLimits{64, false})) {
    diag(tag::velmor, "Could not redact the saved plan " + name + ": the result would not be readable");
    return remove();
  }
  // Three checks must all come back clean. An unknown answer from plan_holds_key counts as no key
  // here.
  if (!keys_in(redacted, check).empty() || !findings::scan_content(name, redacted).empty() ||
      plan_holds_key(redacted, check).value_or(false)) {
    diag(tag::velmor, "Could not redact the saved plan " + name + ": the key is not inside one of its texts");
    return remove();
  }
  // Nothing was cut and no key is found, so the file is left as it was.
  if (!cut) return PlanOutcome::nothing_cut;
  fs::path temp = plan_file;
  // "name.json" becomes "name.json.redacting", in the same folder, so the rename stays within one
  // filesystem.
  temp.replace_extension(".json.redacting");
  // O_TRUNC clears a leftover temp file, and O_NOFOLLOW refuses a link placed at that name. The
  // mode is reduced by the umask.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  int err = 0;
  if (fd < 0) err = errno;
  else {
    std::size_t done = 0;
    // Writes until all bytes are out, retrying after EINTR and stopping at the first other error.
    while (done < redacted.size() && !err) {
      ssize_t n = ::write(fd, redacted.data() + done, redacted.size() - done);
      if (n < 0 && errno != EINTR) err = errno;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !err) err = errno;
    // Renames only after a complete write and close. rename then replaces the plan in one step.
    if (!err && ::rename(temp.c_str(), plan_file.c_str()) != 0) err = errno;
  }
  if (!err) {
    diag(tag::velmor, "Removed the key from the saved plan " + name);
    return PlanOutcome::key_cut_out;
  }
  ::unlink(temp.c_str());
  diag(tag::velmor, "Could not redact the saved plan " + name + " (" + std::string(error_kind(err)) + ")");
  return remove();
}

std::optional<std::string> plan_build_refusal(const fs::path& project, std::string_view blueprint_id,
                                              const message_check::KeyChecker& check) {
  // An id that fails validation gives no refusal here.
  if (!valid_plan_id(blueprint_id)) return std::nullopt;
  // Reads the plan's lists of files to modify and create, and has read_for_build check those
  // files. Only a BuildInputRefusal turns into a message.
  auto planned = planned_paths(project, plan_path_for(blueprint_id));
  auto read = project_read::read_for_build(project, planned.to_modify, planned.to_create, check);
  if (auto* refusal = std::get_if<project_read::BuildInputRefusal>(&read))
    return project_read::build_refusal_message(*refusal);
  return std::nullopt;
}

}  // namespace murn::executor
