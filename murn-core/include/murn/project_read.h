// Which project files an AI may see, and how they are read: the name rules, one checked regular
// file per request, the reading rounds of a chat question, the planned files of a build, and the
// planning excerpt. Nothing here fails outward: every problem becomes a refusal, a note, "not
// found" or less context. Everything is safe to call from any thread; only the key checker is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "murn/chat.h"
#include "murn/json.h"
#include "murn/message_check.h"
#include "murn/result.h"
#include "murn/wide_folders.h"

namespace murn::project_read {
namespace fs = std::filesystem;

// ---- the key checker ----

// The outgoing-text check's verdict and checker; callers bind it to the held provider keys
// (message_check::key_checker), tests pass a fake.
using Place = message_check::Place;
using KeyVerdict = message_check::Verdict;
using KeyChecker = message_check::KeyChecker;

// ---- path rules ----

// Unicode lowercase (full mapping) with trailing "." and " " removed.
std::string folded(std::string_view text);
// A code or text file by its name or extension.
bool approved(std::string_view rel_path);
// Names something that can hold secrets (key files, environment files, secret folders, hidden or
// key-shaped parts). An empty path is denied.
bool denied(std::string_view rel_path);
// The last part ends in ".yml", ".yaml" or ".toml".
bool is_config_file(std::string_view path);

// Why a file was withheld from the AI, in wire order.
enum class RefuseReason : std::uint8_t {
  secret,
  outside,
  not_checked,
  not_approved,
  folder_disk,
  folder_home,
  folder_above_home,
  folder_library,
  folder_system,
  folder_other_user,
  folder_secret,
};
std::string_view reason_name(RefuseReason reason);
std::optional<RefuseReason> reason_from_name(std::string_view name);
// The reason of a too-wide folder code; nullopt for WideFolder::none.
std::optional<RefuseReason> reason_for(WideFolder code);

struct Found {
  fs::path path;  // canonical
  std::int32_t device = 0;
  std::uint64_t inode = 0;
};
struct Refused {
  RefuseReason reason;
  std::string note;
};
struct NotFound {};
using Resolved = std::variant<Found, Refused, NotFound>;

// A requested path turned into one regular, singly linked file inside `project` (canonical).
Resolved resolve(const fs::path& project, std::string_view requested);

// An open file descriptor, closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  // The size the open file had when it was checked.
  std::uint64_t size() const { return size_; }
  void close();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `path` without following any link on the way, and only when what was opened is a regular
// file with the given device and inode and a single link.
std::optional<OpenFile> open_checked(const fs::path& path, std::int32_t device, std::uint64_t inode);
// At most `limit` bytes from the start; nullopt on a read error. Always closes the file.
std::optional<std::string> read_prefix(OpenFile file, std::size_t limit);

// Why a build refuses its planned files, in this order.
struct BuildInputRefusal {
  enum class Kind {
    holds_key, secret_file, outside, linked, not_code_or_text, not_text, too_large, not_checked, wide_folder,
    hides_text, name_too_long
  };
  Kind kind;
  std::string path;                    // as the plan wrote it; empty for not_checked and wide_folder
  WideFolder wide = WideFolder::none;  // wide_folder only
};
std::string_view refusal_kind_name(BuildInputRefusal::Kind kind);
// The words a build's log line gives a refusal ("a planned file is too large").
std::string_view refusal_log_words(BuildInputRefusal::Kind kind);

// A planned path normalised ("a\b.js" becomes "a/b.js"), or the refusal secret_file or outside.
std::variant<std::string, BuildInputRefusal> lexical(std::string_view planned);

// ---- reading for the model ----

// One file as shown to the AI.
struct ProjectRead {
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> note;
  bool operator==(const ProjectRead&) const = default;
};
ordered_json to_json(const ProjectRead& read);

// One file withheld from the AI; the empty path stands for the whole project folder.
struct RefusedFile {
  std::string path;
  RefuseReason reason;
  bool operator==(const RefusedFile&) const = default;
};
ordered_json to_json(const RefusedFile& refused);
// Both keys required, the reason one of the eleven names.
Result<RefusedFile> refused_file_from_json(const json& value);

struct ReadBudget {
  std::size_t files_left = 5;
  std::size_t bytes_left = 122'880;
};

// What one read pass gives.
struct Round {
  std::vector<ProjectRead> reads;
  std::vector<std::string> files_read;
  std::vector<RefusedFile> refused;
};

inline constexpr std::size_t kListEntriesExamined = 20'000;
inline constexpr std::size_t kListPaths = 300;
inline constexpr std::size_t kReadBytesPerFile = 262'144;
inline constexpr std::size_t kNulScanBytes = 8'192;
inline constexpr std::size_t kSendBytesPerFile = 40'960;
inline constexpr std::string_view kHiddenKey = "[hidden: looks like a key]";

// The sorted readable files of a project for the AI, at most 300 and then "… and {} more files";
// nullopt when the key check of the list cannot run.
std::optional<std::vector<std::string>> file_list(const fs::path& project, const KeyChecker& check);

// `text` with every key-like span replaced by "[hidden: looks like a key]", checked again; nullopt
// when it cannot be made safe to send.
std::optional<std::string> blank_keys_in(std::string_view text, bool config_file, const KeyChecker& check);

// Reads the requested paths within `budget` (changed in place).
Round read_round(const fs::path& project, const std::vector<std::string>& requested, ReadBudget& budget,
                 const KeyChecker& check);

// ---- the chat question ----

// The founder's question as the chat command builds it; it goes unchanged into every request.
struct ChatQuestion {
  std::string token;
  std::string provider;
  std::string model;
  std::string message;
  std::string api_key;
  std::vector<HistoryMessage> history;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
};

// One request to POST /chat/send. Refers to values the caller owns, for the duration of the call.
struct ChatCall {
  const ChatQuestion& question;
  const std::optional<std::vector<std::string>>& project_files;
  const std::vector<ProjectRead>& project_reads;
  bool reads_closed = false;
};

// Sends one request; gives the service's answer (already read as a chat response: an object with
// at least "read_request" as a list of texts when present) or one error text.
using SendChat = std::function<Result<ordered_json>(const ChatCall& call)>;

inline constexpr std::string_view kTooWideListLine =
    "(no files can be read: this project's folder is too wide to read safely)";

// Answers one question with up to three requests and two read passes sharing one budget. The final
// answer has an empty "read_request" and "files_read" / "files_refused" set from this question's
// own reads; an error text from `send` ends the question with that text.
Result<ordered_json> chat_with_project(const ChatQuestion& question, const std::optional<fs::path>& project,
                                       const std::optional<fs::path>& home, const KeyChecker& check,
                                       const SendChat& send);

// ---- build input reading ----

inline constexpr std::size_t kBuildFileLimit = 1'048'576;
inline constexpr std::size_t kBuildTotalLimit = 4'194'304;
inline constexpr std::string_view kPublicKeySetAside = "[hidden: public key set aside]";

using BuildInputs = std::map<std::string, std::string>;  // planned path -> whole text, byte order

// Checks every file to create, then checks and reads every file to change; the first problem ends it.
std::variant<BuildInputs, BuildInputRefusal> read_for_build(const fs::path& project,
                                                            const std::vector<std::string>& to_modify,
                                                            const std::vector<std::string>& to_create,
                                                            const KeyChecker& check);
std::string build_refusal_message(const BuildInputRefusal& refusal);

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};
// Merged byte ranges of everything key-like, or the error 0 (check cannot run) / 1 (a place that
// does not map onto the text).
std::variant<std::vector<ByteRange>, int> flagged_places(std::string_view text, bool config_file,
                                                         const KeyChecker& check);
// The keys a build stops for in one text, as merged byte ranges: every certain shape (private-key
// bodies among them) and each stored provider key the checker holds; `held` is the part that is a
// stored key. Probable shapes are not among them. The errors are those of flagged_places. Without
// a checker only the shapes are sought.
struct CertainKeys {
  std::vector<ByteRange> all;
  std::vector<ByteRange> held;
};
std::variant<CertainKeys, int> certain_keys(std::string_view text, const KeyChecker& check);
// A key made to be public: a Supabase publishable key or an anonymous-role token.
bool public_by_design(std::string_view text);
// Unpadded Base64url, or nullopt.
std::optional<std::string> base64url_decode(std::string_view text);

// ---- planning excerpt ----

struct PlannerContext {
  std::optional<std::vector<std::string>> project_files;
  std::string code_hits;
};

// The request's words: lowercase ASCII letters and digits, four or more, no stop words, no repeats.
std::vector<std::string> request_words(std::string_view request);
PlannerContext planner_context(const fs::path& project, std::string_view request,
                               const std::optional<fs::path>& home, const KeyChecker& check);

// ---- shared helpers ----

// Where `text` stops being valid UTF-8: the valid prefix's length, and whether the fault is only
// an incomplete character at the very end.
struct Utf8Check {
  std::size_t valid_up_to = 0;
  bool valid = true;
  bool incomplete_at_end = false;
};
Utf8Check check_utf8(std::string_view text);

}  // namespace murn::project_read
