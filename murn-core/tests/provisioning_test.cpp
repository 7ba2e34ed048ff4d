#include "murn/provisioning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "murn/files.h"
#include "murn/keyring.h"
#include "murn/sentences.h"
#include "support/temp_dir.h"

namespace murn::provisioning {
namespace {

using murn::testing::TempDir;
using Kind = ProvisionError::Kind;

const std::string service(signing::key_service);
const std::string account(signing::key_account);

void write_to(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

const ProvisionError* error_of(const Provisioned& p) { return std::get_if<ProvisionError>(&p); }
const ProvisionOutcome* outcome_of(const Provisioned& p) { return std::get_if<ProvisionOutcome>(&p); }

// A store whose calls can be held until released, or made to fail on store().
class HeldStore : public MemorySecretStore {
 public:
  Result<bool> exists(const std::string& s, const std::string& a) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !hold_exists_; });
    lock.unlock();
    return MemorySecretStore::exists(s, a);
  }
  Status store(const std::string& s, const std::string& a, const std::string& secret, const std::string& l) override {
    if (fail_store_) return fail("keyring write failed: refused");
    return MemorySecretStore::store(s, a, secret, l);
  }
  void hold() { hold_exists_ = true; }
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_exists_ = false;
    }
    cv_.notify_all();
  }
  bool fail_store_ = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_exists_ = false;
};

TEST(Provisioning, FreshInstallMintsKeyAndRecordThenFindsBoth) {
  TempDir dir;
  auto store = std::make_shared<MemorySecretStore>();
  Provisioned first = ensure_provisioned(dir.path(), store);
  const ProvisionOutcome* minted = outcome_of(first);
  ASSERT_NE(minted, nullptr) << error_of(first)->detail();
  EXPECT_EQ(minted->kind, ProvisionOutcome::Kind::Minted);
  EXPECT_EQ(minted->install_id.size(), 32u);
  EXPECT_EQ(minted->diagnostic(),
            "Minted { fingerprint: \"" + minted->fingerprint + "\", install_id: \"" + minted->install_id + "\" }");

  struct stat st{};
  ASSERT_EQ(::stat((dir / "install.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "install.json.tmp"));
  std::string text = *read_file(dir / "install.json");
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"install_id\": \"" + minted->install_id +
                           "\",\n  \"key_fingerprint\": \"" + minted->fingerprint + "\",\n  \"created_at\": \"",
                       0),
            0u);
  EXPECT_EQ(text.back(), '}');

  auto key = signing::get_signing_key(*store);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(signing::key_fingerprint(*key), minted->fingerprint);

  int reads = store->reads();
  Provisioned second = ensure_provisioned(dir.path(), store);
  ASSERT_NE(outcome_of(second), nullptr);
  EXPECT_EQ(outcome_of(second)->kind, ProvisionOutcome::Kind::AlreadyProvisioned);
  EXPECT_EQ(outcome_of(second)->fingerprint, minted->fingerprint);
  EXPECT_EQ(outcome_of(second)->diagnostic(), "AlreadyProvisioned { recorded_fingerprint: \"" + minted->fingerprint + "\" }");
  EXPECT_EQ(store->reads(), reads) << "the start-up check must not read the key";
}

TEST(Provisioning, RefusalsGiveTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, MemorySecretStore&)> damage;
    Kind kind;
    std::string detail_start;
    std::string_view sentence;
  };
  std::vector<Case> cases = {
      {"key removed", [](const fs::path&, MemorySecretStore& s) { (void)s.remove(service, account); }, Kind::KeyMissing,
       "This installation's signing key is missing from the Keychain.\nThe record at ", sentences::records::key_missing},
      {"record removed", [](const fs::path& d, MemorySecretStore&) { fs::remove(d / "install.json"); },
       Kind::KeyWithoutRecord, "A MURN signing key is already in the Keychain, but this machine has no install record at ",
       sentences::records::key_without_record},
      {"empty object",
       [](const fs::path& d, MemorySecretStore&) { write_to(d / "install.json", "{}"); },
       Kind::CouldNotCheck, "", sentences::records::key_could_not_check},
      {"damaged",
       [](const fs::path& d, MemorySecretStore&) { write_to(d / "install.json", "{\"schema"); },
       Kind::CouldNotCheck, "", sentences::records::key_could_not_check},
      {"repeated key",
       [](const fs::path& d, MemorySecretStore&) {
         write_to(d / "install.json",
                                          R"({"schema_version":1,"schema_version":1,"install_id":"a","key_fingerprint":"b","created_at":"c"})");
       },
       Kind::CouldNotCheck, "", sentences::records::key_could_not_check},
      {"wrong type",
       [](const fs::path& d, MemorySecretStore&) {
         write_to(d / "install.json",
                                          R"({"schema_version":"1","install_id":"a","key_fingerprint":"b","created_at":"c"})");
       },
       Kind::CouldNotCheck, "", sentences::records::key_could_not_check},
      {"keyring unavailable", [](const fs::path&, MemorySecretStore& s) { s.set_unavailable(true); },
       Kind::CouldNotCheck, "Could not ask the Keychain whether an item exists: ", sentences::records::key_could_not_check},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = std::make_shared<MemorySecretStore>();
    ASSERT_NE(outcome_of(ensure_provisioned(dir.path(), store)), nullptr) << c.name;
    c.damage(dir.path(), *store);
    std::string record_before = fs::exists(dir / "install.json") ? *read_file(dir / "install.json") : "";
    for (int start = 0; start < 2; ++start) {
      Provisioned p = ensure_provisioned(dir.path(), store);
      const ProvisionError* e = error_of(p);
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->kind, c.kind) << c.name;
      EXPECT_EQ(e->detail().rfind(c.detail_start, 0), 0u) << c.name << ": " << e->detail();
      EXPECT_EQ(e->user_message(), c.sentence) << c.name;
    }
    // Nothing is repaired, replaced or minted.
    std::string record_after = fs::exists(dir / "install.json") ? *read_file(dir / "install.json") : "";
    EXPECT_EQ(record_after, record_before) << c.name;
    store->set_unavailable(false);
    if (c.kind == Kind::KeyMissing) {
      EXPECT_FALSE(*store->exists(service, account)) << c.name;
    }
  }
}

TEST(Provisioning, RecordReadingRules) {
  TempDir dir;
  fs::path path = dir / "install.json";
  EXPECT_FALSE(read_install_record(dir.path())->has_value());

  write_to(path, R"({"schema_version":1,"install_id":"i","key_fingerprint":"f","created_at":"t","extra":[1]})");
  auto extra = read_install_record(dir.path());
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ((*extra)->key_fingerprint, "f");

  write_to(path, R"({"schema_version":2,"install_id":"i","key_fingerprint":"f","created_at":"t"})");
  EXPECT_EQ(read_install_record(dir.path()).error(),
            path.string() + " has schema_version 2, but this build understands 1.");

  write_to(path, "{}");
  EXPECT_EQ(read_install_record(dir.path()).error(),
            path.string() +
                " is present but unreadable (missing field `schema_version`). MURN will not treat a damaged install "
                "record as a fresh install; repair or remove it deliberately.");

  // A leftover temporary file of an earlier write is simply replaced.
  fs::remove(path);
  write_to(dir / "install.json.tmp", "leftover");
  auto store = std::make_shared<MemorySecretStore>();
  EXPECT_NE(outcome_of(ensure_provisioned(dir.path(), store)), nullptr);
  EXPECT_TRUE(read_install_record(dir.path())->has_value());
}

TEST(Provisioning, TimeOutStoresNothingLater) {
  TempDir dir;
  auto store = std::make_shared<HeldStore>();
  store->hold();
  Provisioned p = ensure_provisioned_within(dir.path(), store, service, account, std::chrono::milliseconds(50));
  const ProvisionError* e = error_of(p);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, Kind::KeychainTimeout);
  EXPECT_EQ(e->user_message(), sentences::records::keyring_timeout);
  EXPECT_EQ(e->detail(),
            "The Keychain did not answer within 0s. Startup asks only whether an item EXISTS. It never reads key "
            "material, so this is the Keychain itself being unavailable: locked, or waiting on an authorization the "
            "user has not answered. Nothing was read, written or created. Record path: " +
                (dir / "install.json").string() + ".");
  store->release();
  // The abandoned worker finishes its check but must not mint; it has ended once it let go of its
  // share of the store.
  for (int i = 0; i < 1000 && store.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(store.use_count(), 1);
  EXPECT_FALSE(*store->exists(service, account));
  EXPECT_FALSE(fs::exists(dir / "install.json"));
  EXPECT_FALSE(fs::exists(dir / "install.json.tmp"));

  ProvisionError ten;
  ten.kind = Kind::KeychainTimeout;
  ten.seconds = std::chrono::duration_cast<std::chrono::seconds>(startup_limit).count();
  EXPECT_NE(ten.detail().find("within 10s."), std::string::npos);
}

TEST(Provisioning, FailedStoreLeavesNeitherKeyNorRecord) {
  TempDir dir;
  auto store = std::make_shared<HeldStore>();
  store->fail_store_ = true;
  Provisioned p = ensure_provisioned(dir.path(), store);
  ASSERT_NE(error_of(p), nullptr);
  EXPECT_EQ(error_of(p)->kind, Kind::CouldNotCheck);
  EXPECT_EQ(error_of(p)->detail().rfind("Failed to store the new signing key in the Keychain: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "install.json"));
  EXPECT_FALSE(fs::exists(dir / "install.json.tmp"));
  store->fail_store_ = false;
  EXPECT_NE(outcome_of(ensure_provisioned(dir.path(), store)), nullptr) << "a later start may still mint";
}

TEST(Provisioning, BuildCheckComparesTheHeldKeyWithTheRecord) {
  TempDir dir;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(1);
  auto held = signing::KeyPair::from_seed(seed);
  EXPECT_FALSE(verify_key_matches_record(dir.path(), held).has_value()) << "no record: the build may go on";

  auto store = std::make_shared<MemorySecretStore>();
  Provisioned first = ensure_provisioned(dir.path(), store);
  const ProvisionOutcome* minted = outcome_of(first);
  ASSERT_NE(minted, nullptr);
  EXPECT_FALSE(verify_key_matches_record(dir.path(), *signing::get_signing_key(*store)).has_value());

  auto mismatch = verify_key_matches_record(dir.path(), held);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->kind, Kind::KeyMismatch);
  std::string fp = signing::key_fingerprint(held);
  EXPECT_EQ(mismatch->detail(), "This installation's signing key does not match its record.\nThe record at " +
                                    (dir / "install.json").string() + " expects key " + minted->fingerprint +
                                    ", but the Keychain holds " + fp + ".\nMURN has changed nothing. Receipts signed by " +
                                    fp +
                                    " can still be verified; receipts signed by the recorded key cannot be produced "
                                    "until this is resolved.");
  EXPECT_EQ(mismatch->user_message(), sentences::records::key_mismatch);

  write_to(dir / "install.json", "nonsense");
  auto unreadable = verify_key_matches_record(dir.path(), held);
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(unreadable->kind, Kind::CouldNotCheck);
}

TEST(Provisioning, TimeFormat) {
  using namespace std::chrono;
  sys_seconds base = sys_days{year{2026} / 12 / 14} + hours{16} + minutes{14} + seconds{45};
  struct Case {
    nanoseconds frac;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2026-12-14T16:14:45+00:00"},
      {milliseconds{120}, "2026-12-14T16:14:45.120+00:00"},
      {microseconds{1}, "2026-12-14T16:14:45.000001+00:00"},
      {nanoseconds{5}, "2026-12-14T16:14:45.000000005+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + c.frac))),
              c.text);
  }
}

TEST(ProvisioningKeyring, RealSecretServiceStatesAndRefusals) {
  std::shared_ptr<SecretStore> store = make_system_secret_store(std::chrono::seconds(5));
  const std::string test_service = "murn-test-signing-key-" + std::to_string(::getpid());
  auto probe = store->exists(test_service, account);
  if (!probe.ok()) GTEST_SKIP() << "no Secret Service answers: " << probe.error();
  auto start = [&](const fs::path& dir) {
    return ensure_provisioned_within(dir, store, test_service, account, std::chrono::seconds(10));
  };
  TempDir dir;
  fs::path record = dir / "install.json";

  Provisioned first = start(dir.path());
  const ProvisionOutcome* minted = outcome_of(first);
  ASSERT_NE(minted, nullptr) << error_of(first)->detail();
  ASSERT_EQ(minted->kind, ProvisionOutcome::Kind::Minted);
  auto stored = store->read(test_service, account);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  auto key = signing::signing_key_from_value(**stored);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(signing::key_fingerprint(*key), minted->fingerprint);

  Provisioned second = start(dir.path());
  ASSERT_NE(outcome_of(second), nullptr);
  EXPECT_EQ(outcome_of(second)->kind, ProvisionOutcome::Kind::AlreadyProvisioned);
  std::string good_record = *read_file(record);

  struct Case {
    const char* name;
    std::function<void()> damage;
    Kind kind;
  } cases[] = {
      {"record unreadable", [&] { write_to(record, "{\"schema_version\":"); }, Kind::CouldNotCheck},
      {"another schema version",
       [&] {
         write_to(record, R"({"schema_version":7,"install_id":"i","key_fingerprint":"f","created_at":"t"})");
       },
       Kind::CouldNotCheck},
      {"record removed", [&] { fs::remove(record); }, Kind::KeyWithoutRecord},
  };
  for (const auto& c : cases) {
    c.damage();
    Provisioned refused = start(dir.path());
    ASSERT_NE(error_of(refused), nullptr) << c.name;
    EXPECT_EQ(error_of(refused)->kind, c.kind) << c.name;
    EXPECT_TRUE(*store->exists(test_service, account)) << c.name << ": the key is never touched";
    write_to(record, good_record);
  }

  // Another key in the item: start-up does not read it, the build check refuses.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(42);
  auto other = signing::KeyPair::from_seed(seed);
  ASSERT_TRUE(store->store(test_service, account, *signing::openssh_private_text(other, signing::key_comment), "t").ok());
  ASSERT_NE(outcome_of(start(dir.path())), nullptr);
  auto mismatch = verify_key_matches_record(dir.path(), other);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->kind, Kind::KeyMismatch);

  ASSERT_TRUE(*store->remove(test_service, account));
  Provisioned gone = start(dir.path());
  ASSERT_NE(error_of(gone), nullptr);
  EXPECT_EQ(error_of(gone)->kind, Kind::KeyMissing);
  EXPECT_FALSE(*store->exists(test_service, account)) << "no replacement is made";
}

}  // namespace
}  // namespace murn::provisioning
