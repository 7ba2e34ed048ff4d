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
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool locked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
  ::close(fd);
  return locked;
}

}  // namespace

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
    ++at;
    while (at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) ++at;
  }
  return out;
}

bool valid_plan_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string plan_path_for(std::string_view blueprint_id) {
  return std::string(kPlansFolder) + "/" + std::string(blueprint_id) + ".json";
}

std::optional<std::vector<findings::Finding>> plan_key_that_cannot_be_removed(
    const fs::path& project, const std::optional<std::string>& preferred) {
  fs::path folder = project / std::string(kPlansFolder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  bool writable = ::access(folder.c_str(), W_OK) == 0;
  std::vector<std::string> plans;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() != ".json" || !fs::is_regular_file(p, ec)) continue;
    plans.push_back(std::string(kPlansFolder) + "/" + lossy_text(p.filename().string()));
  }
  std::sort(plans.begin(), plans.end());
  if (preferred) {
    auto found = std::find(plans.begin(), plans.end(), *preferred);
    if (found != plans.end()) std::rotate(plans.begin(), found, found + 1);
  }
  for (const auto& entry : plans) {
    fs::path full = project / entry;
    if (writable && !locked_file(full)) continue;
    auto bytes = read_file(full);
    if (!bytes) continue;
    auto found = findings::scan_content(entry, lossy_text(*bytes));
    if (!found.empty()) return found;
  }
  return std::nullopt;
}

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
  if (tests.output.empty()) return tests;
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
  auto found = project_read::certain_keys(text, check);
  if (auto* keys = std::get_if<project_read::CertainKeys>(&found)) return std::move(keys->all);
  return std::get<project_read::CertainKeys>(project_read::certain_keys(text, nullptr)).all;
}

// Every text of a JSON value, object keys among them, with the keys in it cut out; the number of
// texts that changed.
std::size_t cut_keys_in_texts(ordered_json& value, const message_check::KeyChecker& check) {
  auto cut = [&](std::string& text) {
    auto places = keys_in(text, check);
    if (places.empty()) return false;
    text = cut_places(text, places);
    return true;
  };
  std::size_t changed = 0;
  if (value.is_string()) {
    changed += cut(value.get_ref<std::string&>()) ? 1 : 0;
  } else if (value.is_array()) {
    for (auto& item : value) changed += cut_keys_in_texts(item, check);
  } else if (value.is_object()) {
    ordered_json rebuilt = ordered_json::object();
    for (auto& [name, item] : value.items()) {
      std::string key = name;
      changed += cut(key) ? 1 : 0;
      changed += cut_keys_in_texts(item, check);
      rebuilt[key] = std::move(item);
    }
    value = std::move(rebuilt);
  }
  return changed;
}

// The plan written again the way it was laid out: the indent of its first indented line (none
// when it is on one line), and its closing line break.
std::string written_like(const ordered_json& doc, std::string_view original) {
  int indent = -1;
  if (auto lf = original.find('\n'); lf != std::string_view::npos && lf + 1 < original.size()) {
    std::size_t n = 0;
    while (lf + 1 + n < original.size() && original[lf + 1 + n] == ' ') ++n;
    indent = static_cast<int>(n);
  }
  std::string out = doc.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  if (original.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace

std::optional<bool> plan_holds_key(std::string_view text, const message_check::KeyChecker& check) {
  auto found = project_read::certain_keys(text, check);
  auto* keys = std::get_if<project_read::CertainKeys>(&found);
  if (!keys) return std::nullopt;
  if (!keys->all.empty()) return true;
  auto doc = parse_strict_ordered(text, StrictLimits{64, false});
  if (!doc) return false;
  // A key written with escapes is found once its text is decoded.
  bool held = false, unchecked = false;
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
  if (unchecked && !held) return std::nullopt;
  return held;
}

findings::PlanOutcome remove_key_from_plan(const fs::path& plan_file, std::string_view bytes, std::string_view shown) {
  return remove_keys_from_plan(plan_file, bytes, shown, nullptr);
}

findings::PlanOutcome remove_keys_from_plan(const fs::path& plan_file, std::string_view bytes, std::string_view shown,
                                            const message_check::KeyChecker& check) {
  using findings::PlanOutcome;
  const std::string name(shown);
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
  // The keys are cut out of the plan's texts and the plan is written again, so that it stays a
  // plan: cutting bytes of the JSON itself could take a closing quote with them.
  auto doc = parse_strict_ordered(bytes, StrictLimits{64, false});
  if (!doc) {
    diag(tag::velmor, "Could not redact the saved plan " + name + ": the result would not be readable");
    return remove();
  }
  const bool cut = cut_keys_in_texts(*doc, check) > 0;
  std::string redacted = cut ? written_like(*doc, bytes) : std::string(bytes);
  if (!keys_in(redacted, check).empty() || !findings::scan_content(name, redacted).empty()) {
    diag(tag::velmor, "Could not redact the saved plan " + name + ": the key is not inside one of its texts");
    return remove();
  }
  if (!cut) return PlanOutcome::nothing_cut;
  fs::path temp = plan_file;
  temp.replace_extension(".json.redacting");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  int err = 0;
  if (fd < 0) err = errno;
  else {
    std::size_t done = 0;
    while (done < redacted.size() && !err) {
      ssize_t n = ::write(fd, redacted.data() + done, redacted.size() - done);
      if (n < 0 && errno != EINTR) err = errno;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !err) err = errno;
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
  if (!valid_plan_id(blueprint_id)) return std::nullopt;
  auto planned = planned_paths(project, plan_path_for(blueprint_id));
  auto read = project_read::read_for_build(project, planned.to_modify, planned.to_create, check);
  if (auto* refusal = std::get_if<project_read::BuildInputRefusal>(&read))
    return project_read::build_refusal_message(*refusal);
  return std::nullopt;
}

}  // namespace murn::executor
