/*
 * Tests for receipt writing, signing, chaining, adoption and verification, run against a throwaway
 * project folder that has its own git history. The Receipts fixture makes the project and stores
 * its key in the project. It commits the plan file and index.html, and its helpers write, rewrite,
 * re-sign and verify receipts through the public receipt functions. Most tests call generate()
 * first, then change the receipt file, the plan file or the signer key file, and read the JSON
 * answer from verify_receipt. The free-standing tests at the end cover pure helpers and argument
 * checks that need no fixture.
 */
#include "murn/receipts.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "murn/files.h"
#include "support/temp_dir.h"

namespace murn::receipts {
namespace {

using murn::testing::TempDir;

// The plan committed by SetUp; its top-level status is "approved", which the plan-binding tests
// change without the binding changing.
const char* const plan_text = R"({"id":"plan-1","title":"Add a footer","status":"approved","steps":[{"status":"todo"}]})";

// Fills the 32-byte seed with one repeated byte, so each fill value always gives the same key
// pair; fill 12 serves as the foreign key.
signing::KeyPair test_key(std::uint8_t fill = 11) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return signing::KeyPair::from_seed(seed);
}

// Creates missing parent folders first. Binary mode and truncation make the file hold exactly
// `text`, with no newline translation and no leftover bytes from a longer earlier file.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A project with its own history whose one commit holds the plan file.
class Receipts : public ::testing::Test {
 protected:
  // The libgit2 init must come before any git call and is balanced by the shutdown in TearDown.
  // Both files are written before the repository is created, so the first commit can stage them.
  // The anchor is seeded last, after the commit, and it is not part of that commit.
  void SetUp() override {
    git_libgit2_init();
    write_text(project() / ".murn/truth/blueprints/plan-1.json", plan_text);
    write_text(project() / "index.html", "<p>hi</p>");
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.initial_head = "main";
    ASSERT_EQ(git_repository_init_ext(&repo_, project().c_str(), &opts), 0);
    commit_ = commit({".murn/truth/blueprints/plan-1.json", "index.html"});
    ASSERT_TRUE(signing::seed_project_anchor(project(), key_.public_key()).ok());
  }
  // Frees the repository before shutting libgit2 down; the reverse order would free it after the
  // library is torn down.
  void TearDown() override {
    git_repository_free(repo_);
    git_libgit2_shutdown();
  }

  const fs::path& project() const { return dir_.path(); }

  // Builds a root commit of exactly `paths`: the index is cleared first, so earlier staged files
  // are dropped. The nullptr update_ref moves no branch or HEAD, and the commit has zero parents.
  // The fixed author time and message make the commit id depend only on the tree. Returns the
  // 40-character hex id.
  std::string commit(std::initializer_list<const char*> paths) {
    git_index* index = nullptr;
    git_repository_index(&index, repo_);
    git_index_clear(index);
    for (const char* p : paths) git_index_add_bypath(index, p);
    git_oid tree_id, commit_id;
    git_index_write_tree(&tree_id, index);
    git_index_write(index);
    git_index_free(index);
    git_tree* tree = nullptr;
    git_tree_lookup(&tree, repo_, &tree_id);
    git_signature* sig = nullptr;
    git_signature_new(&sig, "Test", "t@example.invalid", 1700000000, 0);
    git_commit_create(&commit_id, repo_, nullptr, sig, sig, nullptr, "build", tree, 0, nullptr);
    git_signature_free(sig);
    git_tree_free(tree);
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &commit_id);
    return hex;
  }

  // Writes a receipt with fixed test results (3 passed, 0 failed) for index.html. An empty
  // commit_id means the fixture's first commit. On failure it records a non-fatal expectation and
  // returns an empty document, so the calling test keeps running.
  ReceiptDocument generate(const std::string& plan = "plan-1", const std::string& commit_id = "") {
    TestResults tests{"passed", 3, 0, "ok"};
    auto doc = generate_receipt_with_key(plan, "anthropic", "model-x", ExecutionMetrics{}, {"index.html"}, tests,
                                         commit_id.empty() ? commit_ : commit_id, key_, project());
    EXPECT_TRUE(doc.ok()) << doc.error();
    return doc.ok() ? *doc : ReceiptDocument{};
  }

  fs::path file_of(const ReceiptDocument& doc) const { return project() / receipt_path_rel(doc.id); }

  // Dumps and re-parses the answer, so tests compare it as plain json.
  json verify(const std::string& id) { return json::parse(verify_receipt(project().string(), id)->dump()); }

  // Edits the receipt on disk and writes it back with 2-space indent. It does not re-sign; a
  // change that must stay valid has to call resign itself.
  void rewrite(const ReceiptDocument& doc, const std::function<void(json&)>& change) {
    json j = json::parse(*read_file(file_of(doc)));
    change(j);
    write_text(file_of(doc), j.dump(2));
  }

  // Signs `j` (without its signature) with the test key, as a writer would.
  void resign(json& j) {
    // The signature covers everything but itself, so it is removed before canonicalizing.
    // Otherwise the old signature would be part of the signed bytes.
    j.erase("signature");
    auto sig = key_.sign(*signing::canonical_json(j));
    j["signature"] = signing::base64_encode(sig.data(), sig.size());
  }

  // Declared before key_ and the git members, so the temporary folder exists for the fixture's
  // whole life.
  TempDir dir_;
  git_repository* repo_ = nullptr;
  // Hex id of the commit made in SetUp, holding the plan file and index.html.
  std::string commit_;
  signing::KeyPair key_ = test_key();
};

TEST_F(Receipts, WrittenReceiptVerifiesAndHoldsItsRecord) {
  // Checks the id length. "receipt_" (8) plus a 15-character time stamp, "_" (1) and 8 hex
  // characters gives 32.
  ReceiptDocument doc = generate();
  std::string text = *read_file(file_of(doc));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(doc.id.size(), 32u);
  EXPECT_EQ(doc.id.rfind("receipt_", 0), 0u);
  // A 64-byte signature in base64 is 22 groups of 4, so 88 characters; the last group carries one
  // byte, so it ends in "==".
  EXPECT_EQ(doc.signature.size(), 88u);
  EXPECT_EQ(doc.signature.substr(86), "==");
  EXPECT_EQ(doc.signer_fingerprint, signing::key_fingerprint(key_));
  // This is the project's first receipt, so there is nothing to chain to.
  EXPECT_FALSE(doc.prev_receipt_hash.has_value());
  EXPECT_EQ(doc.plan_in_commit, (PlanInCommit{PlanInCommit::Kind::InCommit}));
  EXPECT_NE(doc.timestamp.find("+00:00"), std::string::npos);

  // The file keeps the document's key order; the signature covers the rest canonically.
  ordered_json file = ordered_json::parse(text);
  // Parsing into ordered_json keeps the file's key order; plain json would sort the keys.
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "id", "blueprint_id", "timestamp", "files_changed", "test_results",
                                            "git_commit", "model_provider", "model_id", "execution_metrics",
                                            "signer_fingerprint", "blueprint_hash", "prev_receipt_hash",
                                            "plan_in_commit", "verification_depth", "signature"}));
  // The file has no trailing newline: it is exactly dump(2) of the document, which is why
  // text.back() is '}'.
  EXPECT_EQ(text, to_json(doc).dump(2));
  json signed_part = json::parse(text);
  signed_part.erase("signature");
  // verify_signature wants a fixed 64-byte array, so the decoded bytes are copied into one.
  auto sig = *signing::base64_decode_strict(doc.signature);
  std::array<std::uint8_t, 64> raw{};
  std::copy(sig.begin(), sig.end(), raw.begin());
  EXPECT_TRUE(signing::verify_signature(key_.public_key(), *signing::canonical_json(signed_part), raw).ok());

  json answer = verify(doc.id);
  EXPECT_EQ(answer.dump(), json::parse(R"({"receipt_id":")" + doc.id +
                                       R"(","outcome":"verified","error":null,"plan_binding":{"binding":"matches",)"
                                       R"("detail":"The plan plan-1 is unchanged since this receipt was made."},)"
                                       R"("plan_in_commit":"in_commit"})")
                               .dump());
}

TEST_F(Receipts, SecondReceiptChainsToTheFirstFilesBytes) {
  // The second receipt uses a commit that contains the first receipt file. The chain is found
  // through that commit.
  ReceiptDocument first = generate();
  std::string first_bytes = *read_file(file_of(first));
  const std::string rel = receipt_path_rel(first.id);
  std::string with_first = commit({".murn/truth/blueprints/plan-1.json", "index.html", rel.c_str()});
  // No plan-2 file exists, so the receipt records no blueprint hash and marks the plan as not in
  // the commit.
  ReceiptDocument second = generate("plan-2", with_first);
  EXPECT_EQ(second.prev_receipt_hash, signing::sha256_hex(first_bytes));
  EXPECT_FALSE(second.blueprint_hash.has_value());
  EXPECT_EQ(second.plan_in_commit, (PlanInCommit{PlanInCommit::Kind::NotInCommit}));
  EXPECT_TRUE(project_has_receipts(project()));
}

// A build killed after writing its receipt and before committing it leaves the file outside the
// history; the next receipt chains to the last one a clone of the project holds, as committed.
TEST_F(Receipts, AReceiptNeverCommittedIsNotChainedTo) {
  // The first receipt is committed; the orphan is then written to the folder but never committed.
  ReceiptDocument first = generate();
  std::string first_bytes = *read_file(file_of(first));
  const std::string rel = receipt_path_rel(first.id);
  std::string with_first = commit({".murn/truth/blueprints/plan-1.json", "index.html", rel.c_str()});
  // Same plan, so its name sorts after the first one's even within the same second.
  ReceiptDocument orphan = generate("plan-1", with_first);
  // The orphan sorts after the first receipt. If the previous receipt were taken from the folder,
  // it would be chosen, so this assert makes the next check meaningful.
  ASSERT_GT(orphan.id, first.id);
  ASSERT_TRUE(fs::exists(file_of(orphan)));
  ReceiptDocument next = generate("plan-1", with_first);
  EXPECT_EQ(next.prev_receipt_hash, signing::sha256_hex(first_bytes));

  // The committed bytes count, not what the folder holds now.
  write_text(file_of(first), "edited after it was committed");
  EXPECT_EQ(generate("plan-1", with_first).prev_receipt_hash, signing::sha256_hex(first_bytes));
  // A commit without receipts: the chain starts afresh.
  EXPECT_FALSE(generate("plan-3", commit_).prev_receipt_hash.has_value());
}

// Only receipts this installation signed are adopted into the history: a file that merely chains by
// hash, or one signed by another key with its signer file in the project, stops the adoption there.
TEST_F(Receipts, OnlyThisInstallationsOwnReceiptsAreAdopted) {
  // commit() moves no ref, so here the main branch is pointed at the fixture commit explicitly.
  git_oid head;
  ASSERT_EQ(git_oid_fromstr(&head, commit_.c_str()), 0);
  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_create(&ref, repo_, "refs/heads/main", &head, 1, "test"), 0);
  git_reference_free(ref);
  ReceiptDocument first = generate();
  const std::vector<std::string> own{receipt_path_rel(first.id)};
  EXPECT_EQ(receipts_to_adopt(project(), key_.public_key()), own);

  // Builds a would-be second receipt by copying the first, giving it a new id and chaining it to
  // the first file's bytes.
  json next = json::parse(*read_file(file_of(first)));
  next["id"] = first.id + "_002";
  next["prev_receipt_hash"] = signing::sha256_hex(*read_file(file_of(first)));
  const fs::path next_file = project() / receipt_path_rel(next["id"].get<std::string>());
  auto other = test_key(12);
  // Puts the other key's signer file into the project, so "signed by another key" is a receipt
  // whose signer can be found and whose signature checks out.
  ASSERT_TRUE(signing::seed_project_anchor(project(), other.public_key()).ok());
  struct Case {
    const char* name;
    std::function<void(json&)> sign;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"not a signature", [](json& j) { j["signature"] = "not a signature"; }, false},
      {"signed by another key",
       [&](json& j) {
         j["signer_fingerprint"] = signing::key_fingerprint(other);
         j.erase("signature");
         auto sig = other.sign(*signing::canonical_json(j));
         j["signature"] = signing::base64_encode(sig.data(), sig.size());
       },
       false},
      {"signed here", [&](json& j) { resign(j); }, true},
  };
  // Every case writes to the same next_file, replacing the previous case's content, so the cases
  // do not build on each other.
  for (const auto& c : cases) {
    json j = next;
    c.sign(j);
    write_text(next_file, j.dump(2));
    auto expected = own;
    // Only the re-signed case is expected to extend the adopted list after the first receipt.
    if (c.adopted) expected.push_back(receipt_path_rel(j["id"].get<std::string>()));
    EXPECT_EQ(receipts_to_adopt(project(), key_.public_key()), expected) << c.name;
  }
}

TEST_F(Receipts, AnyChangedSignedValueFailsAndLayoutDoesNot) {
  ReceiptDocument doc = generate();
  std::string original = *read_file(file_of(doc));
  // The expected text when the bytes no longer match the signature.
  const std::string mismatch = "Signature verification failed: signature error: Verification equation was not satisfied";
  // Each change touches one signed field, adds a key, or removes one. None of them re-signs, so
  // each must fail.
  std::vector<std::function<void(json&)>> changes = {
      [](json& j) { j["files_changed"][0] = "other.html"; },
      [](json& j) { j["test_results"]["passed"] = 4; },
      [](json& j) { j["model_id"] = "model-y"; },
      [](json& j) { j["prev_receipt_hash"] = std::string(64, 'a'); },
      [](json& j) { j["verification_depth"] = "full"; },
      [](json& j) { j["extra"] = true; },
      [](json& j) { j.erase("timestamp"); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Restores the original bytes before each change, so every case starts from a valid receipt.
    write_text(file_of(doc), original);
    rewrite(doc, changes[i]);
    json answer = verify(doc.id);
    EXPECT_EQ(answer["outcome"], "failed") << i;
    EXPECT_EQ(answer["error"], mismatch) << i;
  }

  // Re-indented, compact, or with keys in another order: still verified.
  json j = json::parse(original);
  for (const std::string& layout : {j.dump(4), j.dump(), json::parse(original).dump(1, '\t')}) {
    write_text(file_of(doc), layout);
    EXPECT_EQ(verify(doc.id)["outcome"], "verified");
  }
}

TEST_F(Receipts, SignatureFieldFailures) {
  ReceiptDocument doc = generate();
  struct Case {
    std::function<void(json&)> change;
    std::string error;
  } cases[] = {
      {[](json& j) { j["signature"] = ""; }, "Signature is 0 bytes, expected 64"},
      {[](json& j) { j["signature"] = "AAAA"; }, "Signature is 3 bytes, expected 64"},
      {[](json& j) { j["signature"] = "AA A"; }, "Failed to decode signature base64: invalid Base64 encoding"},
      {[](json& j) { j["signature"] = "AAA"; }, "Failed to decode signature base64: invalid Base64 length"},
      {[](json& j) { j["signature"] = nullptr; }, "Receipt has no 'signature' field"},
      {[](json& j) { j.erase("signature"); }, "Receipt has no 'signature' field"},
  };
  std::string original = *read_file(file_of(doc));
  for (const auto& c : cases) {
    write_text(file_of(doc), original);
    rewrite(doc, c.change);
    json answer = verify(doc.id);
    EXPECT_EQ(answer["outcome"], "failed");
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(answer["receipt_id"], doc.id);
  }
  // Adds the single-file public key used for receipts that name no signer. The file is then
  // replaced with a JSON array, which is not an object.
  write_text(project() / ".murn/keys/murn-public.pem", signing::openssh_public_line(key_.public_key(), "old"));
  // A non-object file yields no id to report, so the answer's receipt_id falls back to "unknown".
  write_text(file_of(doc), "[1,2]");
  json not_object = verify(doc.id);
  EXPECT_EQ(not_object["error"], "Receipt has no 'signature' field");
  EXPECT_EQ(not_object["receipt_id"], "unknown");
}

TEST_F(Receipts, PlanBindingFollowsThePlanFile) {
  ReceiptDocument doc = generate();
  // Each case rewrites the plan file in place, or removes it, and keeps the same receipt.
  fs::path plan = project() / ".murn/truth/blueprints/plan-1.json";
  struct Case {
    std::string plan;  // empty: removed
    std::string binding, detail;
  } cases[] = {
      {R"({"id":"plan-1","title":"Add a footer","status":"built","steps":[{"status":"todo"}]})", "matches",
       "The plan plan-1 is unchanged since this receipt was made."},
      {R"({  "title":"Add a footer", "id":"plan-1","steps":[{"status":"todo"}]})", "matches",
       "The plan plan-1 is unchanged since this receipt was made."},
      {R"({"id":"plan-1","title":"Add a header","status":"approved","steps":[{"status":"todo"}]})", "differs",
       "The plan plan-1 has changed since this receipt was made."},
      {R"({"id":"plan-1","title":"Add a footer","status":"approved","steps":[{"status":"done"}]})", "differs",
       "The plan plan-1 has changed since this receipt was made."},
      {"", "cannot_check", "The plan plan-1 is no longer on disk."},
  };
  for (const auto& c : cases) {
    if (c.plan.empty()) fs::remove(plan);
    else write_text(plan, c.plan);
    json answer = verify(doc.id);
    EXPECT_EQ(answer["outcome"], "verified");
    EXPECT_EQ(answer["plan_binding"]["binding"], c.binding) << c.plan;
    EXPECT_EQ(answer["plan_binding"]["detail"], c.detail) << c.plan;
  }

  // From here check_plan_binding is called directly with hand-built receipts instead of receipt
  // files.
  json receipt = {{"blueprint_id", "plan-1"}, {"blueprint_hash", nullptr}};
  EXPECT_EQ(check_plan_binding(receipt, project()).detail,
            "This receipt records no plan hash, so it cannot be checked against the plan plan-1.");
  EXPECT_EQ(check_plan_binding(json::object(), project()).detail, "This receipt does not name a plan.");
  // A plan file that is not valid JSON cannot be hashed, so the binding reports CannotCheck along
  // with the read error.
  write_text(plan, "{broken");
  receipt["blueprint_hash"] = "AB";
  auto broken = check_plan_binding(receipt, project());
  EXPECT_EQ(broken.binding, PlanBinding::CannotCheck);
  EXPECT_EQ(broken.detail.rfind("The plan plan-1 could not be read: Blueprint \"", 0), 0u) << broken.detail;
  // An id that climbs out of the plan folder is refused with CannotCheck rather than read.
  receipt["blueprint_id"] = "../../../etc/passwd";
  EXPECT_EQ(check_plan_binding(receipt, project()).binding, PlanBinding::CannotCheck);
}

TEST_F(Receipts, SignerChoice) {
  ReceiptDocument doc = generate();
  // signer_key_path maps the receipt's fingerprint to the key file that verification expects.
  fs::path signer = *signing::signer_key_path(project(), *doc.signer_fingerprint);

  fs::path held = project() / "held.pem";
  // Moving the key away shows that a missing signer is reported apart from a failed check. The
  // plan binding and plan_in_commit are still given.
  fs::rename(signer, held);
  json missing = verify(doc.id);
  EXPECT_EQ(missing["outcome"], "signer_not_held");
  EXPECT_EQ(missing["error"], "SIGNER NOT HELD: this receipt was signed by key " + *doc.signer_fingerprint +
                                  ", which this installation does not have. The signature has NOT been checked. This "
                                  "is not evidence of tampering. Expected the key at " +
                                  signer.string() + ".");
  EXPECT_EQ(missing["plan_binding"]["binding"], "matches");
  EXPECT_EQ(missing["plan_in_commit"], "in_commit");
  fs::rename(held, signer);

  std::string original = *read_file(file_of(doc));
  // Upper-case hex is rejected as a fingerprint before any key lookup; the plan binding is still
  // reported.
  rewrite(doc, [](json& j) { j["signer_fingerprint"] = "ABCDEF0123456789"; });
  json bad = verify(doc.id);
  EXPECT_EQ(bad["outcome"], "failed");
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Not a valid signer fingerprint: expected 16 lowercase hex", 0), 0u);
  EXPECT_EQ(bad["plan_binding"]["binding"], "matches");

  // No signer named: the older single public-key file.
  rewrite(doc, [&](json& j) {
    j.erase("signer_fingerprint");
    resign(j);
  });
  json legacy_missing = verify(doc.id);
  EXPECT_EQ(legacy_missing["outcome"], "failed");
  EXPECT_EQ(legacy_missing["error"].get<std::string>().rfind("Failed to read public key from \"", 0), 0u);
  EXPECT_EQ(legacy_missing["plan_binding"]["detail"], "The plan was not checked: no project folder was supplied.");
  // Once that single-file key holds the fixture key, the same receipt verifies.
  write_text(project() / ".murn/keys/murn-public.pem", signing::openssh_public_line(key_.public_key(), "old"));
  EXPECT_EQ(verify(doc.id)["outcome"], "verified");

  // A receipt signed by another key than its signer file holds.
  write_text(file_of(doc), original);
  signing::KeyPair other = test_key(12);
  // The signer file now holds a different key, so the signature check fails with a mismatch rather
  // than a missing signer.
  write_text(signer, signing::openssh_public_line(other.public_key(), "x"));
  EXPECT_EQ(verify(doc.id)["error"], "Signature verification failed: signature error: Verification equation was not satisfied");
}

// Each recorded plan_in_commit value is re-signed into the receipt, so verification passes and
// only its read-back is checked.
TEST_F(Receipts, PlanInCommitIsReadBackAsRecorded) {
  ReceiptDocument doc = generate();
  struct Case {
    std::string value;
    std::string read;  // compact JSON of the answer's plan_in_commit
  } cases[] = {
      {R"("not_in_commit")", R"("not_in_commit")"},
      {R"({"no_repo":{}})", R"({"no_repo":{}})"},
      {R"({"commit_missing":{"commit":"zz","more":1}})", R"({"commit_missing":{"commit":"zz"}})"},
      {R"({"git_error":{"code":"locked","class":"os"}})", R"({"git_error":{"code":"locked","class":"os"}})"},
      {R"("someday")", "null"},
      {R"({"no_repo":{},"in_commit":{}})", "null"},
      {R"({"commit_missing":{}})", "null"},
      {R"({"git_error":{"code":1,"class":"os"}})", "null"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    rewrite(doc, [&](json& j) {
      j["plan_in_commit"] = json::parse(c.value);
      resign(j);
    });
    json answer = verify(doc.id);
    EXPECT_EQ(answer["outcome"], "verified") << c.value;
    EXPECT_EQ(answer["plan_in_commit"], json::parse(c.read)) << c.value;
  }
}

TEST_F(Receipts, PlanInCommitStates) {
  // plan-9 has no file in the fixture commit.
  EXPECT_EQ(plan_in_commit(project(), commit_, "plan-1").kind, PlanInCommit::Kind::InCommit);
  EXPECT_EQ(plan_in_commit(project(), commit_, "plan-9").kind, PlanInCommit::Kind::NotInCommit);
  // Strings that are not a full hex commit id give CommitMissing carrying the string as given.
  for (const char* bad : {"", "not hex", "0123"}) {
    EXPECT_EQ(plan_in_commit(project(), bad, "plan-1"), (PlanInCommit{PlanInCommit::Kind::CommitMissing, bad})) << bad;
  }
  // Forty hex characters parse as an id, but no such commit exists.
  EXPECT_EQ(plan_in_commit(project(), std::string(40, 'a'), "plan-1").kind, PlanInCommit::Kind::CommitMissing);
  fs::create_directories(project() / "sub");
  // The sub folder lies inside the fixture repository's work tree yet reports NoRepo. The
  // repository is not searched for in parent folders.
  EXPECT_EQ(plan_in_commit(project() / "sub", commit_, "plan-1").kind, PlanInCommit::Kind::NoRepo);
  TempDir plain;
  EXPECT_EQ(to_json(plan_in_commit(plain.path(), commit_, "plan-1")).dump(), R"({"no_repo":{}})");

  // Error codes and classes become snake_case names: -14 is "locked" and class 2 is "os". -1 and
  // -30 both come out as "generic_error", and class 0 is "none".
  EXPECT_EQ(to_json(git_error(-14, 2)).dump(), R"({"git_error":{"code":"locked","class":"os"}})");
  EXPECT_EQ(to_json(git_error(-1, 21)).dump(), R"({"git_error":{"code":"generic_error","class":"fetch_head"}})");
  EXPECT_EQ(to_json(git_error(-30, 0)).dump(), R"({"git_error":{"code":"generic_error","class":"none"}})");
  // snake() puts an underscore before each inner capital and lowercases the whole name.
  EXPECT_EQ(snake("CherryPick"), "cherry_pick");
  EXPECT_EQ(snake("HashsumMismatch"), "hashsum_mismatch");
}

TEST_F(Receipts, PreviousReceiptRules) {
  // These files stand in for earlier receipts; their contents are plain strings, so the chain hash
  // is just the hash of that string.
  fs::path folder = project() / ".murn/receipts";
  write_text(folder / "a_early.json", "early");
  // zz_late.JSON sorts last, but with an upper-case extension it is not taken as the previous
  // receipt.
  write_text(folder / "zz_late.JSON", "capital");
  write_text(folder / ".json", "dot");
  const std::string early = commit({".murn/receipts/a_early.json", ".murn/receipts/zz_late.JSON", ".murn/receipts/.json"});
  EXPECT_EQ(generate("plan-1", early).prev_receipt_hash, signing::sha256_hex("early"));

  // sorts_last.json sorts after a_early.json, so it becomes the previous receipt.
  write_text(folder / "sorts_last.json", "last");
  const std::string last = commit({".murn/receipts/a_early.json", ".murn/receipts/sorts_last.json"});
  EXPECT_EQ(generate("plan-3", last).prev_receipt_hash, signing::sha256_hex("last"));

  // In this commit, zzz.json is a folder holding a file. It is the last .json name, and reading it
  // as a receipt fails generation outright.
  write_text(folder / "zzz.json/inside", "x");
  const std::string blocked_commit = commit({".murn/receipts/a_early.json", ".murn/receipts/zzz.json/inside"});
  auto blocked = generate_receipt_with_key("plan-1", "p", "m", {}, {}, {}, blocked_commit, key_, project());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("Failed to read previous receipt \"", 0), 0u) << blocked.error();

  // A project without a history of its own has only its folder to go by.
  TempDir plain;
  write_text(plain / ".murn/receipts/b.json", "folder only");
  auto alone = generate_receipt_with_key("plan-1", "p", "m", {}, {}, {}, commit_, key_, plain.path());
  ASSERT_TRUE(alone.ok()) << alone.error();
  EXPECT_EQ(alone->prev_receipt_hash, signing::sha256_hex("folder only"));
}

TEST_F(Receipts, PlanFileProblems) {
  // A plan that is not valid JSON stops generation, and no receipt file is left behind.
  write_text(project() / ".murn/truth/blueprints/plan-1.json", "{not json");
  auto bad = generate_receipt_with_key("plan-1", "p", "m", {}, {}, {}, commit_, key_, project());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Blueprint \"", 0), 0u);
  EXPECT_NE(bad.error().find("\" is not valid JSON: "), std::string::npos);
  EXPECT_FALSE(project_has_receipts(project()));

  // a and b differ only in key order and in top-level status; c and d differ in a status nested
  // under x.
  write_text(project() / ".murn/truth/blueprints/a.json", R"({"x":1,"status":"a"})");
  write_text(project() / ".murn/truth/blueprints/b.json", R"({"status":"b","x":1})");
  write_text(project() / ".murn/truth/blueprints/c.json", R"({"x":{"status":"c"}})");
  write_text(project() / ".murn/truth/blueprints/d.json", R"({"x":{"status":"d"}})");
  // Both a and b hash the same as {"x":1}: the top-level status is dropped and the rest is
  // canonicalized. A nested status is kept, so c and d differ.
  EXPECT_EQ(**blueprint_hash_at(project(), "a"), **blueprint_hash_at(project(), "b"));
  EXPECT_EQ(**blueprint_hash_at(project(), "a"), signing::sha256_hex(R"({"x":1})"));
  EXPECT_NE(**blueprint_hash_at(project(), "c"), **blueprint_hash_at(project(), "d"));
  // A missing plan gives an ok result holding no value, not an error.
  EXPECT_FALSE(blueprint_hash_at(project(), "none")->has_value());
}

TEST_F(Receipts, ALaterReceiptOfTheSameSecondGetsItsOwnFile) {
  // The plain ids of this second and the next are taken, as by builds of the same plan just before.
  using namespace std::chrono;
  auto now = system_clock::now();
  fs::path folder = project() / ".murn/receipts";
  // Both the current second and the next one are taken, so the receipt still collides if the clock
  // ticks before generate runs.
  for (auto when : {now, now + seconds(1)}) {
    write_text(folder / (receipt_id_at("plan-1", when) + ".json"), "{}");
  }
  ReceiptDocument doc = generate();
  ASSERT_FALSE(doc.id.empty());
  std::string plain = doc.id.substr(0, 32);
  // The plain id is taken, so generate adds the first free suffix, "_002".
  EXPECT_EQ(doc.id, plain + "_002");
  EXPECT_EQ(verify(doc.id)["outcome"], "verified");
  // Name order is still the order of writing: the later receipt sorts after the earlier one.
  EXPECT_GT(doc.id + ".json", plain + ".json");

  // A folder named r_002.json counts as taken. With r.json still absent, the plain name is
  // returned.
  fs::create_directories(folder / "r_002.json");
  EXPECT_EQ(unused_receipt_id(folder, "r"), "r");
  write_text(folder / "r.json", "{}");
  // r.json and r_002.json are both taken, so the next free name is r_003.
  EXPECT_EQ(unused_receipt_id(folder, "r"), "r_003");
}

TEST_F(Receipts, ReceiptFilesAreNeverReplaced) {
  fs::path path = project() / "r.json";
  // The second write fails and the first content is kept, so an existing receipt file is never
  // overwritten.
  ASSERT_TRUE(write_receipt_file(path, "first").ok());
  auto again = write_receipt_file(path, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().rfind("Failed to write receipt to \"", 0), 0u);
  EXPECT_EQ(*read_file(path), "first");
}

TEST(ReceiptTestOutput, IsCappedAtACharacterBoundary) {
  EXPECT_EQ(receipt_test_output("3 passed"), "3 passed");
  // The lone 0xFF byte is not valid UTF-8 and is replaced with U+FFFD, whose UTF-8 bytes are EF BF
  // BD.
  EXPECT_EQ(receipt_test_output("bad \xff byte"), "bad \xef\xbf\xbd byte");
  // A key-shaped token inside test output must not reach the receipt; the output shows a redaction
  // marker instead.
  std::string key = "AKIA" + std::string("Q7RX4MZ2KD9PLW3B");
  std::string cut = receipt_test_output("config printed " + key + " at start");
  EXPECT_EQ(cut.find(key), std::string::npos) << cut;
  EXPECT_NE(cut.find("[REDACTED]"), std::string::npos) << cut;
  // The two-byte characters start at byte max-1. A byte cap at max would split the first one, so
  // the output keeps only the max-1 'a's before its note.
  std::string big(max_test_output_bytes - 1, 'a');
  big += "\xc3\xa9\xc3\xa9 tail";
  std::string out = receipt_test_output(big);
  EXPECT_EQ(out.rfind(std::string(max_test_output_bytes - 1, 'a') + "\n[MURN kept the first ", 0), 0u);
  EXPECT_NE(out.find(" more bytes were left out of this receipt.]"), std::string::npos);
  // The capped output must still be valid UTF-8, which canonical JSON requires.
  EXPECT_TRUE(signing::canonical_json(json(out)).ok());
}

TEST(ReceiptIds, FormAndPaths) {
  using namespace std::chrono;
  auto when = sys_days{year{2026} / 12 / 14} + hours{16} + minutes{14} + seconds{45};
  std::string id = receipt_id_at("plan-1", when);
  // The id is "receipt_", the UTC time as YYYYMMDDTHHMMSS, "_", and the first 8 hex characters of
  // the SHA-256 of the plan id followed by that time stamp.
  EXPECT_EQ(id, "receipt_20261214T161445_" + signing::sha256_hex("plan-120261214T161445").substr(0, 8));
  EXPECT_EQ(receipt_path_rel(id), ".murn/receipts/" + id + ".json");
}

TEST(VerifyReceiptCommand, RefusesBadIdsAndRelativePaths) {
  struct Case {
    std::string path, id, error;
  } cases[] = {
      {"/p", "", "Invalid receipt id"},
      {"/p", "a/b", "Invalid receipt id"},
      {"/p", "a\\b", "Invalid receipt id"},
      {"/p", "..", "Invalid receipt id"},
      {"/p", "receipt..x", "Invalid receipt id"},
      {"relative", "x/y", "Invalid receipt id"},
      {"relative", "receipt_1", "Project path must be absolute"},
  };
  // Each of these failures has the same shape: the id given, a plan binding that was not checked,
  // and a null plan_in_commit.
  for (const auto& c : cases) {
    json answer = json::parse(verify_receipt(c.path, c.id)->dump());
    EXPECT_EQ(answer.dump(), json::parse(json({{"receipt_id", c.id},
                                               {"outcome", "failed"},
                                               {"error", c.error},
                                               {"plan_binding",
                                                {{"binding", "cannot_check"},
                                                 {"detail", "The plan was not checked: no project folder was supplied."}}},
                                               {"plan_in_commit", nullptr}})
                                             .dump())
                                 .dump())
        << c.id;
  }
  TempDir dir;
  // A single dot is an allowed id, so this case reaches the file read and fails there because the
  // file is absent.
  json missing = json::parse(verify_receipt(dir.path().string(), "receipt.v1")->dump());
  EXPECT_EQ(missing["outcome"], "failed");
  EXPECT_EQ(missing["error"].get<std::string>().rfind("Failed to read receipt \"", 0), 0u);
  EXPECT_EQ(missing["plan_binding"]["binding"], "cannot_check");
}

}  // namespace
}  // namespace murn::receipts
