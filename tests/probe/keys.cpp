// Subcommands for provider keys, key checks, projects and wide folders.
#include <glib.h>

#include <cstdlib>
#include <iostream>

#include "murn/json.h"
#include "murn/keychain.h"
#include "murn/keyring.h"
#include "murn/state.h"
#include "murn/wide_folders.h"
#include "probe.h"

namespace {

constexpr const char* keychain_usage =
    "keychain check|store|delete APPDATA PROVIDER [--on-main-loop] [--repeat N]  (store: the key on standard "
    "input)";

}  // namespace

// The key command's body against the system keyring, N times in a row (once by default): prints one
// line per call, {"answer":…} or {"error":…}; status 1 when the last call failed. --on-main-loop
// makes the calls from the thread that owns the default main context, as a GTK main-loop callback
// would.
MURN_PROBE("keychain", keychain_usage) {
  if (args.size() < 3) return murn::probe::usage_error(keychain_usage);
  const std::string& op = args[0];
  if (op != "check" && op != "store" && op != "delete") return murn::probe::usage_error(keychain_usage);
  bool on_main_loop = false;
  long repeat = 1;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--on-main-loop") {
      on_main_loop = true;
    } else if (args[i] == "--repeat" && i + 1 < args.size() && (repeat = std::atol(args[i + 1].c_str())) > 0) {
      ++i;
    } else {
      return murn::probe::usage_error(keychain_usage);
    }
  }
  murn::DaemonState state;
  state.app_data = args[1];
  state.secrets = murn::make_system_secret_store();
  std::string key = op == "store" ? murn::probe::read_stdin() : std::string();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  if (on_main_loop && !g_main_context_acquire(g_main_context_default())) {
    std::cerr << "the default main context is owned elsewhere\n";
    return 2;
  }
  bool last_ok = false;
  for (long n = 0; n < repeat; ++n) {
    murn::Reply reply = op == "check"   ? murn::keychain_check(state, args[2])
                        : op == "store" ? murn::keychain_store(state, args[2], key)
                                        : murn::keychain_delete(state, args[2]);
    last_ok = reply.ok();
    std::cout << (reply ? murn::json{{"answer", *reply}} : murn::json{{"error", reply.error()}}).dump() << std::endl;
  }
  if (on_main_loop) g_main_context_release(g_main_context_default());
  return last_ok ? 0 : 1;
}

// Reads one item straight from the system keyring, as the build reads its signing key: prints
// {"found":bool,"length":N} (never the secret), or {"error":…} with status 1.
MURN_PROBE("keyring-read", "keyring-read SERVICE ACCOUNT") {
  if (args.size() != 2) return murn::probe::usage_error("keyring-read SERVICE ACCOUNT");
  auto value = murn::make_system_secret_store()->read(args[0], args[1]);
  if (!value) {
    std::cout << murn::json{{"error", value.error()}}.dump() << "\n";
    return 1;
  }
  std::cout << murn::json{{"found", value->has_value()}, {"length", value->has_value() ? (*value)->size() : 0}}.dump()
            << "\n";
  return 0;
}

// Prints {"code":N,"reason":"folder_…"|null} for PATH, judged as a project folder against the
// founder's home folder.
MURN_PROBE("wide-folder", "wide-folder PATH") {
  if (args.size() != 1) return murn::probe::usage_error("wide-folder PATH");
  auto code = murn::wide_project_folder(args[0], murn::home_folder());
  auto reason = murn::wide_folder_reason(code);
  murn::json out = {{"code", static_cast<int>(code)},
                    {"reason", reason.empty() ? murn::json(nullptr) : murn::json(std::string(reason))}};
  std::cout << out.dump() << "\n";
  return 0;
}
