// Subcommands for the check engines: the outgoing-text check, the build key scan, redaction,
// file-name judgements and the AI-watch engine. Files are read whole as given.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "murn/file_names.h"
#include "murn/files.h"
#include "murn/findings.h"
#include "murn/json.h"
#include "murn/keyring.h"
#include "murn/message_check.h"
#include "murn/state.h"
#include "murn/text.h"
#include "murn/zub.h"
#include "probe.h"

namespace {

std::optional<std::string> read_input(const std::string& path) {
  auto bytes = murn::read_file(path);
  if (!bytes) {
    std::cerr << "murn_probe: " << bytes.error() << "\n";
    return std::nullopt;
  }
  return std::move(*bytes);
}

// A file's bytes mapped read-only, so that a large text is neither copied nor faulted in page by page.
class MappedText {
 public:
  static std::optional<MappedText> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
      std::cerr << "murn_probe: cannot read " << path << "\n";
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    MappedText out;
    out.size_ = static_cast<std::size_t>(st.st_size);
    if (out.size_ > 0) {
      void* p = ::mmap(nullptr, out.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        std::cerr << "murn_probe: cannot read " << path << "\n";
        return std::nullopt;
      }
      out.data_ = static_cast<const char*>(p);
    }
    ::close(fd);
    return out;
  }
  MappedText(MappedText&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  MappedText& operator=(MappedText&&) = delete;
  ~MappedText() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

 private:
  MappedText() = default;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// Prints the check_message_for_key answer for the file's text, with the held keys read from the
// system keyring.
MURN_PROBE("check-message", "check-message FILE") {
  if (args.size() != 1) return murn::probe::usage_error("check-message FILE");
  murn::DaemonState state;
  state.secrets = murn::make_system_secret_store();
  state.held_keys = std::make_shared<murn::HeldKeys>(state.secrets);
  auto text = MappedText::open(args[0]);
  if (!text) return 1;
  auto answer = murn::check_message_for_key(state, text->view());
  // The answer's bytes are written as they are: a copy of a large answer costs as much as the check.
  const auto bytes =
      murn::take_answer_bytes(answer ? std::move(*answer) : murn::message_check::could_not_check_json());
  std::cout.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) << "\n";
  return 0;
}

// Prints {"findings":[{"path","label","engine"}...],"refusal":"..."|null} for the file scanned
// as a returned file named NAME.
MURN_PROBE("scan", "scan FILE --path NAME") {
  if (args.size() != 3 || args[1] != "--path") return murn::probe::usage_error("scan FILE --path NAME");
  auto text = read_input(args[0]);
  if (!text) return 1;
  auto found = murn::findings::scan_content(args[2], *text);
  murn::ordered_json list = murn::ordered_json::array();
  for (const auto& f : found) list.push_back({{"path", f.path}, {"label", f.label}, {"engine", f.engine}});
  auto sentence = murn::findings::refusal(found);
  murn::ordered_json out;
  out["findings"] = std::move(list);
  out["refusal"] = sentence ? murn::ordered_json(*sentence) : murn::ordered_json(nullptr);
  std::cout << out.dump() << "\n";
  return 0;
}

// Prints the file's text with its keys replaced by "[REDACTED]"; prints nothing and exits with
// status 1 when the text holds no key.
MURN_PROBE("redact", "redact FILE") {
  if (args.size() != 1) return murn::probe::usage_error("redact FILE");
  auto text = read_input(args[0]);
  if (!text) return 1;
  auto redacted = murn::findings::redact_content(*text);
  if (!redacted) return 1;
  std::cout << *redacted;
  return 0;
}

// Prints the file-name judgements of TEXT.
MURN_PROBE("name", "name TEXT") {
  if (args.size() != 1) return murn::probe::usage_error("name TEXT");
  namespace fn = murn::file_names;
  const std::string& name = args[0];
  auto shown = fn::shown_name(name);
  murn::ordered_json out;
  out["hidden_text_free"] = fn::hidden_text_free(name);
  out["key_shaped"] = fn::key_shaped(name);
  out["unsafe_to_store"] = fn::unsafe_to_store(name);
  out["protected_folder_name"] = fn::protected_folder_name(name);
  out["escapes_project"] = fn::escapes_project(name);
  out["shown_name"] = shown ? murn::ordered_json(*shown) : murn::ordered_json(nullptr);
  std::cout << out.dump() << "\n";
  return 0;
}

// Judges many names at once: each line of FILE is one name as a JSON string; prints one line per
// name, "1" when the name is free of hidden text and "0" when it is not.
MURN_PROBE("names-free", "names-free FILE") {
  if (args.size() != 1) return murn::probe::usage_error("names-free FILE");
  auto text = read_input(args[0]);
  if (!text) return 1;
  std::string out;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    auto name = murn::json::parse(std::string_view(*text).substr(pos, nl - pos), nullptr, false);
    if (!name.is_string()) {
      std::cerr << "murn_probe: line at byte " << pos << " is not a JSON string\n";
      return 1;
    }
    out += murn::file_names::hidden_text_free(name.get_ref<const std::string&>()) ? "1\n" : "0\n";
    pos = nl + 1;
  }
  std::cout << out;
  return 0;
}

// Prints {"stop":null|"new_note"|"cannot_tell","sentence":"..."|null} for the returned file NEW
// (named by its path as given) against its text before the build: OLD, or no file when OLD is
// not given. An OLD that cannot be read or is not UTF-8 counts as not available.
MURN_PROBE("zub", "zub NEW [OLD]") {
  if (args.empty() || args.size() > 2) return murn::probe::usage_error("zub NEW [OLD]");
  auto text = read_input(args[0]);
  if (!text) return 1;
  std::string old_text;
  auto previous = murn::zub::Previous::none();
  if (args.size() == 2) {
    auto old = murn::read_file(args[1]);
    if (old && murn::text::valid_utf8(*old)) {
      old_text = std::move(*old);
      previous = murn::zub::Previous::of(old_text);
    } else {
      previous = murn::zub::Previous::unreadable();
    }
  }
  auto stop = murn::zub::check(args[0], *text, previous);
  std::vector<murn::zub::Stop> stops;
  if (stop) stops.push_back(*stop);
  auto sentence = murn::zub::refusal(stops);
  murn::ordered_json out;
  out["stop"] = !stop ? murn::ordered_json(nullptr)
                      : murn::ordered_json(stop->kind == murn::zub::Stop::Kind::new_note ? "new_note" : "cannot_tell");
  out["sentence"] = sentence ? murn::ordered_json(*sentence) : murn::ordered_json(nullptr);
  std::cout << out.dump() << "\n";
  return 0;
}
