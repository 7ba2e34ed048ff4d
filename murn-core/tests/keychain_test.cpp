#include "murn/keychain.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "murn/desktop.h"
#include "murn/files.h"
#include "murn/message_check.h"
#include "murn/update_notice.h"
#include "support/temp_dir.h"

namespace murn {
namespace {

using testing::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const std::string service(keychain::service);

class Keychain : public ::testing::Test {
 protected:
  fs::path registry() const { return tmp / "data/providers.json"; }
  std::string registry_text() const { return read_file(registry()).ok() ? *read_file(registry()) : "<missing>"; }
  std::string sentence_of(const Status& s) const { return s.ok() ? "<ok>" : s.error(); }

  TempDir tmp;
  fs::path folder = tmp / "data";
  MemorySecretStore store;
};

TEST_F(Keychain, StoreRefusesUnknownProvidersAndWarnsOnOddKeys) {
  EXPECT_EQ(sentence_of(keychain::store_or_replace_in(store, folder, "Groq", "gsk_x")),
            "That provider isn't supported, so the key wasn't saved.");
  EXPECT_FALSE(store.exists(service, "Groq").value());
  EXPECT_EQ(registry_text(), "<missing>");

  CaptureStderr();
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "groq", "gsk_secret_value").ok());
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "openai", "sk-proj-abc").ok());
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "google", "AIzaXYZ").ok());
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "deepseek", "sk").ok());
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[MURN] Warning: key for 'groq' has an unrecognized prefix. Providers sometimes change key "
                     "formats. The key has been stored as provided.\n"),
            std::string::npos);
  EXPECT_NE(err.find("key for 'deepseek'"), std::string::npos);
  EXPECT_EQ(err.find("key for 'openai'"), std::string::npos);
  EXPECT_EQ(err.find("key for 'google'"), std::string::npos);
  EXPECT_EQ(err.find("gsk_secret_value"), std::string::npos);
}

TEST_F(Keychain, StoreReplacesAndKeepsOneSortedEntry) {
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "openai", "sk-first").ok());
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "openai", "sk-second").ok());
  EXPECT_EQ(keychain::get(store, "openai").value(), "sk-second");
  EXPECT_EQ(registry_text(), "[\n  \"openai\"\n]");
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "anthropic", "sk-ant-x").ok());
  EXPECT_EQ(registry_text(), "[\n  \"anthropic\",\n  \"openai\"\n]");
  EXPECT_EQ(keychain::list(folder).value(), (std::vector<std::string>{"anthropic", "openai"}));
}

TEST_F(Keychain, ListKeepsTheFilesOrderAndStoreSortsIt) {
  tmp.write("data/providers.json", R"(["zeta", "openai", "openai"])");
  EXPECT_EQ(keychain::list(folder).value(), (std::vector<std::string>{"zeta", "openai", "openai"}));
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "google", "AIza1").ok());
  EXPECT_EQ(keychain::list(folder).value(), (std::vector<std::string>{"google", "openai", "openai", "zeta"}));
  EXPECT_TRUE(keychain::list(tmp / "nowhere").value().empty());
}

TEST_F(Keychain, DamagedListFailsListingButIsReplacedByAStore) {
  for (const char* damaged : {"{\"openai\": 1}", "[\"openai\", 3]", "[\"a\",", "[\"a\"] x"}) {
    tmp.write("data/providers.json", damaged);
    auto listed = keychain::list(folder);
    ASSERT_FALSE(listed.ok()) << damaged;
    EXPECT_EQ(listed.error().rfind("provider registry is not readable: ", 0), 0u) << listed.error();
  }
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "openai", "sk-1").ok());
  EXPECT_EQ(registry_text(), "[\n  \"openai\"\n]");
}

TEST_F(Keychain, StoreKeepsTheListsPermissionBits) {
  tmp.write("data/providers.json", "[]");
  ::chmod(registry().c_str(), 0640);
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "openai", "sk-1").ok());
  struct stat st{};
  ASSERT_EQ(::stat(registry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(tmp / "data/providers.json.tmp"));
}

TEST_F(Keychain, DeleteRemovesKeyAndEntry) {
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "openai", "sk-1").ok());
  ASSERT_TRUE(keychain::remove(store, folder, "openai").ok());
  EXPECT_FALSE(store.exists(service, "openai").value());
  EXPECT_EQ(registry_text(), "[]");
  // Nothing stored and no list: still success, and no list is made.
  ASSERT_TRUE(keychain::remove(store, tmp / "other", "openai").ok());
  EXPECT_FALSE(fs::exists(tmp / "other/providers.json"));
}

TEST_F(Keychain, DeleteOfAKeyAlreadyGoneStillUnlistsIt) {
  tmp.write("data/providers.json", R"(["anthropic", "openai"])");
  ASSERT_TRUE(keychain::remove(store, folder, "openai").ok());
  EXPECT_EQ(registry_text(), "[\n  \"anthropic\"\n]");
}

TEST_F(Keychain, GetAndCheckTellMissingFromFailure) {
  auto missing = keychain::get(store, "openai");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no key found for provider 'openai'");
  EXPECT_EQ(keychain::missing_key_message("openai", missing.error()),
            "There's no OpenAI key on this computer yet. Add one in Settings → API Keys.");
  EXPECT_EQ(keychain::missing_key_message("groq", "keychain access error: locked"),
            "There's no Groq key on this computer yet. Add one in Settings → API Keys. (keychain access error: "
            "locked)");
  EXPECT_EQ(keychain::missing_key_message("openai", "no key found for provider 'groq'"),
            "There's no OpenAI key on this computer yet. Add one in Settings → API Keys. (no key found for "
            "provider 'groq')");
  EXPECT_FALSE(keychain::check(store, "nobody").value());
  ASSERT_TRUE(keychain::store_or_replace_in(store, folder, "openai", " sk-Kept As Given ").ok());
  EXPECT_TRUE(keychain::check(store, "openai").value());
  EXPECT_EQ(keychain::get(store, "openai").value(), " sk-Kept As Given ");
}

TEST_F(Keychain, UnavailableKeyringGivesTheAccessErrorAndTouchesNothing) {
  tmp.write("data/providers.json", R"(["openai"])");
  ASSERT_TRUE(store.store(service, "openai", "sk-1", "l").ok());
  store.set_unavailable(true);
  const std::string access = "keychain access error: the Secret Service is not available";
  EXPECT_EQ(sentence_of(keychain::store_or_replace_in(store, folder, "google", "AIza")), access);
  EXPECT_EQ(sentence_of(keychain::remove(store, folder, "openai")), access);
  EXPECT_EQ(keychain::get(store, "openai").error(), access);
  EXPECT_EQ(keychain::check(store, "openai").error(), access);
  EXPECT_EQ(keychain::missing_key_message("openai", access),
            "There's no OpenAI key on this computer yet. Add one in Settings → API Keys. (" + access + ")");
  EXPECT_EQ(registry_text(), R"(["openai"])");
  EXPECT_EQ(store.reads(), 0);
}

TEST_F(Keychain, MigrationCopiesALegacyListOnce) {
  auto legacy = tmp.write("repo/.murn/keys/providers.json", R"(["openai"])");
  CaptureStderr();
  ASSERT_TRUE(keychain::migrate_provider_list_if_needed(folder, std::nullopt).ok());
  EXPECT_FALSE(fs::exists(registry()));
  ASSERT_TRUE(keychain::migrate_provider_list_if_needed(folder, tmp / "repo/none.json").ok());
  EXPECT_FALSE(fs::exists(registry()));
  ASSERT_TRUE(keychain::migrate_provider_list_if_needed(folder, legacy).ok());
  EXPECT_EQ(registry_text(), R"(["openai"])");
  tmp.write("repo/.murn/keys/providers.json", R"(["google"])");
  ASSERT_TRUE(keychain::migrate_provider_list_if_needed(folder, legacy).ok());
  std::string err = GetCapturedStderr();
  EXPECT_EQ(registry_text(), R"(["openai"])");
  EXPECT_EQ(*read_file(legacy), R"(["google"])");
  EXPECT_NE(err.find("[MURN Keychain] Copied the provider list from \"" + legacy.string() + "\" to \"" +
                     registry().string() + "\". The original was left in place.\n"),
            std::string::npos);
  EXPECT_NE(err.find("[MURN Keychain] Provider list already at \"" + registry().string() +
                     "\"; a legacy list also exists and was left untouched.\n"),
            std::string::npos);
}

class KeychainCommands : public Keychain {
 protected:
  KeychainCommands() {
    state.app_data = folder;
    state.secrets = secrets;
    state.desktop = desktop;
  }
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  DaemonState state;
};

TEST_F(KeychainCommands, StoreListCheckDelete) {
  EXPECT_EQ(keychain_list(state).value(), ordered_json::array());
  EXPECT_EQ(keychain_store(state, "openai", "sk-1").value(), nullptr);
  EXPECT_EQ(keychain_list(state).value(), ordered_json({"openai"}));
  EXPECT_EQ(keychain_check(state, "openai").value(), true);
  EXPECT_EQ(keychain_check(state, "zzz").value(), false);
  EXPECT_EQ(keychain_delete(state, "openai").value(), nullptr);
  EXPECT_EQ(keychain_check(state, "openai").value(), false);
  EXPECT_EQ(keychain_store(state, "Groq", "x").error(), "That provider isn't supported, so the key wasn't saved.");
}

TEST_F(KeychainCommands, StoreAndDeleteMakeTheHeldKeysBeReadAgain) {
  auto held = std::make_shared<HeldKeys>(secrets);
  state.held_keys = held;
  const std::string key = "plainwordsthatareakey1234";
  const std::string text = "please use " + key + " here";
  ASSERT_TRUE(held->preload());
  EXPECT_EQ(held->check(text).kind, message_check::Verdict::Kind::clear);
  ASSERT_TRUE(keychain_store(state, "groq", key).ok());
  EXPECT_EQ(held->check(text).kind, message_check::Verdict::Kind::key_found);
  ASSERT_TRUE(keychain_delete(state, "groq").ok());
  EXPECT_EQ(held->check(text).kind, message_check::Verdict::Kind::clear);
  // A failed store leaves the held keys as they were.
  ASSERT_TRUE(secrets->store(service, "openai", key, "l").ok());
  EXPECT_FALSE(keychain_store(state, "Groq", "x").ok());
  EXPECT_EQ(held->check(text).kind, message_check::Verdict::Kind::clear);
}

// A keyring whose stores and deletions wait a moment for a second caller to arrive, so that two
// commands run on the pool reach providers.json at the same moment unless something orders them.
class MeetingStore : public MemorySecretStore {
 public:
  Status store(const std::string& service, const std::string& account, const std::string& secret,
               const std::string& label) override {
    meet();
    return MemorySecretStore::store(service, account, secret, label);
  }
  Result<bool> remove(const std::string& service, const std::string& account) override {
    meet();
    return MemorySecretStore::remove(service, account);
  }
  void next_round() {
    std::lock_guard hold(mu_);
    arrived_ = 0;
  }

 private:
  void meet() {
    std::unique_lock hold(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(hold, std::chrono::milliseconds(150), [&] { return arrived_ >= 2; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST_F(Keychain, OverlappingStoresAndDeletionsKeepEveryProvider) {
  auto meeting = std::make_shared<MeetingStore>();
  DaemonState state;
  state.app_data = folder;
  state.secrets = meeting;
  for (int round = 0; round < 8; ++round) {
    fs::remove(registry());
    meeting->next_round();
    Reply first = Failure{"not run"}, second = Failure{"not run"};
    std::thread a([&] { first = keychain_store(state, "openai", "sk-a"); });
    std::thread b([&] { second = keychain_store(state, "anthropic", "sk-b"); });
    a.join();
    b.join();
    ASSERT_TRUE(first.ok() && second.ok()) << round;
    ASSERT_EQ(registry_text(), "[\n  \"anthropic\",\n  \"openai\"\n]") << round;

    meeting->next_round();
    std::thread c([&] { first = keychain_delete(state, "openai"); });
    std::thread d([&] { second = keychain_store(state, "google", "AIza-c"); });
    c.join();
    d.join();
    ASSERT_TRUE(first.ok() && second.ok()) << round;
    ASSERT_EQ(registry_text(), "[\n  \"anthropic\",\n  \"google\"\n]") << round;
    ASSERT_TRUE(keychain_delete(state, "google").ok());
  }
}

TEST_F(KeychainCommands, KeyPagesOpenInTheBrowser) {
  EXPECT_EQ(open_key_guide(state, "groq").error(), "That provider isn't supported.");
  EXPECT_EQ(open_provider_key_page(state, "groq").error(), "That provider isn't supported.");
  EXPECT_TRUE(desktop->opened.empty());
  for (auto id : {"openai", "google", "deepseek", "anthropic", "openrouter"}) {
    EXPECT_EQ(open_key_guide(state, id).value(), nullptr);
    EXPECT_EQ(open_provider_key_page(state, id).value(), nullptr);
  }
  ASSERT_EQ(desktop->opened.size(), 10u);
  EXPECT_EQ(desktop->opened[0], "https://" + std::string(update_notice::maker_host()) + "/docs/keys/openai");
  EXPECT_EQ(desktop->opened[1].substr(0, 8), "https://");
  EXPECT_TRUE(desktop->opened[1].ends_with("/api-keys"));
  EXPECT_TRUE(desktop->opened[3].ends_with("/apikey"));
  EXPECT_TRUE(desktop->opened[5].ends_with("/api_keys"));
  EXPECT_TRUE(desktop->opened[7].ends_with("/settings/keys"));
  EXPECT_TRUE(desktop->opened[9].ends_with("/settings/keys"));

  desktop->fail_next("NotFound");
  CaptureStderr();
  EXPECT_EQ(open_key_guide(state, "openai").error(), "open_key_guide: open failed");
  EXPECT_EQ(GetCapturedStderr(), "[MURN Shell] Key guide did not open: NotFound\n");
  desktop->fail_next("no browser");
  EXPECT_EQ(open_provider_key_page(state, "openai").error(), "Could not open your browser: no browser");
}

// The real keyring, inside scripts/headless only (never the developer's own keyring). Items go
// under a service of their own so that concurrent suites do not meet.
class RenamedService : public SecretStore {
 public:
  RenamedService(SecretStore& inner, std::string service) : inner_(inner), service_(std::move(service)) {}
  Status ready() override { return inner_.ready(); }
  Result<bool> exists(const std::string&, const std::string& a) override { return inner_.exists(service_, a); }
  Result<std::optional<std::string>> read(const std::string&, const std::string& a) override {
    return inner_.read(service_, a);
  }
  Status store(const std::string&, const std::string& a, const std::string& s, const std::string& l) override {
    return inner_.store(service_, a, s, l);
  }
  Result<bool> remove(const std::string&, const std::string& a) override { return inner_.remove(service_, a); }
  Result<std::vector<std::string>> accounts(const std::string&) override { return inner_.accounts(service_); }

 private:
  SecretStore& inner_;
  std::string service_;
};

TEST(SystemKeychain, StoreListDeleteAndStoreAgainForEveryProvider) {
  const char* inner = std::getenv("MURN_HEADLESS_INNER");
  if (!inner || std::string(inner) != "1") GTEST_SKIP() << "runs inside scripts/headless only";
  auto system = make_system_secret_store(std::chrono::seconds(5));
  if (auto ready = system->ready(); !ready) GTEST_SKIP() << "no Secret Service: " << ready.error();
  RenamedService store(*system, "com.quorvane.murn.test-keychain-" + std::to_string(::getpid()));
  TempDir tmp;
  auto held = [&] {
    auto accounts = store.accounts("").value();
    std::sort(accounts.begin(), accounts.end());
    return accounts;
  };
  auto listed = [&] {
    auto ids = keychain::list(tmp.path()).value();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (auto id : keychain::provider_ids()) {
    const std::string provider(id);
    ASSERT_TRUE(keychain::store_or_replace_in(store, tmp.path(), provider, "sk-test-" + provider).ok());
    EXPECT_EQ(held(), listed());
    EXPECT_EQ(keychain::get(store, provider).value(), "sk-test-" + provider);
    ASSERT_TRUE(keychain::remove(store, tmp.path(), provider).ok());
    EXPECT_FALSE(keychain::check(store, provider).value());
    EXPECT_EQ(held(), listed());
    ASSERT_TRUE(keychain::store_or_replace_in(store, tmp.path(), provider, "sk-again-" + provider).ok());
    EXPECT_EQ(keychain::get(store, provider).value(), "sk-again-" + provider);
  }
  EXPECT_EQ(held().size(), 6u);
  EXPECT_EQ(held(), listed());
  for (auto id : keychain::provider_ids()) ASSERT_TRUE(keychain::remove(store, tmp.path(), std::string(id)).ok());
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(*read_file(tmp / "providers.json"), "[]");
}

// A session bus that does not exist: every call answers the access error, none hangs. Runs in a
// fresh process so that no earlier connection to the real bus is reused.
TEST(SystemKeychainDeathTest, AbsentSecretServiceGivesTheAccessError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murn-test-bus", 1);
        auto system = make_system_secret_store(std::chrono::seconds(5));
        TempDir tmp;
        auto stored = keychain::store_or_replace_in(*system, tmp.path(), "openai", "sk-x");
        auto got = keychain::get(*system, "openai");
        auto removed = keychain::remove(*system, tmp.path(), "openai");
        bool all = !stored.ok() && stored.error().starts_with("keychain access error: ") && !got.ok() &&
                   got.error().starts_with("keychain access error: ") && !removed.ok() &&
                   removed.error().starts_with("keychain access error: ") && !fs::exists(tmp / "providers.json");
        std::fprintf(stderr, "%s\n", stored.ok() ? "stored" : stored.error().c_str());
        std::error_code ec;
        std::filesystem::remove_all(tmp.path(), ec);
        std::_Exit(all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "keychain access error: ");
}

// A keyring of its own (a private bus and gnome-keyring-daemon), locked after one key was stored:
// every call offers the unlock prompt, which nobody answers here (or which cannot be shown without
// a display), and then answers the access error rather than "no key". Runs in a fresh process, so
// that no connection to the suite's own bus is reused; the prompt's limit is short for the test.
[[noreturn]] void locked_keyring_child() {
  TempDir tmp;
  const std::string d = tmp.path().string();
  tmp.write("start.sh", R"sh(set -e
d="$1"
mkdir -m 700 -p "$d/run" "$d/data"
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$d/addr" 4>"$d/bus.pid"
export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$d/addr")" XDG_RUNTIME_DIR="$d/run" XDG_DATA_HOME="$d/data"
(printf 'murn-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
 echo $! >"$d/keyring.pid")
for i in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && exit 0
  sleep 0.05
done
exit 1
)sh");
  int started = std::system(("/bin/bash '" + d + "/start.sh' '" + d + "'").c_str());
  auto stop = [&] {
    for (auto name : {"keyring.pid", "bus.pid"}) {
      if (auto pid = read_file(tmp / name)) ::kill(std::atoi(pid->c_str()), SIGTERM);
    }
  };
  auto finish = [&](bool good, const std::string& what) {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(tmp.path(), ec);
    std::fprintf(stderr, "%s\n", what.c_str());
    std::_Exit(good ? 0 : 1);
  };
  if (started != 0) finish(false, "the private keyring did not start");
  std::string addr = *read_file(tmp / "addr");
  addr.erase(addr.find_last_not_of("\n") + 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
  ::setenv("MURN_TEST_KEYRING_UNLOCK_MS", "500", 1);

  auto system = make_system_secret_store(std::chrono::seconds(5));
  auto stored = keychain::store_or_replace_in(*system, tmp / "app", "openai", "sk-before-lock");
  if (!stored) finish(false, "store before locking failed: " + stored.error());

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* login = service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                      SECRET_COLLECTION_NONE, nullptr, &error)
                                    : nullptr;
  if (!login) finish(false, "no default collection");
  GList* objects = g_list_append(nullptr, login);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  if (error) finish(false, std::string("lock failed: ") + error->message);

  auto again = keychain::store_or_replace_in(*system, tmp / "app", "google", "AIza");
  auto got = keychain::get(*system, "openai");
  auto found = keychain::check(*system, "openai");
  auto removed = keychain::remove(*system, tmp / "app", "openai");
  const std::string locked = "keychain access error: the default keyring is locked";
  bool good = !again.ok() && again.error() == locked && !got.ok() && got.error() == locked && !found.ok() &&
              found.error() == locked && !removed.ok() && removed.error() == locked &&
              keychain::list(tmp / "app").value() == std::vector<std::string>{"openai"};
  auto said = [](const auto& r) { return r.ok() ? std::string("ok") : r.error(); };
  finish(good, said(again) + " | " + said(got) + " | " + said(found) + " | " + said(removed));
  std::_Exit(1);
}

TEST(SystemKeychainDeathTest, LockedKeyringGivesTheAccessError) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(locked_keyring_child(), ::testing::ExitedWithCode(0),
              "keychain access error: the default keyring is locked");
}

}  // namespace
}  // namespace murn
