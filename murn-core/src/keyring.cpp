#include "murn/keyring.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <thread>

namespace murn {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quorvane.murn.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error, const char* what) {
  std::string text = std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

// Cancels the call's GCancellable when the deadline passes before the call ends.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, timeout] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

GHashTable* attributes(const std::string& service, const std::string* account) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(attrs, const_cast<char*>("service"), g_strdup(service.c_str()));
  if (account) g_hash_table_insert(attrs, const_cast<char*>("account"), g_strdup(account->c_str()));
  return attrs;
}

class SystemSecretStore : public SecretStore {
 public:
  explicit SystemSecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Status ready() override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.get(), &error);
    if (error || !service) return fail(take_error(error, "the Secret Service is not available"));
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &error);
    g_object_unref(service);
    if (error) return fail(take_error(error, "the default keyring could not be opened"));
    if (!collection) return fail("the Secret Service has no default keyring");
    bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) return fail("the default keyring is locked");
    return {};
  }

  Result<bool> exists(const std::string& service, const std::string& account) override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    GHashTable* attrs = attributes(service, &account);
    GList* found = secret_password_searchv_sync(schema(), attrs, SECRET_SEARCH_NONE, deadline.get(), &error);
    g_hash_table_unref(attrs);
    if (error) return fail(take_error(error, "keyring search failed"));
    bool any = found != nullptr;
    g_list_free_full(found, g_object_unref);
    return any;
  }

  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    GHashTable* attrs = attributes(service, &account);
    gchar* secret = secret_password_lookupv_sync(schema(), attrs, deadline.get(), &error);
    g_hash_table_unref(attrs);
    if (error) return fail(take_error(error, "keyring read failed"));
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  Status store(const std::string& service, const std::string& account, const std::string& secret,
               const std::string& label) override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    GHashTable* attrs = attributes(service, &account);
    gboolean ok = secret_password_storev_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                              secret.c_str(), deadline.get(), &error);
    g_hash_table_unref(attrs);
    if (error || !ok) return fail(take_error(error, "keyring write failed"));
    return {};
  }

  Result<bool> remove(const std::string& service, const std::string& account) override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    GHashTable* attrs = attributes(service, &account);
    gboolean removed = secret_password_clearv_sync(schema(), attrs, deadline.get(), &error);
    g_hash_table_unref(attrs);
    if (error) return fail(take_error(error, "keyring delete failed"));
    return removed != FALSE;
  }

  Result<std::vector<std::string>> accounts(const std::string& service) override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    GHashTable* attrs = attributes(service, nullptr);
    GList* found = secret_password_searchv_sync(schema(), attrs, SECRET_SEARCH_ALL, deadline.get(), &error);
    g_hash_table_unref(attrs);
    if (error) return fail(take_error(error, "keyring search failed"));
    std::vector<std::string> out;
    for (GList* l = found; l; l = l->next) {
      GHashTable* item_attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
      if (!item_attrs) continue;
      auto* account = static_cast<const char*>(g_hash_table_lookup(item_attrs, "account"));
      if (account) out.emplace_back(account);
      g_hash_table_unref(item_attrs);
    }
    g_list_free_full(found, g_object_unref);
    return out;
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store(std::chrono::milliseconds timeout) {
  return std::make_unique<SystemSecretStore>(timeout);
}

Status MemorySecretStore::ready() {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail("the Secret Service is not available");
  return {};
}

Result<bool> MemorySecretStore::exists(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail("keyring search failed: the Secret Service is not available");
  return items_.count({service, account}) > 0;
}

Result<std::optional<std::string>> MemorySecretStore::read(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  ++reads_;
  if (unavailable_) return fail("keyring read failed: the Secret Service is not available");
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status MemorySecretStore::store(const std::string& service, const std::string& account, const std::string& secret,
                                const std::string&) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail("keyring write failed: the Secret Service is not available");
  items_[{service, account}] = secret;
  return {};
}

Result<bool> MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail("keyring delete failed: the Secret Service is not available");
  return items_.erase({service, account}) > 0;
}

Result<std::vector<std::string>> MemorySecretStore::accounts(const std::string& service) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail("keyring search failed: the Secret Service is not available");
  std::vector<std::string> out;
  for (const auto& [key, value] : items_) {
    if (key.first == service) out.push_back(key.second);
  }
  return out;
}

void MemorySecretStore::set_unavailable(bool value) {
  std::lock_guard lock(mu_);
  unavailable_ = value;
}

int MemorySecretStore::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace murn
