/*
 * Implements SecretStore over the Secret Service through libsecret, along with an in-memory
 * SecretStore. Each SystemSecretStore call builds a Deadline that cancels its libsecret calls at
 * the timeout, and finds items by service and account attributes under one schema. Before reading,
 * writing or deleting, it unlocks locked items or the default collection through a shared
 * Unlocker. The Unlocker raises one prompt at a time on a detached thread, and callers wait for
 * that same attempt up to the unlock limit. read, store and remove retry once when libsecret still
 * reports an item as locked. MemorySecretStore keeps items in a map under one mutex, can act as
 * unavailable, and counts reads.
 */
#include "murn/keyring.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

#include "murn/diag.h"
#include "test_settings.h"

namespace murn {
namespace {

const SecretSchema* schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME lets searches match items by their attributes whatever schema
  // name they were saved under; the nullptr entry ends the attribute list.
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

// Every way an unlock can end without the keyring opening gives this one reason; the log says which.
const std::string locked_text = "the default keyring is locked";

struct Unref {
  // Skips null, so a Ref can hold whatever a libsecret call returned, including nothing.
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Owns the list and one reference per element. add takes a new reference, while the GList
// constructor adopts the list and the references it already holds. Move-only, so the list is freed
// once.
struct ObjectList {
  GList* list = nullptr;
  ObjectList() = default;
  explicit ObjectList(GList* owned) : list(owned) {}
  ObjectList(ObjectList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ~ObjectList() { g_list_free_full(list, g_object_unref); }
  void add(gpointer object) { list = g_list_append(list, g_object_ref(object)); }
};

std::string take_error(GError* error, const char* what) {
  // Frees the GError, so the caller must not use it afterwards; a null error reads as "unknown
  // error".
  std::string text = std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

bool is_locked_error(const GError* error) { return error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED); }

std::string limit_text(std::chrono::milliseconds limit) {
  // Example: 30000 ms gives "30 s", and 1500 ms gives "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Cancels the call's GCancellable when the deadline passes before the call ends.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    // Each Deadline runs its own timer thread. The destructor sets done_ and joins before
    // releasing the cancellable, so the timer never touches a freed object.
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
  // Keys are static literals, so the table has no key destroy function; values are g_strdup'd and
  // freed with g_free. A null account leaves only the service, which is how accounts() lists
  // everything.
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(attrs, const_cast<char*>("service"), g_strdup(service.c_str()));
  if (account) g_hash_table_insert(attrs, const_cast<char*>("account"), g_strdup(account->c_str()));
  return attrs;
}

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string* account) : table(attributes(service, account)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

std::chrono::milliseconds unlock_limit_for_build() {
  return limit_for_build("MURN_TEST_KEYRING_UNLOCK_MS", keyring_unlock_limit);
}

// The Secret Service's unlock, which shows the keyring's own prompt. The prompt runs on a thread of
// its own and every caller waits for its answer at most the limit. A prompt still up at the limit
// is left up rather than dismissed (gnome-keyring 42 aborts when an unlock prompt is dismissed while
// its prompter is showing): a later call waits for that same prompt instead of raising a second one,
// and an answer given late still opens the keyring for the calls after it.
class Unlocker {
 public:
  explicit Unlocker(std::chrono::milliseconds limit) : limit_(limit), shared_(std::make_shared<Shared>()) {}

  // `objects` are collections or items. Fails with the locked reason when the founder dismissed the
  // prompt, it got no answer in time or could not be shown, and at once on the GTK main loop's thread.
  Status unlock(SecretService* service, GList* objects) {
    if (g_main_context_is_owner(g_main_context_default())) {
      diag(tag::keychain, "The keyring is locked; its unlock prompt is never awaited on the window's thread.");
      return fail(locked_text);
    }
    std::shared_ptr<Attempt> attempt;
    bool lead = false;
    {
      // Under shared_->mu exactly one caller finds no current attempt and becomes the lead that
      // starts the prompt; all the others take the same attempt.
      std::lock_guard lock(shared_->mu);
      if (!shared_->current) {
        shared_->current = std::make_shared<Attempt>();
        lead = true;
      }
      attempt = shared_->current;
    }
    if (lead) start(attempt, service, objects);

    std::unique_lock lock(attempt->mu);
    // On timeout the attempt stays current, so a later caller waits on the same prompt instead of
    // raising another.
    if (attempt->cv.wait_for(lock, limit_, [&] { return attempt->done; })) return attempt->outcome;
    diag(tag::keychain, "The keyring's unlock prompt got no answer within " + limit_text(limit_) + ".");
    return fail(locked_text);
  }

 private:
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status outcome;
  };
  struct Shared {
    std::mutex mu;
    std::shared_ptr<Attempt> current;  // the prompt that is up, if any
  };

  void start(const std::shared_ptr<Attempt>& attempt, SecretService* service, GList* objects) {
    // Deep-copies the list with new references, and references the service, because the caller
    // frees its own list when unlock returns while the thread may still be running.
    GCopyFunc ref = [](gconstpointer object, gpointer) -> gpointer { return g_object_ref(const_cast<gpointer>(object)); };
    GList* held = g_list_copy_deep(objects, ref, nullptr);
    g_object_ref(service);
    // Captures shared_ by shared_ptr, so the detached thread can outlive the Unlocker and its
    // store.
    std::thread([shared = shared_, attempt, service, held] {
      Status outcome = prompt(service, held);
      g_list_free_full(held, g_object_unref);
      g_object_unref(service);
      {
        std::lock_guard lock(shared->mu);
        // Clears current only when it is still this attempt, so the next unlock after this point
        // starts a fresh prompt.
        if (shared->current == attempt) shared->current.reset();
      }
      std::lock_guard lock(attempt->mu);
      attempt->outcome = std::move(outcome);
      attempt->done = true;
      attempt->cv.notify_all();
    }).detach();
  }

  // Ends when the founder answers, the prompt cannot be shown or the service goes away.
  static Status prompt(SecretService* service, GList* objects) {
    GError* error = nullptr;
    GList* unlocked = nullptr;
    // Passes no cancellable, so this wait has no bound; the limit applies only to the callers
    // waiting in unlock().
    gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error);
    g_list_free_full(unlocked, g_object_unref);
    if (error) {
      diag(tag::keychain, take_error(error, "The keyring's unlock prompt could not be shown"));
      return fail(locked_text);
    }
    // count is how many objects were unlocked; fewer than asked counts as a dismissal. Example:
    // one object and 0 unlocked.
    if (count < static_cast<gint>(g_list_length(objects))) {
      diag(tag::keychain, "The keyring's unlock prompt was dismissed.");
      return fail(locked_text);
    }
    return {};
  }

  std::chrono::milliseconds limit_;
  std::shared_ptr<Shared> shared_;
};

class SystemSecretStore : public SecretStore {
 public:
  SystemSecretStore(std::chrono::milliseconds timeout, std::chrono::milliseconds unlock_limit)
      : timeout_(timeout), unlocker_(unlock_limit) {}

  Status ready() override {
    // Opens the service without a session, since no secret value is transferred, and then unlocks
    // the default collection.
    Deadline deadline(timeout_);
    auto service = open_service(deadline, SECRET_SERVICE_NONE);
    if (!service) return Failure{service.error()};
    return unlock_default(service->get(), deadline);
  }

  // Searching sees locked items too, so this never needs the keyring unlocked.
  Result<bool> exists(const std::string& service, const std::string& account) override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    Attributes attrs(service, &account);
    GList* found = secret_password_searchv_sync(schema(), attrs.table, SECRET_SEARCH_NONE, deadline.get(), &error);
    if (error) return fail(take_error(error, "keyring search failed"));
    // Any match counts, locked or not.
    bool any = found != nullptr;
    g_list_free_full(found, g_object_unref);
    return any;
  }

  // The item's secret, read after unlocking it when needed. libsecret's own lookup is not used: it
  // prompts by itself, without our limit, and answers "no item" when the prompt is dismissed.
  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    // The session is needed to transfer secret values.
    auto found = find(service, account, SECRET_SERVICE_OPEN_SESSION, "keyring read failed");
    if (!found) return Failure{found.error()};
    if (!found->items.list) return std::optional<std::string>{};
    // An unlocked match needs no prompt; libsecret lists those first.
    auto* item = SECRET_ITEM(found->items.list->data);
    const Ref<SecretService>& secrets = found->service;
    GError* error = nullptr;

    bool locked = secret_item_get_locked(item);
    // At most two passes. The second runs only when the load reports the item locked on the first,
    // and it goes through the unlock prompt.
    for (int attempt = 0;; ++attempt) {
      if (locked) {
        ObjectList objects;
        objects.add(item);
        if (auto opened = unlocker_.unlock(secrets.get(), objects.list); !opened) {
          return fail("keyring read failed: " + opened.error());
        }
      }
      // A fresh Deadline for the load, so time spent waiting on the unlock prompt does not use up
      // its timeout.
      Deadline load(timeout_);
      if (secret_item_load_secret_sync(item, load.get(), &error)) break;
      if (is_locked_error(error) && attempt == 0) {
        g_clear_error(&error);
        locked = true;
        continue;
      }
      return fail(take_error(error, "keyring read failed"));
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return fail("keyring read failed: the item gave no secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies by length, so embedded NUL bytes survive; a null pointer gives an empty secret.
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(text));
  }

  Status store(const std::string& service, const std::string& account, const std::string& secret,
               const std::string& label) override {
    // Each pass reopens the service and unlocks the default collection; the second pass runs only
    // after a locked error on the first write.
    for (int attempt = 0;; ++attempt) {
      Deadline deadline(timeout_);
      auto secrets = open_service(deadline, SECRET_SERVICE_OPEN_SESSION);
      if (!secrets) return fail("keyring write failed: " + secrets.error());
      if (auto opened = unlock_default(secrets->get(), deadline); !opened) {
        return fail("keyring write failed: " + opened.error());
      }
      // A separate Deadline for the write, since the first one's timer kept running through any
      // unlock wait.
      Deadline write(timeout_);
      GError* error = nullptr;
      Attributes attrs(service, &account);
      // Writes to the default collection; libsecret updates an item whose attributes already match
      // rather than adding a second one.
      gboolean ok = secret_password_storev_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                secret.c_str(), write.get(), &error);
      if (ok && !error) return {};
      if (is_locked_error(error) && attempt == 0) {
        g_clear_error(&error);
        continue;
      }
      return fail(take_error(error, "keyring write failed"));
    }
  }

  // libsecret deletes only unlocked items, so locked matches are unlocked first: a key left behind
  // locked must not count as deleted.
  Result<bool> remove(const std::string& service, const std::string& account) override {
    // Gathers every locked match into one list, so a single prompt covers them all.
    for (int attempt = 0;; ++attempt) {
      auto found = find(service, account, SECRET_SERVICE_NONE, "keyring delete failed");
      if (!found) return Failure{found.error()};
      ObjectList locked;
      for (GList* l = found->items.list; l; l = l->next) {
        if (secret_item_get_locked(SECRET_ITEM(l->data))) locked.add(l->data);
      }
      if (locked.list) {
        if (auto opened = unlocker_.unlock(found->service.get(), locked.list); !opened) {
          return fail("keyring delete failed: " + opened.error());
        }
      }
      Deadline clear(timeout_);
      GError* error = nullptr;
      Attributes attrs(service, &account);
      gboolean removed = secret_password_clearv_sync(schema(), attrs.table, clear.get(), &error);
      // removed is FALSE when nothing matched; that is a success returning false, which
      // keychain::remove uses to skip rewriting an unchanged list.
      if (!error) return removed != FALSE;
      if (is_locked_error(error) && attempt == 0) {
        g_clear_error(&error);
        continue;
      }
      return fail(take_error(error, "keyring delete failed"));
    }
  }

  // Never prompts: a locked match fails the listing, so that a caller reads each item instead and
  // the first read asks once.
  Result<std::vector<std::string>> accounts(const std::string& service) override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    Attributes attrs(service, nullptr);
    // SECRET_SEARCH_ALL returns every match, not only the first, so each account is listed.
    GList* found = secret_password_searchv_sync(schema(), attrs.table, SECRET_SEARCH_ALL, deadline.get(), &error);
    if (error) return fail(take_error(error, "keyring search failed"));
    std::vector<std::string> out;
    bool locked = false;
    for (GList* l = found; l; l = l->next) {
      // Only SecretItem objects have a locked state to check; attributes are read from any
      // retrievable.
      if (SECRET_IS_ITEM(l->data) && secret_item_get_locked(SECRET_ITEM(l->data))) locked = true;
      GHashTable* item_attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
      if (!item_attrs) continue;
      auto* account = static_cast<const char*>(g_hash_table_lookup(item_attrs, "account"));
      if (account) out.emplace_back(account);
      g_hash_table_unref(item_attrs);
    }
    g_list_free_full(found, g_object_unref);
    if (locked) return fail("keyring search failed: " + locked_text);
    return out;
  }

 private:
  struct Found {
    // The service is kept with the items because unlocking them needs it.
    Ref<SecretService> service;
    ObjectList items;  // unlocked ones first
  };

  // Every item for service and account, locked or not; nothing is unlocked or read.
  Result<Found> find(const std::string& service, const std::string& account, SecretServiceFlags flags,
                     const char* what) {
    Deadline deadline(timeout_);
    auto secrets = open_service(deadline, flags);
    if (!secrets) return fail(std::string(what) + ": " + secrets.error());
    GError* error = nullptr;
    Attributes attrs(service, &account);
    GList* items =
        secret_service_search_sync(secrets->get(), schema(), attrs.table, SECRET_SEARCH_ALL, deadline.get(), &error);
    if (error) return fail(take_error(error, what));
    // The service ref and the item list move into Found, which frees both when it goes.
    return Found{std::move(*secrets), ObjectList(items)};
  }

  Result<Ref<SecretService>> open_service(const Deadline& deadline, SecretServiceFlags flags) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(flags, deadline.get(), &error);
    // A service returned alongside an error is released; take_error copes with a null error when
    // the service is simply missing.
    if (error || !service) {
      if (service) g_object_unref(service);
      return fail(take_error(error, "the Secret Service is not available"));
    }
    return Ref<SecretService>(service);
  }

  // Unlocks the default collection when it is locked (the founder's answer to the prompt).
  Status unlock_default(SecretService* service, const Deadline& deadline) {
    GError* error = nullptr;
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                      SECRET_COLLECTION_NONE, deadline.get(), &error));
    if (error) return fail(take_error(error, "the default keyring could not be opened"));
    if (!collection) return fail("the Secret Service has no default keyring");
    // An unlocked collection needs no prompt.
    if (!secret_collection_get_locked(collection.get())) return {};
    ObjectList objects;
    objects.add(collection.get());
    return unlocker_.unlock(service, objects.list);
  }

  std::chrono::milliseconds timeout_;
  Unlocker unlocker_;
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store(std::chrono::milliseconds timeout) {
  // The unlock limit comes from the build's setting, which a test variable can replace.
  return std::make_unique<SystemSecretStore>(timeout, unlock_limit_for_build());
}

Status MemorySecretStore::ready() {
  std::lock_guard lock(mu_);
  // Every method locks mu_, and while unavailable each one answers with the same failure text as
  // the system store's matching path.
  if (unavailable_) return fail("the Secret Service is not available");
  return {};
}

Result<bool> MemorySecretStore::exists(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail("keyring search failed: the Secret Service is not available");
  // Items are keyed by the (service, account) pair.
  return items_.count({service, account}) > 0;
}

Result<std::optional<std::string>> MemorySecretStore::read(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  // Counted before the availability check, so failed reads are counted too.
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
  // Overwrites any earlier secret; the label is ignored.
  items_[{service, account}] = secret;
  return {};
}

Result<bool> MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail("keyring delete failed: the Secret Service is not available");
  // erase returns how many items went, so this is true only when the pair was present.
  return items_.erase({service, account}) > 0;
}

Result<std::vector<std::string>> MemorySecretStore::accounts(const std::string& service) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail("keyring search failed: the Secret Service is not available");
  std::vector<std::string> out;
  for (const auto& [key, value] : items_) {
    // Collects the account half of every key whose service matches.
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
