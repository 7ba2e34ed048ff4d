/*
 * Checks a secret store's contract. Against the system keyring, a second store for the same
 * service and account replaces the first, and the account then appears in exists, read and
 * accounts. remove reports true only while something was there. The in-memory store, once set
 * unavailable, fails its lookups instead of answering them.
 */
#include "murn/keyring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace murn {
namespace {

// Runs against the real Secret Service inside scripts/headless; skipped where there is none.
TEST(SystemKeyring, StoresReadsListsAndRemoves) {
  auto store = make_system_secret_store(std::chrono::seconds(5));
  // The process id makes the service name unique to this run, so items from other runs do not
  // appear in accounts.
  const std::string service = "com.quorvane.murn.test-" + std::to_string(::getpid());
  // The first call doubles as a probe: an error result means no keyring can be reached, and the
  // test is skipped rather than failed.
  auto probe = store->exists(service, "none");
  if (!probe.ok()) GTEST_SKIP() << "no Secret Service: " << probe.error();
  EXPECT_FALSE(*probe);

  ASSERT_TRUE(store->store(service, "openai", "sk-first", "test item").ok());
  ASSERT_TRUE(store->store(service, "openai", "sk-second", "test item").ok());  // replaces
  EXPECT_TRUE(*store->exists(service, "openai"));
  EXPECT_EQ(store->read(service, "openai")->value_or(""), "sk-second");
  auto accounts = store->accounts(service);
  ASSERT_TRUE(accounts.ok());
  EXPECT_EQ(*accounts, std::vector<std::string>{"openai"});

  EXPECT_TRUE(*store->remove(service, "openai"));
  // A second remove finds nothing and yields false, not an error.
  EXPECT_FALSE(*store->remove(service, "openai"));
  EXPECT_FALSE(store->read(service, "openai")->has_value());
}

TEST(MemoryKeyring, UnavailableFailsEveryCall) {
  MemorySecretStore store;
  ASSERT_TRUE(store.store("s", "a", "v", "l").ok());
  store.set_unavailable(true);
  EXPECT_FALSE(store.exists("s", "a").ok());
  EXPECT_FALSE(store.read("s", "a").ok());
  EXPECT_FALSE(store.accounts("s").ok());
}

}  // namespace
}  // namespace murn
