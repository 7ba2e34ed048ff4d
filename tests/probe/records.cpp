// Probe subcommands of the project records: canonical JSON, keys, provisioning, the founder, receipts.
#include <iostream>

#include "murn/files.h"
#include "murn/founder.h"
#include "murn/json.h"
#include "murn/keyring.h"
#include "murn/provisioning.h"
#include "murn/receipts.h"
#include "murn/signing.h"
#include "murn/state.h"
#include "probe.h"

namespace {

namespace fs = std::filesystem;
using murn::json;

}  // namespace

// Reads one JSON document from standard input. Parse and canonicalization failures both go to
// stderr with status 1; the canonical text is printed with no trailing newline, so the output is
// exact bytes.
MURN_PROBE("canonical", "canonical  (JSON on standard input)") {
  json value;
  try {
    value = json::parse(murn::probe::read_stdin());
  } catch (const json::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  auto text = murn::signing::canonical_json(value);
  if (!text) {
    std::cerr << text.error() << "\n";
    return 1;
  }
  std::cout << *text;
  return 0;
}

MURN_PROBE("key-info", "key-info FILE") {
  if (args.size() != 1) return murn::probe::usage_error("key-info FILE");
  auto text = murn::read_file(args[0]);
  // Here, unlike usage errors, read and parse failures are printed on standard output.
  if (!text) {
    std::cout << "Failed to read " << args[0] << ": " << text.error() << "\n";
    return 1;
  }
  auto pair = murn::signing::parse_openssh_private(*text);
  if (!pair) {
    std::cout << pair.error() << "\n";
    return 1;
  }
  std::cout << murn::signing::key_fingerprint(*pair) << "\n";
  return 0;
}

// As start-up does it: the real keyring, 10 seconds. Status 1 on a refusal.
MURN_PROBE("provision", "provision APPDATA") {
  if (args.size() != 1) return murn::probe::usage_error("provision APPDATA");
  using namespace murn::provisioning;
  // The real system keyring, as at start-up.
  std::shared_ptr<murn::SecretStore> store = murn::make_system_secret_store();
  Provisioned answer = ensure_provisioned(args[0], store);
  // The answer holds either an outcome or a ProvisionError; the error branch prints name, detail
  // and user message and exits 1.
  if (const auto* outcome = std::get_if<ProvisionOutcome>(&answer)) {
    // Any kind other than Minted is reported as "AlreadyProvisioned".
    bool minted = outcome->kind == ProvisionOutcome::Kind::Minted;
    json out = {{"outcome", minted ? "Minted" : "AlreadyProvisioned"},
                {"fingerprint", outcome->fingerprint},
                {"diagnostic", outcome->diagnostic()}};
    // The install id is only added for a fresh mint.
    if (minted) out["install_id"] = outcome->install_id;
    std::cout << out.dump() << "\n";
    return 0;
  }
  const auto& error = std::get<ProvisionError>(answer);
  std::cout << json{{"error", error.name()}, {"detail", error.detail()}, {"user_message", error.user_message()}}.dump()
            << "\n";
  return 1;
}

MURN_PROBE("founder-set", "founder-set APPDATA NAME EMAIL") {
  if (args.size() != 3) return murn::probe::usage_error("founder-set APPDATA NAME EMAIL");
  // A default state with only app_data set; the founder functions see every other field at its
  // default.
  murn::DaemonState state;
  state.app_data = args[0];
  auto reply = murn::founder::founder_set(state, args[1], args[2]);
  if (!reply) {
    std::cout << reply.error() << "\n";
    return 1;
  }
  std::cout << reply->dump() << "\n";
  return 0;
}

MURN_PROBE("founder-get", "founder-get APPDATA") {
  if (args.size() != 1) return murn::probe::usage_error("founder-get APPDATA");
  murn::DaemonState state;
  state.app_data = args[0];
  std::cout << murn::founder::founder_get(state)->dump() << "\n";
  return 0;
}

// Signs with the key of an OpenSSH private-key file (--key), else with the keyring's signing key,
// publishing the key's signer file first as a build does.
MURN_PROBE("write-receipt",
           "write-receipt PROJECT BLUEPRINT_ID COMMIT [--key FILE] [--provider P] [--model M] [--status S] "
           "[--passed N] [--failed N] [--output TEXT] [FILE...]") {
  const char* usage =
      "write-receipt PROJECT BLUEPRINT_ID COMMIT [--key FILE] [--provider P] [--model M] [--status S] "
      "[--passed N] [--failed N] [--output TEXT] [FILE...]";
  if (args.size() < 3) return murn::probe::usage_error(usage);
  // Defaults: provider "anthropic", model "probe-model", and tests "passed" with 0 passed, 0
  // failed and no output.
  std::string key_file, provider = "anthropic", model = "probe-model";
  murn::receipts::TestResults tests{"passed", 0, 0, ""};
  std::vector<std::string> files;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A flag in the last position has no value, so it falls through to the "--" check and becomes
    // a usage error; e.g. "--key" at the end.
    bool has_value = i + 1 < args.size();
    // Counts are parsed with std::stoul and narrowed to 32 bits; any word not starting with "--"
    // is taken as a file.
    if (a == "--key" && has_value) key_file = args[++i];
    else if (a == "--provider" && has_value) provider = args[++i];
    else if (a == "--model" && has_value) model = args[++i];
    else if (a == "--status" && has_value) tests.status = args[++i];
    else if (a == "--passed" && has_value) tests.passed = static_cast<std::uint32_t>(std::stoul(args[++i]));
    else if (a == "--failed" && has_value) tests.failed = static_cast<std::uint32_t>(std::stoul(args[++i]));
    else if (a == "--output" && has_value) tests.output = args[++i];
    else if (a.rfind("--", 0) == 0) return murn::probe::usage_error(usage);
    else files.push_back(a);
  }
  // Starts as a failure, and one of the two branches below always replaces it.
  murn::Result<murn::signing::KeyPair> key = murn::fail("");
  if (!key_file.empty()) {
    auto text = murn::read_file(key_file);
    if (!text) {
      std::cout << "Failed to read " << key_file << ": " << text.error() << "\n";
      return 1;
    }
    key = murn::signing::parse_openssh_private(*text);
  } else {
    auto store = murn::make_system_secret_store();
    key = murn::signing::get_signing_key(*store);
  }
  if (!key) {
    std::cout << key.error() << "\n";
    return 1;
  }
  // As a build does before it writes: publish the key's signer file once.
  auto anchor = murn::signing::verify_project_anchor(args[0], key->public_key());
  // The check's value decides the step: true means the signer file still has to be seeded, false
  // means nothing to do. A seeding failure replaces anchor with its error, so it is reported
  // below.
  if (anchor && *anchor) {
    if (auto seeded = murn::signing::seed_project_anchor(args[0], key->public_key()); !seeded) anchor = murn::fail(seeded.error());
  }
  if (!anchor) {
    std::cout << anchor.error() << "\n";
    return 1;
  }
  // Blueprint id is args[1] and commit is args[2], and the project path goes last; the empty
  // braces pass a default-constructed value.
  auto doc = murn::receipts::generate_receipt_with_key(args[1], provider, model, {}, files, tests, args[2], *key,
                                                       args[0]);
  if (!doc) {
    std::cout << doc.error() << "\n";
    return 1;
  }
  std::cout << murn::receipts::to_json(*doc).dump() << "\n";
  return 0;
}

MURN_PROBE("verify-receipt", "verify-receipt PROJECT RECEIPT_ID") {
  if (args.size() != 2) return murn::probe::usage_error("verify-receipt PROJECT RECEIPT_ID");
  // The verification report is printed as JSON and the status is 0 whatever it says.
  std::cout << murn::receipts::verify_receipt(args[0], args[1])->dump() << "\n";
  return 0;
}
