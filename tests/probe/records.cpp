// Probe subcommands of the project records: canonical JSON, keys, provisioning, the founder, receipts.
#include <iostream>

#include "murn/files.h"
#include "murn/founder.h"
#include "murn/json.h"
#include "murn/keyring.h"
#include "murn/provisioning.h"
#include "murn/signing.h"
#include "murn/state.h"
#include "probe.h"

namespace {

namespace fs = std::filesystem;
using murn::json;

}  // namespace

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
  std::shared_ptr<murn::SecretStore> store = murn::make_system_secret_store();
  Provisioned answer = ensure_provisioned(args[0], store);
  if (const auto* outcome = std::get_if<ProvisionOutcome>(&answer)) {
    bool minted = outcome->kind == ProvisionOutcome::Kind::Minted;
    json out = {{"outcome", minted ? "Minted" : "AlreadyProvisioned"},
                {"fingerprint", outcome->fingerprint},
                {"diagnostic", outcome->diagnostic()}};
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
