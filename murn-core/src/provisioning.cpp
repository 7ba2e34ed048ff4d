/*
 * Ties each installation's signing key in a secret store to an install record, install.json under
 * app data. check reads the record and asks the store whether the key exists. Both present means
 * already provisioned, and only one present is an error that changes nothing. Neither present
 * mints a key, stages the record, stores the key and renames the record into place.
 * ensure_provisioned_within runs check on a detached thread sharing a Gate; a waiter that times
 * out marks it abandoned, so a worker not yet storing discards its staged file. Error kinds map to
 * log details and user sentences.
 */
#include "murn/provisioning.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "murn/diag.h"
#include "murn/files.h"
#include "murn/json.h"
#include "murn/keyring.h"
#include "murn/sentences.h"

namespace murn::provisioning {
namespace {

constexpr std::string_view record_name = "install.json";
// How long a time-out keeps waiting for a key and record already being stored. The keyring's own
// calls give up after their time-out, so this is only a bound against a wedged keyring.
constexpr std::chrono::seconds commit_grace{30};

// Two lowercase digits per byte, high nibble first; the 16-byte install id becomes 32 characters.
std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Every failure to read, ask, generate or write ends up as this kind, carrying its message for
// detail().
ProvisionError could_not_check(std::string message) {
  ProvisionError e;
  e.kind = ProvisionError::Kind::CouldNotCheck;
  e.message = std::move(message);
  return e;
}

// All four keys must be present before any is type-checked, so a missing key is reported ahead of
// a wrong type.
Result<InstallRecord> record_from(const json& v) {
  if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected an install record object");
  InstallRecord r;
  const char* keys[] = {"schema_version", "install_id", "key_fingerprint", "created_at"};
  for (const char* key : keys) {
    if (!v.contains(key)) return fail(std::string("missing field `") + key + "`");
  }
  const json& version = v["schema_version"];
  // Accepts unsigned numbers and non-negative signed ones; -1 or 1.5 is reported as a wrong type.
  if (!version.is_number_unsigned() && !(version.is_number_integer() && version.get<std::int64_t>() >= 0)) {
    return fail("invalid type for `schema_version`: " + json_type_name(version) + ", expected u32");
  }
  // 4294967296 passes the type test but fails here, so the cast below cannot wrap.
  if (version.get<std::uint64_t>() > UINT32_MAX) return fail("invalid value for `schema_version`: expected u32");
  r.schema_version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
  for (auto [key, field] : {std::pair{"install_id", &r.install_id}, std::pair{"key_fingerprint", &r.key_fingerprint},
                            std::pair{"created_at", &r.created_at}}) {
    const json& value = v[key];
    if (!value.is_string()) {
      return fail(std::string("invalid type for `") + key + "`: " + json_type_name(value) + ", expected a string");
    }
    *field = value.get<std::string>();
  }
  return r;
}

// The staged file sits in the same folder as the record, so the rename in commit_record stays
// within one file system.
fs::path staged_path(const fs::path& app_data) { return app_data / "install.json.tmp"; }

// Writes the record's bytes beside the record, mode 0600, synced; commit_record moves it into place.
Status stage_record(const fs::path& app_data, const std::string& text) {
  std::error_code ec;
  fs::create_directories(app_data, ec);
  if (ec) return fail("Failed to create " + app_data.string() + ": " + os_error_text(ec.value()));
  fs::path tmp = staged_path(app_data);
  // O_NOFOLLOW makes a symbolic link at the staged path fail the open instead of being written
  // through; O_TRUNC drops what an earlier stage left.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Failed to write " + tmp.string() + ": " + os_error_text(errno));
  (void)::fchmod(fd, 0600);
  const char* p = text.data();
  std::size_t left = text.size();
  // Loops because write may accept fewer bytes than asked; EINTR retries the same chunk.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("Failed to write " + tmp.string() + ": " + os_error_text(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The bytes are synced before commit_record renames the file, so the record that appears already
  // has its contents on disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("Failed to write " + tmp.string() + ": " + os_error_text(errno));
  return {};
}

Status commit_record(const fs::path& app_data) {
  fs::path target = record_path_in(app_data);
  // rename replaces any record at the target in one step, so readers see either the old file or
  // the whole new one.
  if (::rename(staged_path(app_data).c_str(), target.c_str()) != 0) {
    return fail("Failed to write " + target.string() + ": " + os_error_text(errno));
  }
  return {};
}

// Shared by a worker and the waiter of ensure_provisioned_within; see there.
struct Gate {
  // Guards every field below and pairs with cv.
  std::mutex mu;
  std::condition_variable cv;
  // Set by the waiter when it gives up, or by the worker when it ends without an answer. A worker
  // that sees it before storing stops.
  bool abandoned = false;
  // True from the worker's gate check until it finishes; while set, a waiter past its limit waits
  // commit_grace more.
  bool committing = false;
  // The worker's result; stays empty when the worker stopped because the waiter had left.
  std::optional<Provisioned> answer;
};

// The check; with a gate, a new key is only stored when the waiter has not given up yet.
std::optional<Provisioned> check(const fs::path& app_data, SecretStore& store, const std::string& service,
                                 const std::string& account, Gate* gate) {
  fs::path record_path = record_path_in(app_data);
  auto record = read_install_record(app_data);
  if (!record) return could_not_check(record.error());
  auto exists = key_exists(store, service, account);
  if (!exists) return could_not_check(exists.error());

  // Record and key both present: the recorded fingerprint is reported without reading the key.
  if (record->has_value() && *exists) {
    ProvisionOutcome o;
    o.kind = ProvisionOutcome::Kind::AlreadyProvisioned;
    o.fingerprint = (*record)->key_fingerprint;
    return o;
  }
  // Record without key: refuse rather than mint, keeping the recorded fingerprint and date for the
  // message.
  if (record->has_value()) {
    ProvisionError e;
    e.kind = ProvisionError::Kind::KeyMissing;
    e.record_path = record_path;
    e.recorded_fingerprint = (*record)->key_fingerprint;
    e.created_at = (*record)->created_at;
    return e;
  }
  // Key without record: nothing is written.
  if (*exists) {
    ProvisionError e;
    e.kind = ProvisionError::Kind::KeyWithoutRecord;
    e.record_path = record_path;
    return e;
  }

  // Fresh installation. A locked keyring is offered its unlock prompt now, while the waiter may
  // still give up and nothing is committed, rather than inside the store below.
  if (auto opened = store.ready(); !opened) return could_not_check("Keychain access error: " + opened.error());

  // Everything the record holds is made before the key is stored, so nothing but the store itself
  // and one rename lie between the key and its record.
  std::array<std::uint8_t, 32> seed{};
  // getentropy fills at most 256 bytes per call, so the 32-byte seed fits in one.
  if (::getentropy(seed.data(), seed.size()) != 0) {
    return could_not_check("OS random number generator failed: " + os_error_text(errno));
  }
  signing::KeyPair pair = signing::KeyPair::from_seed(seed);
  // The seed is wiped once the pair is derived.
  sodium_memzero(seed.data(), seed.size());
  std::string fingerprint = signing::key_fingerprint(pair);
  auto key_text = signing::openssh_private_text(pair, signing::key_comment);
  if (!key_text) return could_not_check("Failed to build the OpenSSH private key: " + key_text.error());
  // Wipes the private key text whenever check returns from here on, on success or failure.
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{key_text.value()};

  std::uint8_t id_bytes[16];
  if (::getentropy(id_bytes, sizeof id_bytes) != 0) {
    return could_not_check("OS random number generator failed: " + os_error_text(errno));
  }
  InstallRecord fresh;
  fresh.install_id = hex(id_bytes, sizeof id_bytes);
  fresh.key_fingerprint = fingerprint;
  fresh.created_at = rfc3339_utc(std::chrono::system_clock::now());
  // The record is staged before the gate check, so an abandoned worker has a staged file to
  // remove.
  if (auto staged = stage_record(app_data, install_record_text(fresh)); !staged) return could_not_check(staged.error());

  if (gate) {
    std::lock_guard lock(gate->mu);
    // Checked and marked under one lock, so a waiter cannot abandon between this test and
    // committing = true; a later abandon finds committing set and waits the grace.
    if (gate->abandoned) {
      ::unlink(staged_path(app_data).c_str());
      // Returning no answer makes the worker's closing step keep abandoned set.
      return std::nullopt;
    }
    gate->committing = true;
  }
  if (auto stored = store.store(service, account, *key_text, std::string(signing::key_comment)); !stored) {
    // A store that gave up may still have landed; no key existed before, so taking it out is safe.
    (void)store.remove(service, account);
    ::unlink(staged_path(app_data).c_str());
    return could_not_check("Failed to store the new signing key in the Keychain: " + stored.error());
  }
  // If the rename fails, the key is taken out again so neither half of the pair remains; a failed
  // removal is appended to the message.
  if (auto committed = commit_record(app_data); !committed) {
    std::string message = committed.error();
    auto removed = store.remove(service, account);
    if (!removed) message += "; the new key could not be taken out of the Keychain again: " + removed.error();
    ::unlink(staged_path(app_data).c_str());
    return could_not_check(message);
  }

  // The mint is announced on stderr directly, with fingerprint, install id and record path.
  std::string lines = std::string(tag::provisioning) + "MINTED a new signing key for this installation.\n" +
                      std::string(tag::provisioning) + "  fingerprint: " + fingerprint + "\n" +
                      std::string(tag::provisioning) + "  install id:  " + fresh.install_id + "\n" +
                      std::string(tag::provisioning) + "  recorded at: " + record_path.string() + "\n";
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);

  ProvisionOutcome o;
  o.kind = ProvisionOutcome::Kind::Minted;
  o.fingerprint = fingerprint;
  o.install_id = fresh.install_id;
  return o;
}

// seconds is truncated: a limit of 1500 ms reports 1.
ProvisionError timeout(const fs::path& app_data, std::chrono::milliseconds limit) {
  ProvisionError e;
  e.kind = ProvisionError::Kind::KeychainTimeout;
  e.seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  e.record_path = record_path_in(app_data);
  return e;
}

}  // namespace

// Every kind but Minted prints the AlreadyProvisioned form, with the fingerprint shown as the
// recorded one.
std::string ProvisionOutcome::diagnostic() const {
  if (kind == Kind::Minted) {
    return "Minted { fingerprint: \"" + fingerprint + "\", install_id: \"" + install_id + "\" }";
  }
  return "AlreadyProvisioned { recorded_fingerprint: \"" + fingerprint + "\" }";
}

std::string_view ProvisionError::name() const {
  switch (kind) {
    case Kind::CouldNotCheck: return "CouldNotCheck";
    case Kind::KeyMissing: return "KeyMissing";
    case Kind::KeyMismatch: return "KeyMismatch";
    case Kind::KeyWithoutRecord: return "KeyWithoutRecord";
    case Kind::KeychainTimeout: return "KeychainTimeout";
  }
  // Reached only for a value outside the enum's named kinds.
  return "CouldNotCheck";
}

// The long form for logs; each message has the record path filled in, except CouldNotCheck, which
// returns its stored text.
std::string ProvisionError::detail() const {
  using sentences::format;
  std::string path = record_path.string();
  switch (kind) {
    case Kind::CouldNotCheck: return message;
    case Kind::KeyMissing:
      return format(
          "This installation's signing key is missing from the Keychain.\nThe record at {} says this machine "
          "provisioned key {} on {}, but that key is no longer there.\nMURN has NOT created a replacement, because a "
          "new key would make every receipt this install has ever signed unverifiable, silently. Restore the Keychain "
          "item, or re-provision deliberately.",
          {path, recorded_fingerprint, created_at});
    case Kind::KeyMismatch:
      return format(
          "This installation's signing key does not match its record.\nThe record at {} expects key {}, but the "
          "Keychain holds {}.\nMURN has changed nothing. Receipts signed by {} can still be verified; receipts signed "
          "by the recorded key cannot be produced until this is resolved.",
          {path, recorded_fingerprint, held_fingerprint, held_fingerprint});
    case Kind::KeyWithoutRecord:
      return format(
          "A MURN signing key is already in the Keychain, but this machine has no install record at {}.\nMURN has "
          "changed nothing. Minting here would write a second key over an existing one; writing a record here would "
          "assert an origin that was never observed. Adopting this key into a record is a deliberate act and is not "
          "automatic.",
          {path});
    case Kind::KeychainTimeout:
      return format(
          "The Keychain did not answer within {}s. Startup asks only whether an item EXISTS. It never reads key "
          "material, so this is the Keychain itself being unavailable: locked, or waiting on an authorization the user "
          "has not answered. Nothing was read, written or created. Record path: {}.",
          {std::to_string(seconds), path});
  }
  return message;
}

// Short sentences for the user, one per kind; the fallback matches CouldNotCheck.
std::string ProvisionError::user_message() const {
  switch (kind) {
    case Kind::CouldNotCheck: return std::string(sentences::records::key_could_not_check);
    case Kind::KeyMissing: return std::string(sentences::records::key_missing);
    case Kind::KeyMismatch: return std::string(sentences::records::key_mismatch);
    case Kind::KeyWithoutRecord: return std::string(sentences::records::key_without_record);
    case Kind::KeychainTimeout: return std::string(sentences::records::keyring_timeout);
  }
  return std::string(sentences::records::key_could_not_check);
}

fs::path record_path_in(const fs::path& app_data) { return app_data / record_name; }

Result<std::optional<InstallRecord>> read_install_record(const fs::path& app_data) {
  fs::path path = record_path_in(app_data);
  struct stat st{};
  // Only a confirmed absence means a fresh install; any other stat failure goes on to read_file,
  // whose error is returned.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<InstallRecord>{};
  auto text = read_file(path);
  if (!text) return fail("Failed to read " + path.string() + ": " + text.error());
  auto parsed = parse_strict(*text);
  Result<InstallRecord> record = parsed ? record_from(*parsed) : Result<InstallRecord>(fail(parsed.error()));
  // A present but unparsable or incomplete record is an error, never treated as absent, so a
  // damaged record cannot lead to minting.
  if (!record) {
    return fail(path.string() + " is present but unreadable (" + record.error() +
                "). MURN will not treat a damaged install record as a fresh install; repair or remove it "
                "deliberately.");
  }
  // A record of another schema_version, older or newer, is refused the same way.
  if (record->schema_version != schema_version) {
    return fail(path.string() + " has schema_version " + std::to_string(record->schema_version) +
                ", but this build understands " + std::to_string(schema_version) + ".");
  }
  return std::optional<InstallRecord>(std::move(record.value()));
}

std::string install_record_text(const InstallRecord& record) {
  // ordered_json keeps the field order given here, and dump(2) indents by two spaces.
  ordered_json j;
  j["schema_version"] = record.schema_version;
  j["install_id"] = record.install_id;
  j["key_fingerprint"] = record.key_fingerprint;
  j["created_at"] = record.created_at;
  return j.dump(2);
}

// Uses the same stage-then-rename pair as the mint.
Status write_install_record(const fs::path& app_data, const InstallRecord& record) {
  if (auto staged = stage_record(app_data, install_record_text(record)); !staged) return staged;
  return commit_record(app_data);
}

Result<bool> key_exists(SecretStore& store, const std::string& service, const std::string& account) {
  auto found = store.exists(service, account);
  if (!found) return fail("Could not ask the Keychain whether an item exists: " + found.error());
  return *found;
}

Provisioned ensure_provisioned_in(const fs::path& app_data, SecretStore& store, const std::string& service,
                                  const std::string& account) {
  // With no gate, check has no path that returns empty, so the dereference has a value.
  return *check(app_data, store, service, account, nullptr);
}

Provisioned ensure_provisioned_within(const fs::path& app_data, std::shared_ptr<SecretStore> store,
                                      const std::string& service, const std::string& account,
                                      std::chrono::milliseconds limit) {
  // Shared with the worker so that it outlives this call if the waiter times out.
  auto gate = std::make_shared<Gate>();
  try {
    // Captures copies of the path, strings and store pointer, so the detached thread uses nothing
    // from the caller's stack after a time-out.
    std::thread([gate, app_data, store, service, account] {
      std::optional<Provisioned> answer;
      try {
        answer = check(app_data, *store, service, account, gate.get());
      } catch (const std::exception& e) {
        // An exception in check still yields an answer, so the waiter does not sit out the whole
        // limit.
        answer = could_not_check(std::string("The signing-key check failed: ") + e.what());
      }
      std::lock_guard lock(gate->mu);
      // The worker is done either way; clearing committing lets a waiter in its grace period
      // settle.
      gate->committing = false;
      if (answer) gate->answer = std::move(answer);
      // A worker that produced nothing leaves abandoned set, so the settled test below ends the
      // wait.
      gate->abandoned = gate->abandoned || !gate->answer;
      gate->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }

  std::unique_lock lock(gate->mu);
  // Settled means an answer arrived, or the worker stopped without one and is not mid-commit.
  auto settled = [&] { return gate->answer.has_value() || (gate->abandoned && !gate->committing); };
  if (gate->cv.wait_for(lock, limit, settled) && gate->answer) return *gate->answer;
  // A worker already storing gets commit_grace more, so a key that lands is answered with its
  // outcome instead of a time-out.
  if (gate->committing && gate->cv.wait_for(lock, commit_grace, settled) && gate->answer) return *gate->answer;
  // Marking abandoned stops a worker that has not reached its gate check from storing anything.
  gate->abandoned = true;
  return timeout(app_data, limit);
}

// Uses the signing module's service and account names and the startup limit.
Provisioned ensure_provisioned(const fs::path& app_data, std::shared_ptr<SecretStore> store) {
  return ensure_provisioned_within(app_data, std::move(store), std::string(signing::key_service),
                                   std::string(signing::key_account), startup_limit);
}

// With no record there is nothing to compare, so any key passes; a record that cannot be read
// gives CouldNotCheck.
std::optional<ProvisionError> verify_key_matches_record(const fs::path& app_data, const signing::KeyPair& pair) {
  auto record = read_install_record(app_data);
  if (!record) return could_not_check(record.error());
  if (!record->has_value()) return std::nullopt;
  std::string held = signing::key_fingerprint(pair);
  if (held == (*record)->key_fingerprint) return std::nullopt;
  ProvisionError e;
  e.kind = ProvisionError::Kind::KeyMismatch;
  e.record_path = record_path_in(app_data);
  e.recorded_fingerprint = (*record)->key_fingerprint;
  e.held_fingerprint = held;
  return e;
}

// Formats in UTC with the shortest of 0, 3, 6 or 9 fraction digits: 500000000 ns prints .500,
// 123456000 prints .123456 and 123456789 prints all nine, while whole seconds print no fraction.
std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before the epoch needs a borrow: -0.5 s gives secs 0
  // and frac -500000000, which become secs -1 and frac 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09ld", frac);
    std::string f = digits;
    if (frac % 1'000'000 == 0) {
      f.resize(3);
    } else if (frac % 1'000 == 0) {
      f.resize(6);
    }
    out += "." + f;
  }
  return out + "+00:00";
}

}  // namespace murn::provisioning
