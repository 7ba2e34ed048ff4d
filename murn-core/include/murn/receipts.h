// Signed build receipts ("murn.receipt/v1") in a project's ".murn/receipts" folder: writing one
// after a build commit (chained to the previous receipt by hash, bound to its plan by hash) and
// verifying one for the interface. Verification only reads; nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/command.h"
#include "murn/json.h"
#include "murn/result.h"
#include "murn/signing.h"

namespace murn::receipts {

namespace fs = std::filesystem;

inline constexpr std::string_view schema = "murn.receipt/v1";
inline constexpr std::string_view receipts_folder = ".murn/receipts";
// Receipts are committed to the project's history, so the test output they carry is bounded.
inline constexpr std::size_t max_test_output_bytes = 64 * 1024;

struct TestResults {
  std::string status;
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::string output;
};

struct ExecutionMetrics {
  std::uint32_t retry_count = 0;
  bool escalated = false;
  std::string call_context = "interactive";
};

// Whether the plan file is in the build commit's tree.
struct PlanInCommit {
  enum class Kind { InCommit, NotInCommit, NoRepo, CommitMissing, GitError };
  Kind kind = Kind::NoRepo;
  std::string commit;      // CommitMissing: the commit text unchanged
  std::string code, klass; // GitError: "not_found", "repository", …
  bool operator==(const PlanInCommit&) const = default;
};

// "in_commit", "not_in_commit", {"no_repo":{}}, {"commit_missing":{"commit":…}},
// {"git_error":{"code":…,"class":…}}.
ordered_json to_json(const PlanInCommit& p);
// Reads those forms back; nullopt for anything else (further keys inside a variant are ignored).
std::optional<PlanInCommit> plan_in_commit_from_json(const json& value);

struct ReceiptDocument {
  std::string schema{receipts::schema};
  std::string id;
  std::string blueprint_id;
  std::string timestamp;
  std::vector<std::string> files_changed;
  TestResults test_results;
  std::string git_commit;
  std::string model_provider;
  std::string model_id;
  ExecutionMetrics execution_metrics;
  std::optional<std::string> signer_fingerprint;
  std::optional<std::string> blueprint_hash;
  std::optional<std::string> prev_receipt_hash;
  std::optional<PlanInCommit> plan_in_commit;
  std::string verification_depth = "stub";
  std::string signature;
};

// Every key, in the document's order; absent values as null.
ordered_json to_json(const ReceiptDocument& doc);

// "receipt_{%Y%m%dT%H%M%S UTC}_{first 8 hex of sha256(plan id + that time text)}".
std::string receipt_id_at(std::string_view blueprint_id, std::chrono::system_clock::time_point when);
std::string generate_receipt_id(std::string_view blueprint_id);
// `id` when no receipt file of that name is in `folder`, else the first free "{id}_002",
// "{id}_003", ...: two receipts of one plan within one second keep their own files, and the later
// one sorts after the earlier.
std::string unused_receipt_id(const fs::path& folder, const std::string& id);
// ".murn/receipts/{id}.json"
std::string receipt_path_rel(std::string_view id);
bool project_has_receipts(const fs::path& project);

// The plan file's hash: SHA-256 of its canonical JSON without the top-level "status"; nullopt
// when the file does not exist. Fails with "Failed to read blueprint {}: {}",
// "Blueprint {} is not valid JSON: {}" or a canonical-rendering text.
// Receipts written but never committed (a build stopped between the two), in the order to commit
// them: each is signed by `signer` (this installation's key, named by its fingerprint), chains to
// the last committed receipt or the one before it, and names a build commit of the history.
// Project-relative paths.
std::vector<std::string> receipts_to_adopt(const fs::path& project, const signing::PublicKey& signer);
Result<std::optional<std::string>> blueprint_hash_at(const fs::path& project, std::string_view blueprint_id);

// Never fails: git failures are recorded in the answer.
PlanInCommit plan_in_commit(const fs::path& project, std::string_view commit, std::string_view blueprint_id);
// The git_error variant for a libgit2 error code and class.
PlanInCommit git_error(int code, int klass);
// "NotFound" -> "not_found".
std::string snake(std::string_view camel);

// The test output as a receipt holds it: keys replaced by "[REDACTED]" with the security
// engine's rules, then cut to max_test_output_bytes at a character boundary, with a closing note
// saying how much was left out.
std::string receipt_test_output(std::string_view output);

// Creates the receipt file exclusively; an existing file is never replaced. A failed write
// removes what it began. Fails with "Failed to write receipt to {}: {}".
Status write_receipt_file(const fs::path& path, std::string_view text);

// Writes the signed receipt of a build whose commit succeeded and answers it. Nothing but the
// receipts folder is written before the receipt file itself. The receipt chains to the previous
// receipt the history holds (in `git_commit`'s tree, else HEAD's), hashed as committed: a receipt
// file that was never committed is in no clone of the project, so nothing chains to it. A project
// without a history of its own chains to the greatest "*.json" name in its receipts folder.
Result<ReceiptDocument> generate_receipt_with_key(const std::string& blueprint_id, const std::string& provider,
                                                  const std::string& model, ExecutionMetrics metrics,
                                                  std::vector<std::string> files_changed, TestResults test_results,
                                                  const std::string& git_commit, const signing::KeyPair& key,
                                                  const fs::path& project);

// ---- verification ----

enum class VerificationOutcome { Verified, Failed, SignerNotHeld };
enum class PlanBinding { Matches, Differs, CannotCheck };

struct PlanBindingResult {
  PlanBinding binding = PlanBinding::CannotCheck;
  std::string detail;
  // "cannot_check": "The plan was not checked: no project folder was supplied."
  static PlanBindingResult root_unknown();
  static PlanBindingResult root_unknown_public() { return root_unknown(); }
};

struct VerificationResult {
  std::string receipt_id;
  VerificationOutcome outcome = VerificationOutcome::Failed;
  std::optional<std::string> error;
  PlanBindingResult plan_binding = PlanBindingResult::root_unknown();
  std::optional<PlanInCommit> plan_in_commit;
};

// {"receipt_id","outcome","error","plan_binding":{"binding","detail"},"plan_in_commit"}.
ordered_json to_json(const VerificationResult& result);

// Checks ".murn/receipts/{id}.json": signature, plan binding and the recorded plan_in_commit.
Result<VerificationResult> verify_receipt_at(const fs::path& project, std::string_view receipt_id);
// The signature only, against `key`.
Result<VerificationResult> verify_receipt_with_key(const fs::path& receipt_file, const signing::PublicKey& key);
// Never fails.
PlanBindingResult check_plan_binding(const json& receipt, const fs::path& project);

// Command body: always answers a VerificationResult, never a failure. Reads files only and takes
// no lock; the dispatcher runs it on a blocking worker so a large file never holds the window.
Reply verify_receipt(const std::string& project_path, const std::string& receipt_id);

}  // namespace murn::receipts
