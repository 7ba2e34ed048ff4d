/*
 * Drives the key, file-manager and project commands through a dispatcher built from the real
 * command table, with an in-memory secret store, a recording desktop and a FakePlatform whose
 * queue plays the main thread. The fixture's call helper dispatches a command and, for commands
 * that run as tasks, drains one job queued back to the main thread before reading the reply. Gated
 * keyring and desktop classes show that calls which may block answer only after their worker is
 * let through. A launched service process backs the project-listing test.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands.h"
#include "fake_platform.h"
#include "menus.h"
#include "murn/keyring.h"
#include "murn/state.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "worker_pool.h"

namespace murn::shell {
namespace {

using murn::testing::ServiceProcess;
using murn::testing::TempDir;
using testing::FakePlatform;

// One 64-character token shared by the daemon state and the launched service, so both sides hold
// the same value.
const std::string token(64, 'b');

struct KeysCommands : ::testing::Test {
  // Points the state at a data folder under the temporary directory and at the fixture's own store
  // and desktop, so assertions read what commands did through the same pointers.
  KeysCommands() {
    state.app_data = tmp / "data";
    state.token = token;
    state.secrets = secrets;
    state.desktop = desktop;
  }
  // Inline commands answer during dispatch; Task commands answer through the main-thread hook, so
  // one queued job is drained first. A name missing from the table fails the NE check.
  Reply call(const std::string& name, json payload) {
    const Command* cmd = dispatcher.find(name);
    EXPECT_NE(cmd, nullptr) << name;
    std::optional<Reply> answer;
    dispatcher.dispatch(name, std::move(payload), [&](Reply r) { answer = std::move(r); });
    if (cmd && cmd->runs == Runs::Task) {
      EXPECT_TRUE(app.drain(1));
    }
    // Falls back to a failure reply, so a command that never answered shows up as a failed
    // comparison instead of a dereference of an empty optional.
    return answer ? std::move(*answer) : Reply(fail("no answer"));
  }

  TempDir tmp;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  DaemonState state;
  FakePlatform app;
  WorkerPool pool{2};
  // The final callable hands finished work to the fake platform's queue; nothing queued there runs
  // until a test drains it.
  Dispatcher dispatcher{command_table(), state, app, pool, [this](std::function<void()> fn) { app.run_on_main(std::move(fn)); }};
};

// Walks the key lifecycle: a numeric key is refused with the typed-argument message and stores
// nothing; then store, list, check and delete round-trip through the memory store. An unsupported
// provider is refused by the guide and verify commands, and the key page opens exactly one address
// through the desktop.
TEST_F(KeysCommands, KeysThroughTheTable) {
  EXPECT_EQ(call("keychain_store", {{"provider", "openai"}, {"key", 42}}).error(),
            invalid_args_text("keychain_store", "key", "invalid type: number, expected a string"));
  EXPECT_FALSE(secrets->exists("com.quorvane.murn", "openai").value());
  EXPECT_EQ(*call("keychain_store", {{"provider", "openai"}, {"key", "sk-1"}}), nullptr);
  EXPECT_EQ(*call("keychain_list", json::object()), json({"openai"}));
  EXPECT_EQ(*call("keychain_check", {{"provider", "openai"}}), true);
  EXPECT_EQ(*call("keychain_delete", {{"provider", "openai"}}), nullptr);
  EXPECT_EQ(*call("keychain_list", json::object()), json::array());
  EXPECT_EQ(call("open_key_guide", {{"provider", "groq"}}).error(), "That provider isn't supported.");
  EXPECT_EQ(*call("open_provider_key_page", {{"provider", "openai"}}), nullptr);
  EXPECT_EQ(desktop->opened.size(), 1u);
  EXPECT_EQ(call("provider_verify_key", {{"provider", "groq"}, {"key", "gsk"}}).error(),
            "That provider isn't supported.");
}

// A keyring and a file manager that answer only when the test lets them (or after 10 s).
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // wait_for returns without checking whether the gate opened, so after the timeout the caller
  // simply carries on.
  void wait() const { opened.wait_for(std::chrono::seconds(10)); }
};

class GatedStore : public MemorySecretStore {
 public:
  explicit GatedStore(const Gate& gate) : gate_(gate) {}
  // Holds the readiness check until the gate opens, so any command that touches the keyring stalls
  // on whichever thread runs it.
  Status ready() override {
    gate_.wait();
    return MemorySecretStore::ready();
  }

 private:
  const Gate& gate_;
};

class GatedDesktop : public RecordingDesktop {
 public:
  explicit GatedDesktop(const Gate& gate) : gate_(gate) {}
  // Holds reveal the same way, which is what reveal_log_file waits on.
  Status reveal(const std::filesystem::path& path) override {
    gate_.wait();
    return RecordingDesktop::reveal(path);
  }

 private:
  const Gate& gate_;
};

// Calls that may wait on the Secret Service or the file manager leave the calling (main) thread at once.
TEST_F(KeysCommands, CallsThatMayWaitDoNotHoldTheMainThread) {
  // Writes the log so reveal_log_file has a file to reveal.
  tmp.write("data/logs/murn.log", "a line\n");
  const std::pair<const char*, json> calls[] = {
      {"keychain_store", {{"provider", "openai"}, {"key", "sk-1"}}},
      {"keychain_check", {{"provider", "openai"}}},
      {"keychain_delete", {{"provider", "openai"}}},
      {"reveal_log_file", json::object()},
  };
  // Each call gets a fresh gate and fresh gated services in the shared state. The answer must
  // still be empty right after dispatch, which shows the wait happens off this thread; opening the
  // gate lets the worker finish, and draining one job delivers its reply.
  for (const auto& [name, args] : calls) {
    Gate gate;
    state.secrets = std::make_shared<GatedStore>(gate);
    state.desktop = std::make_shared<GatedDesktop>(gate);
    std::optional<Reply> answer;
    dispatcher.dispatch(name, args, [&](Reply r) { answer = std::move(r); });
    EXPECT_FALSE(answer.has_value()) << name << " answered before the keyring or file manager did";
    gate.open.set_value();
    ASSERT_TRUE(app.drain(1)) << name;
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_TRUE(answer->ok()) << name << ": " << answer->error();
  }
}

// A cancelled folder pick, queued as nullopt on the desktop, answers null and must leave Open
// Recent unrefreshed.
TEST_F(KeysCommands, CancelledPickerAnswersNullWithoutRefresh) {
  desktop->queue_pick(std::nullopt);
  EXPECT_EQ(*call("create_project_dialog", json::object()), nullptr);
  EXPECT_EQ(app.refreshes, 0);
}

TEST_F(KeysCommands, CreatedProjectIsListedAndInOpenRecent) {
  // Starts the real daemon from the source tree with the shared token; the test is skipped rather
  // than failed when it cannot start.
  ServiceProcess service(std::string(MURN_SHELL_SOURCE_DIR) + "/../murn-daemon", tmp / "service", token);
  if (!service.port()) GTEST_SKIP() << "the service did not start";
  state.port = static_cast<std::uint16_t>(service.port());

  // The queued pick is a folder not yet written to disk; a successful create must refresh Open
  // Recent exactly once.
  desktop->queue_pick(tmp / "sites/new-site");
  Reply created = call("create_project_dialog", json::object());
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(app.refreshes, 1);
  const std::string id = (*created)["project_id"];

  Reply listed = call("list_projects", json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  EXPECT_EQ((*listed)[0]["path"], (tmp / "sites/new-site").string());

  auto recent = list_recent_projects(state);
  ASSERT_TRUE(recent.ok()) << recent.error();
  auto items = recent_items(*recent);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "new-site");
  EXPECT_EQ(items[0].id, "recent://" + id);

  // Revealing by project id resolves back to the created folder.
  EXPECT_EQ(*call("reveal_project_folder", {{"projectId", id}}), nullptr);
  ASSERT_EQ(desktop->revealed.size(), 1u);
  EXPECT_EQ(desktop->revealed[0], tmp / "sites/new-site");
}

// Port 1 has no listener, so listing fails; rfind at position 0 makes the check a prefix test on
// the address that was tried.
TEST_F(KeysCommands, OpenRecentKeepsTheListCallsFailure) {
  state.port = 1;  // nothing listens there
  auto recent = list_recent_projects(state);
  ASSERT_FALSE(recent.ok());
  EXPECT_EQ(recent.error().rfind("Failed to reach daemon at http://127.0.0.1:1/projects: ", 0), 0u) << recent.error();
}

}  // namespace
}  // namespace murn::shell
