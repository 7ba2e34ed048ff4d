/*
 * Builds, signs, writes and checks build receipts, which are JSON files in the project's receipts
 * folder. generate_receipt_with_key fills a ReceiptDocument with the previous committed receipt's
 * hash, the plan's hash and whether the plan file was in the build commit. It then signs the
 * canonical JSON without its signature field and writes the file with an exclusive create.
 * verify_receipt_at finds the signer's key by fingerprint, checks the signature, and reports the
 * plan binding and the recorded plan_in_commit alongside. receipts_to_adopt finds the unbroken
 * chain of this signer's receipts written after the last committed one.
 */
#include "murn/receipts.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "murn/diag.h"
#include "murn/files.h"
#include "murn/findings.h"
#include "murn/provisioning.h"
#include "git_internal.h"

namespace murn::receipts {
namespace {

using signing::quoted;

// U8_NEXT gives a negative code point for an ill-formed sequence, so the first bad byte ends the
// check.
bool valid_utf8(std::string_view s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// A plan id names one file in the plans folder and nothing else.
bool plain_plan_id(std::string_view id) {
  // Rejects the empty id, either slash, any .. (even inside a name like a..b) and NUL.
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

fs::path plan_file(const fs::path& project, std::string_view blueprint_id) {
  return project / ".murn" / "truth" / "blueprints" / (std::string(blueprint_id) + ".json");
}

// A unique_ptr deleter that calls the given libgit2 free function, so each handle below is
// released on every early return.
template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const { Free(p); }
};
using Repo = std::unique_ptr<git_repository, GitFree<git_repository, git_repository_free>>;
using Commit = std::unique_ptr<git_commit, GitFree<git_commit, git_commit_free>>;
using Tree = std::unique_ptr<git_tree, GitFree<git_tree, git_tree_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, GitFree<git_tree_entry, git_tree_entry_free>>;

// When no last error is recorded, class 0 is used, which class_name reports as None.
PlanInCommit last_git_error(int code) {
  const ::git_error* e = git_error_last();
  return git_error(code, e ? e->klass : 0);
}

// Names for libgit2's negative return codes; any code not listed becomes GenericError. git_error
// turns the name into snake case, so -3 becomes not_found.
std::string_view code_name(int code) {
  switch (code) {
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "BufSize";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NotFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -23: return "Directory";
    case -24: return "MergeConflict";
    case -33: return "HashsumMismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    case -37: return "Timeout";
    default: return "GenericError";
  }
}

// Indexed by error class; 0, negative and out-of-range classes all give None.
std::string_view class_name(int klass) {
  static constexpr std::string_view names[] = {
      "None",     "NoMemory",  "Os",       "Invalid",  "Reference", "Zlib",      "Repository", "Config",
      "Regex",    "Odb",       "Index",    "Object",   "Net",       "Tag",       "Tree",       "Indexer",
      "Ssl",      "Submodule", "Thread",   "Stash",    "Checkout",  "FetchHead", "Merge",      "Ssh",
      "Filter",   "Revert",    "Callback", "CherryPick", "Describe", "Rebase",   "Filesystem", "Patch",
      "Worktree", "Sha1",      "Http"};
  if (klass < 1 || klass >= static_cast<int>(std::size(names))) return "None";
  return names[klass];
}

// UTC time as year, month, day, T, hour, minute and second with no separators, so with four-digit
// years name order is time order.
std::string utc_compact(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

// The previous receipt: the greatest name among the folder's "*.json" entries.
std::optional<fs::path> previous_receipt(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  for (; it != end; it.increment(ec)) {
    // An iteration error ends the scan with the best name found so far; entries are not checked to
    // be regular files.
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    if (!best || p.filename().string() > best->filename().string()) best = p;
  }
  return best;
}

// The previous receipt as the history holds it: the greatest "*.json" name in the receipts folder
// of the build commit's tree (or HEAD's, when that commit cannot be found), with the bytes that
// commit holds. A receipt file written but never committed, as a build killed between the two
// leaves it, is not in any clone of the project, so no later receipt may point at it. Without a
// history of its own the project has only its folder, and the previous receipt is found there.
struct Previous {
  fs::path path;
  std::string bytes;
};
// Returns an error only when a receipt exists but cannot be read, an empty optional when there is
// none, and otherwise the path and bytes. Without a repository it uses the working folder. With
// one, the commit text is parsed and looked up with HEAD as the fallback, and an unborn HEAD means
// nothing is committed.
Result<std::optional<Previous>> previous_committed_receipt(const fs::path& project, std::string_view commit) {
  fs::path folder = project / receipts_folder;
  git::ensure_init();
  git_repository* raw_repo = nullptr;
  if (int rc = git_repository_open(&raw_repo, project.c_str()); rc != 0) {
    git_error_clear();
    auto found = previous_receipt(folder);
    if (!found) return std::optional<Previous>{};
    auto bytes = read_file(*found);
    if (!bytes) return fail("Failed to read previous receipt " + quoted(*found) + ": " + bytes.error());
    return std::optional<Previous>{Previous{*found, std::move(*bytes)}};
  }
  Repo repo(raw_repo);
  auto unreadable = [&](const fs::path& path) {
    return fail("Failed to read previous receipt " + quoted(path) + ": " + git::last_error_text());
  };
  git_oid oid;
  git_commit* raw_commit = nullptr;
  if (git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0 ||
      git_commit_lookup(&raw_commit, repo.get(), &oid) != 0) {
    git_error_clear();
    if (int rc = git_reference_name_to_id(&oid, repo.get(), "HEAD"); rc != 0) {
      git_error_clear();
      return std::optional<Previous>{};  // nothing committed yet
    }
    if (git_commit_lookup(&raw_commit, repo.get(), &oid) != 0) return unreadable(folder);
  }
  Commit c(raw_commit);
  // Receipts adopted after the build commit sit on HEAD: chain to them.
  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") == 0) {
    // Only a strict descendant moves the search to HEAD; on another branch the build commit's own
    // tree is used.
    if (!git_oid_equal(&head, git_commit_id(c.get())) &&
        git_graph_descendant_of(repo.get(), &head, git_commit_id(c.get())) == 1) {
      git_commit* raw_head = nullptr;
      if (git_commit_lookup(&raw_head, repo.get(), &head) != 0) return unreadable(folder);
      c.reset(raw_head);
    }
  }
  // Clears any error left by the HEAD lookup or the descendant check, so later last_error_text
  // messages describe the step that failed.
  git_error_clear();
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, c.get()) != 0) return unreadable(folder);
  Tree tree(raw_tree);
  git_tree_entry* raw_folder = nullptr;
  // A receipts folder missing from the commit means no previous receipt; other lookup errors are
  // reported.
  if (int rc = git_tree_entry_bypath(&raw_folder, tree.get(), std::string(receipts_folder).c_str()); rc != 0) {
    if (rc != GIT_ENOTFOUND) return unreadable(folder);
    git_error_clear();
    return std::optional<Previous>{};
  }
  TreeEntry folder_entry(raw_folder);
  // A receipts path that is not a folder in the tree means no receipts.
  if (git_tree_entry_type(folder_entry.get()) != GIT_OBJECT_TREE) return std::optional<Previous>{};
  git_tree* raw_receipts = nullptr;
  if (git_tree_lookup(&raw_receipts, repo.get(), git_tree_entry_id(folder_entry.get())) != 0) return unreadable(folder);
  Tree receipts(raw_receipts);
  const git_tree_entry* best = nullptr;
  std::string best_name;
  for (std::size_t i = 0, n = git_tree_entrycount(receipts.get()); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(receipts.get(), i);
    std::string name = git_tree_entry_name(e);
    if (fs::path(name).extension() != ".json") continue;
    // Name order picks the newest, because receipt ids start with the compact UTC time and
    // same-second ids add a fixed-width counter.
    if (!best || name > best_name) best = e, best_name = name;
  }
  if (!best) return std::optional<Previous>{};
  fs::path path = folder / best_name;
  // A non-blob entry with a .json name is reported as a folder error.
  if (git_tree_entry_type(best) != GIT_OBJECT_BLOB) {
    return fail("Failed to read previous receipt " + quoted(path) + ": " + os_error_text(EISDIR));
  }
  git_blob* raw_blob = nullptr;
  if (git_blob_lookup(&raw_blob, repo.get(), git_tree_entry_id(best)) != 0) return unreadable(path);
  std::unique_ptr<git_blob, GitFree<git_blob, git_blob_free>> blob(raw_blob);
  const char* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  std::string bytes(data, data + git_blob_rawsize(blob.get()));
  return std::optional<Previous>{Previous{path, std::move(bytes)}};
}

// A text file read as UTF-8; the reasons follow the system's wording.
}  // namespace

// Returns project-relative paths of receipts that may be adopted into the history, namely those
// whose names sort after the last receipt committed at HEAD. Failing to open the repository, read
// HEAD or read the previous receipt gives an empty list.
std::vector<std::string> receipts_to_adopt(const fs::path& project, const signing::PublicKey& signer) {
  std::vector<std::string> out;
  git::ensure_init();
  git_repository* raw_repo = nullptr;
  if (git_repository_open(&raw_repo, project.c_str()) != 0) {
    git_error_clear();
    return out;
  }
  Repo repo(raw_repo);
  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") != 0) {
    git_error_clear();
    return out;
  }
  char head_hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(head_hex, sizeof head_hex, &head);
  auto prev = previous_committed_receipt(project, head_hex);
  if (!prev) return out;
  // previous_committed_receipt is given HEAD itself, so its descendant step never applies here.
  std::string last_name = *prev ? (*prev)->path.filename().string() : std::string();
  std::optional<std::string> last_hash;
  if (*prev) last_hash = signing::sha256_hex((*prev)->bytes);

  const fs::path folder = project / receipts_folder;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // With no committed receipt, last_name is empty and every .json file qualifies.
    if (p.extension() == ".json" && p.filename().string() > last_name && it->is_regular_file(ec))
      names.push_back(p.filename().string());
  }
  std::sort(names.begin(), names.end());
  // In name order, each must chain to the one before and name a build commit of the history.
  for (const auto& name : names) {
    auto bytes = read_file(folder / name);
    // Any failed check ends the walk, so only the unbroken prefix of the chain is returned and
    // nothing after a gap is adopted.
    if (!bytes) break;
    json doc = json::parse(*bytes, nullptr, false);
    if (!doc.is_object() || !doc.contains("git_commit") || !doc["git_commit"].is_string()) break;
    const auto& prev_hash = doc.contains("prev_receipt_hash") ? doc["prev_receipt_hash"] : json(nullptr);
    std::optional<std::string> chained;
    if (prev_hash.is_string()) chained = prev_hash.get<std::string>();
    else if (!prev_hash.is_null()) break;
    // For the first receipt after an empty history both sides are empty, so a null
    // prev_receipt_hash chains and a string there breaks the chain.
    if (chained != last_hash) break;
    // Only this installation's own receipts: a file that merely chains by hash is anyone's.
    auto fingerprint = doc.find("signer_fingerprint");
    if (fingerprint == doc.end() || !fingerprint->is_string() ||
        fingerprint->get<std::string>() != signing::key_fingerprint_of_public(signer))
      break;
    auto verified = verify_receipt_with_key(folder / name, signer);
    if (!verified || verified->outcome != VerificationOutcome::Verified) break;
    const std::string commit = doc["git_commit"].get<std::string>();
    git_oid oid;
    // The length test rejects abbreviated hashes; the commit must also be HEAD or one of its
    // ancestors.
    if (git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0 || commit.size() != GIT_OID_HEXSZ ||
        !(git_oid_equal(&oid, &head) || git_graph_descendant_of(repo.get(), &head, &oid) == 1)) {
      git_error_clear();
      break;
    }
    out.push_back(std::string(receipts_folder) + "/" + name);
    // The next receipt must chain to the hash of this file's bytes as read from disk.
    last_hash = signing::sha256_hex(*bytes);
  }
  git_error_clear();
  return out;
}

namespace {

Result<std::string> read_utf8(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// The final return covers an enum value outside the listed cases.
std::string_view outcome_name(VerificationOutcome o) {
  switch (o) {
    case VerificationOutcome::Verified: return "verified";
    case VerificationOutcome::Failed: return "failed";
    case VerificationOutcome::SignerNotHeld: return "signer_not_held";
  }
  return "failed";
}

std::string_view binding_name(PlanBinding b) {
  switch (b) {
    case PlanBinding::Matches: return "matches";
    case PlanBinding::Differs: return "differs";
    case PlanBinding::CannotCheck: return "cannot_check";
  }
  return "cannot_check";
}

VerificationResult failed(std::string id, std::string error) {
  VerificationResult r;
  r.receipt_id = std::move(id);
  r.outcome = VerificationOutcome::Failed;
  r.error = std::move(error);
  return r;
}

// Read and decode failures name the file; parse failures carry the parser's message.
Result<json> parse_receipt(const fs::path& path) {
  auto text = read_utf8(path);
  if (!text) return fail("Failed to read receipt " + quoted(path) + ": " + text.error());
  try {
    return json::parse(*text);
  } catch (const json::exception& e) {
    return fail(std::string("Failed to parse receipt JSON: ") + e.what());
  }
}

}  // namespace

// The two plain outcomes serialize as bare strings and the others as one-key objects, such as
// {"git_error":{"code":"not_found","class":"os"}}, which plan_in_commit_from_json reads back.
ordered_json to_json(const PlanInCommit& p) {
  switch (p.kind) {
    case PlanInCommit::Kind::InCommit: return "in_commit";
    case PlanInCommit::Kind::NotInCommit: return "not_in_commit";
    case PlanInCommit::Kind::NoRepo: return ordered_json{{"no_repo", ordered_json::object()}};
    case PlanInCommit::Kind::CommitMissing: return ordered_json{{"commit_missing", {{"commit", p.commit}}}};
    case PlanInCommit::Kind::GitError: {
      ordered_json fields;
      fields["code"] = p.code;
      fields["class"] = p.klass;
      return ordered_json{{"git_error", fields}};
    }
  }
  return nullptr;
}

// Accepts only the shapes to_json writes: one of two strings, or an object with exactly one key
// whose value is an object. no_repo ignores that object's fields, commit_missing and git_error
// need their string fields, and any other shape gives nullopt.
std::optional<PlanInCommit> plan_in_commit_from_json(const json& v) {
  PlanInCommit p;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "in_commit") p.kind = PlanInCommit::Kind::InCommit;
    else if (s == "not_in_commit") p.kind = PlanInCommit::Kind::NotInCommit;
    else return std::nullopt;
    return p;
  }
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  const auto& [name, fields] = *v.items().begin();
  if (!fields.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (name == "no_repo") {
    p.kind = PlanInCommit::Kind::NoRepo;
  } else if (name == "commit_missing") {
    auto commit = text("commit");
    if (!commit) return std::nullopt;
    p.kind = PlanInCommit::Kind::CommitMissing;
    p.commit = *commit;
  } else if (name == "git_error") {
    auto code = text("code"), klass = text("class");
    if (!code || !klass) return std::nullopt;
    p.kind = PlanInCommit::Kind::GitError;
    p.code = *code;
    p.klass = *klass;
  } else {
    return std::nullopt;
  }
  return p;
}

// Keys are written in a fixed order and absent optionals become null, so every receipt has every
// key. The signature is written here too, and removed again before signing and before verifying.
ordered_json to_json(const ReceiptDocument& d) {
  auto optional = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  ordered_json tests;
  tests["status"] = d.test_results.status;
  tests["passed"] = d.test_results.passed;
  tests["failed"] = d.test_results.failed;
  tests["output"] = d.test_results.output;
  ordered_json metrics;
  metrics["retry_count"] = d.execution_metrics.retry_count;
  metrics["escalated"] = d.execution_metrics.escalated;
  metrics["call_context"] = d.execution_metrics.call_context;
  ordered_json j;
  j["schema"] = d.schema;
  j["id"] = d.id;
  j["blueprint_id"] = d.blueprint_id;
  j["timestamp"] = d.timestamp;
  j["files_changed"] = d.files_changed;
  j["test_results"] = tests;
  j["git_commit"] = d.git_commit;
  j["model_provider"] = d.model_provider;
  j["model_id"] = d.model_id;
  j["execution_metrics"] = metrics;
  j["signer_fingerprint"] = optional(d.signer_fingerprint);
  j["blueprint_hash"] = optional(d.blueprint_hash);
  j["prev_receipt_hash"] = optional(d.prev_receipt_hash);
  j["plan_in_commit"] = d.plan_in_commit ? to_json(*d.plan_in_commit) : ordered_json(nullptr);
  j["verification_depth"] = d.verification_depth;
  j["signature"] = d.signature;
  return j;
}

// The id is receipt_, then the compact time, then the first 8 hex digits of SHA-256 over
// blueprint_id followed by that time, so one plan in one second always gets the same id.
std::string receipt_id_at(std::string_view blueprint_id, std::chrono::system_clock::time_point when) {
  std::string time = utc_compact(when);
  std::string digest = signing::sha256_hex(std::string(blueprint_id) + time);
  return "receipt_" + time + "_" + digest.substr(0, 8);
}

std::string generate_receipt_id(std::string_view blueprint_id) {
  return receipt_id_at(blueprint_id, std::chrono::system_clock::now());
}

std::string unused_receipt_id(const fs::path& folder, const std::string& id) {
  // The plain id is only unique to the second for one plan. A later receipt of that second gets a
  // counter, fixed in width so that name order stays the order of writing.
  auto taken = [&](const std::string& candidate) {
    struct stat st{};
    return ::lstat((folder / (candidate + ".json")).c_str(), &st) == 0;
  };
  // lstat counts any entry, even a dangling symlink, as taken. With id and id_002 taken the result
  // is id_003. Since id sorts before id_002 and _009 before _010, name order matches writing
  // order.
  if (!taken(id)) return id;
  for (int n = 2; n < 1000; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%03d", n);
    if (!taken(id + suffix)) return id + suffix;
  }
  return id;  // the exclusive write then says why
}

std::string receipt_path_rel(std::string_view id) { return std::string(receipts_folder) + "/" + std::string(id) + ".json"; }

// True at the first .json entry; an unreadable folder or an iteration error gives false.
bool project_has_receipts(const fs::path& project) {
  std::error_code ec;
  fs::directory_iterator it(project / receipts_folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().extension() == ".json") return true;
  }
  return false;
}

// Returns an empty optional only when stat reports the plan file missing; other stat failures fall
// through to the read, which reports its own error. The status field is removed before hashing, so
// a plan whose status alone changes keeps its hash and still matches.
Result<std::optional<std::string>> blueprint_hash_at(const fs::path& project, std::string_view blueprint_id) {
  fs::path path = plan_file(project, blueprint_id);
  if (!plain_plan_id(blueprint_id)) {
    return fail("Failed to read blueprint " + quoted(path) + ": the plan id is not a plain file name");
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>{};
  auto text = read_utf8(path);
  if (!text) return fail("Failed to read blueprint " + quoted(path) + ": " + text.error());
  json plan;
  try {
    plan = json::parse(*text);
  } catch (const json::exception& e) {
    return fail("Blueprint " + quoted(path) + " is not valid JSON: " + e.what());
  }
  if (plan.is_object()) plan.erase("status");
  auto canonical = signing::canonical_json(plan);
  if (!canonical) return fail(canonical.error());
  return std::optional<std::string>(signing::sha256_hex(*canonical));
}

// For example, git_error(-3, 0) gives code not_found and class none.
PlanInCommit git_error(int code, int klass) {
  PlanInCommit p;
  p.kind = PlanInCommit::Kind::GitError;
  p.code = snake(code_name(code));
  p.klass = snake(class_name(klass));
  return p;
}

// Puts an underscore before each uppercase letter except the first and lowercases every code
// point, so MergeConflict becomes merge_conflict and Sha1 becomes sha1. Ill-formed bytes are
// copied unchanged.
std::string snake(std::string_view camel) {
  std::string out;
  int32_t i = 0, n = static_cast<int32_t>(camel.size());
  bool first = true;
  while (i < n) {
    UChar32 c;
    int32_t start = i;
    U8_NEXT(camel.data(), i, n, c);
    if (c < 0) {
      out.append(camel.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      first = false;
      continue;
    }
    if (u_isupper(c) && !first) out += '_';
    UChar32 lower = u_tolower(c);
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, lower);
    out.append(buf, static_cast<std::size_t>(len));
    first = false;
  }
  return out;
}

// Looks up the plan file's path in the commit's tree. A missing repository gives NoRepo, and
// unparsable hex or an unknown commit gives CommitMissing. A found path gives InCommit and an
// absent one NotInCommit. Any other libgit2 failure becomes GitError with the last error's class.
PlanInCommit plan_in_commit(const fs::path& project, std::string_view commit, std::string_view blueprint_id) {
  git::ensure_init();
  git_repository* raw_repo = nullptr;
  if (int rc = git_repository_open(&raw_repo, project.c_str()); rc != 0) {
    if (rc == GIT_ENOTFOUND) return PlanInCommit{PlanInCommit::Kind::NoRepo, "", "", ""};
    return last_git_error(rc);
  }
  Repo repo(raw_repo);
  git_oid oid;
  if (git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0) {
    return PlanInCommit{PlanInCommit::Kind::CommitMissing, std::string(commit), "", ""};
  }
  git_commit* raw_commit = nullptr;
  if (int rc = git_commit_lookup(&raw_commit, repo.get(), &oid); rc != 0) {
    if (rc == GIT_ENOTFOUND) return PlanInCommit{PlanInCommit::Kind::CommitMissing, std::string(commit), "", ""};
    return last_git_error(rc);
  }
  Commit c(raw_commit);
  git_tree* raw_tree = nullptr;
  if (int rc = git_commit_tree(&raw_tree, c.get()); rc != 0) return last_git_error(rc);
  Tree tree(raw_tree);
  std::string path = ".murn/truth/blueprints/" + std::string(blueprint_id) + ".json";
  git_tree_entry* raw_entry = nullptr;
  int rc = git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str());
  // The entry is wrapped before rc is tested, so it is freed on every return.
  TreeEntry entry(raw_entry);
  if (rc == 0) return PlanInCommit{PlanInCommit::Kind::InCommit, "", "", ""};
  if (rc == GIT_ENOTFOUND) return PlanInCommit{PlanInCommit::Kind::NotInCommit, "", "", ""};
  return last_git_error(rc);
}

// Keys are redacted first, ill-formed UTF-8 is repaired next, and only then is the text capped, so
// the cap counts the bytes actually written.
std::string receipt_test_output(std::string_view raw) {
  // Receipts go into the project's history; a key printed by a test must not go with them.
  std::optional<std::string> redacted = findings::redact_content(raw);
  std::string_view output = redacted ? std::string_view(*redacted) : raw;
  std::string text;
  text.reserve(std::min(output.size(), max_test_output_bytes) + 80);
  // Bytes that are not UTF-8 could not be signed or written; they become U+FFFD.
  int32_t i = 0, n = static_cast<int32_t>(output.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(output.data(), i, n, c);
    if (c < 0) {
      text += "\xEF\xBF\xBD";
    } else {
      text.append(output.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (text.size() <= max_test_output_bytes) return text;
  // The loop backs up to the start of a character. If the byte at the cap is the middle of a
  // three-byte character starting one byte earlier, cut is one less than the cap, and left_out
  // counts every byte from there on, which the trailing note reports.
  std::size_t cut = max_test_output_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::size_t left_out = text.size() - cut;
  text.resize(cut);
  text += "\n[MURN kept the first " + std::to_string(cut) + " bytes of the test output; " + std::to_string(left_out) +
          " more bytes were left out of this receipt.]";
  return text;
}

// O_EXCL makes the write fail rather than replace an existing receipt. Short writes are continued
// and EINTR is retried. On a write or close failure the partial file is removed, so no truncated
// receipt is left for the previous-receipt search to pick up.
Status write_receipt_file(const fs::path& path, std::string_view text) {
  auto failure = [&](int err) { return fail("Failed to write receipt to " + quoted(path) + ": " + os_error_text(err)); };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failure(errno);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return failure(err);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return failure(err);
  }
  return {};
}

// Every field the signature covers, including the previous receipt's hash, plan_in_commit, the
// signer fingerprint and the plan hash, is set before the document is serialized without its
// signature, canonicalized and signed. The id is chosen before writing, and the signed document is
// then written with two-space indentation.
Result<ReceiptDocument> generate_receipt_with_key(const std::string& blueprint_id, const std::string& provider,
                                                  const std::string& model, ExecutionMetrics metrics,
                                                  std::vector<std::string> files_changed, TestResults test_results,
                                                  const std::string& git_commit, const signing::KeyPair& key,
                                                  const fs::path& project) {
  ReceiptDocument doc;
  const std::string plain_id = generate_receipt_id(blueprint_id);
  doc.timestamp = provisioning::rfc3339_utc(std::chrono::system_clock::now());

  fs::path folder = project / receipts_folder;
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the write below
  doc.id = unused_receipt_id(folder, plain_id);

  auto prev = previous_committed_receipt(project, git_commit);
  if (!prev) return fail(prev.error());
  // With no previous receipt, prev_receipt_hash stays null, which receipts_to_adopt expects of a
  // first receipt.
  if (*prev) doc.prev_receipt_hash = signing::sha256_hex((*prev)->bytes);
  doc.plan_in_commit = plan_in_commit(project, git_commit, blueprint_id);
  doc.signer_fingerprint = signing::key_fingerprint(key);
  auto plan_hash = blueprint_hash_at(project, blueprint_id);
  if (!plan_hash) return fail(plan_hash.error());
  doc.blueprint_hash = *plan_hash;

  doc.blueprint_id = blueprint_id;
  doc.files_changed = std::move(files_changed);
  // The test output is redacted and capped before it enters the signed document.
  test_results.output = receipt_test_output(test_results.output);
  doc.test_results = std::move(test_results);
  doc.git_commit = git_commit;
  doc.model_provider = provider;
  doc.model_id = model;
  doc.execution_metrics = std::move(metrics);

  ordered_json value = to_json(doc);
  if (!value.is_object()) return fail("Receipt did not serialize to a JSON object");
  // The signature is still empty here. Erasing it makes the signed bytes the same ones
  // verify_receipt_with_key rebuilds after erasing the stored signature.
  value.erase("signature");
  auto canonical = signing::canonical_json(value);
  if (!canonical) return fail(canonical.error());
  auto sig = key.sign(*canonical);
  doc.signature = signing::base64_encode(sig.data(), sig.size());

  std::string text;
  try {
    text = to_json(doc).dump(2);
  } catch (const json::exception& e) {
    return fail(std::string("Failed to serialize receipt: ") + e.what());
  }
  fs::path file = folder / (doc.id + ".json");
  if (auto written = write_receipt_file(file, text); !written) return fail(written.error());
  std::string line = std::string(tag::receipts) + "Signed receipt " + doc.id + " written\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return doc;
}

PlanBindingResult PlanBindingResult::root_unknown() {
  return {PlanBinding::CannotCheck, "The plan was not checked: no project folder was supplied."};
}

ordered_json to_json(const VerificationResult& r) {
  ordered_json binding;
  binding["binding"] = binding_name(r.plan_binding.binding);
  binding["detail"] = r.plan_binding.detail;
  ordered_json j;
  j["receipt_id"] = r.receipt_id;
  j["outcome"] = outcome_name(r.outcome);
  j["error"] = r.error ? ordered_json(*r.error) : ordered_json(nullptr);
  j["plan_binding"] = binding;
  j["plan_in_commit"] = r.plan_in_commit ? to_json(*r.plan_in_commit) : ordered_json(nullptr);
  return j;
}

// Matches only when the hash recomputed from the plan on disk equals the recorded one. No plan id,
// no recorded hash, an unreadable plan or a missing plan each give CannotCheck with a message
// saying which.
PlanBindingResult check_plan_binding(const json& receipt, const fs::path& project) {
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    if (!receipt.is_object()) return std::nullopt;
    auto it = receipt.find(key);
    if (it == receipt.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto plan_id = text_at("blueprint_id");
  if (!plan_id) return {PlanBinding::CannotCheck, "This receipt does not name a plan."};
  auto recorded = text_at("blueprint_hash");
  if (!recorded) {
    return {PlanBinding::CannotCheck,
            "This receipt records no plan hash, so it cannot be checked against the plan " + *plan_id + "."};
  }
  auto current = blueprint_hash_at(project, *plan_id);
  if (!current) return {PlanBinding::CannotCheck, "The plan " + *plan_id + " could not be read: " + current.error()};
  if (!current->has_value()) return {PlanBinding::CannotCheck, "The plan " + *plan_id + " is no longer on disk."};
  if (**current == *recorded) {
    return {PlanBinding::Matches, "The plan " + *plan_id + " is unchanged since this receipt was made."};
  }
  return {PlanBinding::Differs, "The plan " + *plan_id + " has changed since this receipt was made."};
}

// Fails in two ways. A Result error comes when the file cannot be read or parsed or canonical JSON
// fails. A Failed outcome, keyed by the receipt's id or unknown, comes when the signature is
// missing, not strict base64, not 64 bytes, or does not verify.
Result<VerificationResult> verify_receipt_with_key(const fs::path& receipt_file, const signing::PublicKey& key) {
  auto parsed = parse_receipt(receipt_file);
  if (!parsed) return fail(parsed.error());
  json receipt = std::move(parsed.value());
  std::string id = "unknown";
  if (receipt.is_object()) {
    if (auto it = receipt.find("id"); it != receipt.end() && it->is_string()) id = it->get<std::string>();
  }
  if (!receipt.is_object() || !receipt.contains("signature") || !receipt["signature"].is_string()) {
    return failed(id, "Receipt has no 'signature' field");
  }
  std::string signature = receipt["signature"].get<std::string>();
  receipt.erase("signature");
  auto canonical = signing::canonical_json(receipt);
  if (!canonical) return fail(canonical.error());
  auto decoded = signing::base64_decode_strict(signature);
  if (!decoded) return failed(id, "Failed to decode signature base64: " + decoded.error());
  if (decoded->size() != 64) return failed(id, "Signature is " + std::to_string(decoded->size()) + " bytes, expected 64");
  std::array<std::uint8_t, 64> sig{};
  std::copy(decoded->begin(), decoded->end(), sig.begin());
  if (auto ok = signing::verify_signature(key, *canonical, sig); !ok) {
    return failed(id, "Signature verification failed: " + ok.error());
  }
  VerificationResult r;
  r.receipt_id = id;
  r.outcome = VerificationOutcome::Verified;
  return r;
}

// The plan binding and the recorded plan_in_commit are attached to every result, SignerNotHeld
// included. plan_in_commit is the receipt's own record, not recomputed, and an unreadable record
// becomes null. A fingerprint selects that signer's key file, and a missing file gives
// SignerNotHeld without checking the signature. With no fingerprint, the project's public key is
// loaded.
Result<VerificationResult> verify_receipt_at(const fs::path& project, std::string_view receipt_id) {
  fs::path file = project / receipts_folder / (std::string(receipt_id) + ".json");
  auto parsed = parse_receipt(file);
  if (!parsed) return fail(parsed.error());
  const json& receipt = *parsed;
  PlanBindingResult binding = check_plan_binding(receipt, project);
  std::optional<PlanInCommit> recorded;
  if (receipt.is_object()) {
    if (auto it = receipt.find("plan_in_commit"); it != receipt.end() && !it->is_null()) {
      recorded = plan_in_commit_from_json(*it);
    }
  }
  auto with_context = [&](VerificationResult r) {
    r.plan_binding = binding;
    r.plan_in_commit = recorded;
    return r;
  };

  std::optional<std::string> fingerprint;
  if (receipt.is_object()) {
    if (auto it = receipt.find("signer_fingerprint"); it != receipt.end() && it->is_string()) {
      fingerprint = it->get<std::string>();
    }
  }
  Result<signing::PublicKey> key = fail("");
  if (fingerprint) {
    auto path = signing::signer_key_path(project, *fingerprint);
    // A fingerprint that yields no key path is a Failed outcome, still with the context attached.
    if (!path) return with_context(failed(std::string(receipt_id), path.error()));
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) {
      VerificationResult r;
      r.receipt_id = std::string(receipt_id);
      r.outcome = VerificationOutcome::SignerNotHeld;
      r.error = "SIGNER NOT HELD: this receipt was signed by key " + *fingerprint +
                ", which this installation does not have. The signature has NOT been checked. This is not evidence "
                "of tampering. Expected the key at " +
                path->string() + ".";
      return with_context(std::move(r));
    }
    key = signing::load_signer_key(project, *fingerprint);
  } else {
    key = signing::load_public_key_from(project);
  }
  if (!key) return fail(key.error());
  auto checked = verify_receipt_with_key(file, *key);
  if (!checked) return fail(checked.error());
  return with_context(std::move(checked.value()));
}

// Folds every outcome into one VerificationResult, so the reply is always that JSON. Ids that are
// not plain file names and relative project paths fail before any file is touched, and errors
// become Failed outcomes.
Reply verify_receipt(const std::string& project_path, const std::string& receipt_id) {
  VerificationResult answer;
  if (receipt_id.empty() || receipt_id.find('/') != std::string::npos || receipt_id.find('\\') != std::string::npos ||
      receipt_id.find("..") != std::string::npos || receipt_id.find('\0') != std::string::npos) {
    answer = failed(receipt_id, "Invalid receipt id");
  } else if (!fs::path(project_path).is_absolute()) {
    answer = failed(receipt_id, "Project path must be absolute");
  } else if (auto result = verify_receipt_at(project_path, receipt_id); result) {
    answer = std::move(result.value());
  } else {
    answer = failed(receipt_id, result.error());
  }
  return to_json(answer);
}

}  // namespace murn::receipts
