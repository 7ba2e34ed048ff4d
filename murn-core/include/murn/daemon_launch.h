// The background service's launch and supervision: where it comes from, its token, the clean-up of a
// copy left by an earlier launch, its spawn, the orphan guard, the readiness waits, its stop at exit
// and the source-drift report. Calls to the running service go through the client frame (daemon.h).
//
// Start-up calls these on the main thread in this order: locate_launch_site, choose_layout,
// create_app_data_dir, (log redirect), new_daemon_token, start_daemon; at exit stop_daemon_on_exit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/result.h"
#include "murn/state.h"

namespace murn {

namespace fs = std::filesystem;

// ---- where the service comes from ----

// Where the running executable lives and what kind of tree it sits in.
struct LaunchSite {
  fs::path exe;
  fs::path exe_dir;
  bool dev_build = false;  // the marker ".murn-dev-build" lies beside the executable
  fs::path resources;      // exe_dir + "../Resources" (as joined); exe_dir itself in a development build
  // The development repository: the compiled-in root in a development build; elsewhere the parent of
  // the nearest "build" folder above the executable (a tree installed inside a build folder).
  std::optional<fs::path> repo_root;
};

// The parent of the nearest folder named "build" on the way up from `exe`; none when there is none.
std::optional<fs::path> dev_repo_root(const fs::path& exe);

// The compiled-in repository root of this build tree (used only by development builds).
fs::path compiled_repo_root();

// The site of `exe`. Fails with "executable has no parent directory".
Result<LaunchSite> launch_site_for(const fs::path& exe, const fs::path& repo_root = compiled_repo_root());
// The site of this process (/proc/self/exe). Fails with "cannot determine current executable path"
// or the failure of launch_site_for. Either failure is fatal to start-up.
Result<LaunchSite> locate_launch_site();

struct DaemonLayout {
  fs::path python;
  fs::path daemon_dir;
  std::optional<fs::path> site_packages;
  fs::path models_toml;
  std::string label;  // "bundled payload" or "dev venv (no bundled payload)"
  // Byte code of every module the service imports, made when the tree was built or installed; copied
  // into an empty cache so that even the first launch finds the service compiled.
  std::optional<fs::path> pycache_seed;
};

// The name of the seed folder inside the resources folder.
inline constexpr std::string_view pycache_seed_name = "pycache-seed";

// Copies `seed` to `cache` when `cache` does not exist yet: into a folder beside it first, moved into
// place whole, owner-only. false when nothing was copied (no seed, a cache already there, a failure).
bool seed_pycache(const fs::path& seed, const fs::path& cache);

DaemonLayout packaged_layout(const fs::path& resources);
DaemonLayout dev_layout(const fs::path& repo_root);

// The packaged layout when resources + "python/bin/python3" is a file (in a development build too);
// else, in a development build, the development layout (writing the "NOTE: no bundled payload" line);
// else fails with the "No bundled Python payload at …" text. Failures are fatal to start-up.
Result<DaemonLayout> choose_layout(const LaunchSite& site);

// The application-data folder, created with its parents (mode 0700). Fails with "No OS
// application-data directory: …" or "Failed to create {}: {}"; both are fatal to start-up.
Result<fs::path> create_app_data_dir();

// ---- token ----

// 64 lowercase hexadecimal characters from 32 random bytes. Fails with "OS random number generator
// failed" (fatal).
Result<std::string> generate_token();
// generate_token, then the log line "Daemon token generated (64 chars)". The value is never logged.
Result<std::string> new_daemon_token();

// ---- runtime.json ----

struct RuntimeInfo {
  std::uint32_t schema_version = 0;
  std::uint16_t port = 0;
  std::int32_t pid = 0;
  std::string started_at;  // RFC 3339
};

inline constexpr std::uint32_t runtime_schema_version = 1;

// Reads an object with the four keys (other keys ignored) or an array of the four values in order.
Result<RuntimeInfo> parse_runtime_info(std::string_view text);
fs::path runtime_file(const fs::path& app_data);

// Removes runtime.json, logging "Cleared stale {}" or "Could not clear {}: {}". Never fails.
void clear_runtime_file(const fs::path& app_data);

// ---- the copy left by an earlier launch ----

// What /proc tells about a running (not zombie) process.
struct ProcessFacts {
  std::vector<std::string> argv;
  std::optional<fs::path> cwd;  // absent when it cannot be read
  std::int64_t started = 0;     // seconds since the epoch
  std::int32_t ppid = 0;
  bool parent_is_shell = false;  // the parent is a running murn_shell
};

// None when the pid does not run, is a zombie, or /proc tells nothing usable.
std::optional<ProcessFacts> read_process_facts(pid_t pid);

// Seconds since the epoch of an RFC 3339 date and time; none when unreadable.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

struct RecordedDaemonVerdict {
  enum class Kind { NoRecord, Unreadable, Gone, NotOurs, OwnerAlive, Orphaned } kind = Kind::NoRecord;
  std::string message;  // Unreadable, NotOurs, OwnerAlive
  std::int32_t pid = 0;
};

// Ours means: argv[0] is exactly our interpreter (as given or canonical), the arguments are exactly
// "-S -m src.main" (or "-s -m src.main", as earlier versions started it), the working folder is our service folder and the start time is within 30 s of
// started_at. Orphaned means ours with parent pid 1 or a parent that is not a running murn_shell.
RecordedDaemonVerdict classify_recorded_daemon(const RuntimeInfo& info, const std::optional<ProcessFacts>& facts,
                                               const DaemonLayout& layout);

// Looks at the service recorded in runtime.json and stops it when it is ours and orphaned (SIGTERM,
// 20 looks 100 ms apart, then SIGKILL). Logs what it found; the verdict is informational.
RecordedDaemonVerdict reap_stale_daemon(const fs::path& app_data, const DaemonLayout& layout);

// ---- the service process ----

// The spawned service: its pid, its exit status once collected, and the write end of its stdin pipe
// (held open, never written). Destroying it closes the pipe; it does not stop the service.
struct DaemonProcess {
  DaemonProcess(pid_t pid, int stdin_fd) : pid(pid), stdin_fd(stdin_fd) {}
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // The wait status when the process has ended (collected once, then remembered); none while it
  // runs. Fails with the system error when it cannot be asked.
  Result<std::optional<int>> try_wait();

  const pid_t pid;
  const int stdin_fd;
  std::optional<int> wait_status;
};

// Starts `python -S -m src.main` in layout.daemon_dir with the service's environment, a new stdin
// pipe, inherited stdout/stderr and PR_SET_PDEATHSIG. Logs the "Daemon layout" line. Fails with the
// system error text. Call it from the main thread: the death signal follows the thread that forks.
Result<std::shared_ptr<DaemonProcess>> spawn_daemon(const DaemonLayout& layout, const fs::path& app_data,
                                                    const std::string& token);

// The process-wide service pid for the orphan guard (0 when none).
extern std::atomic<std::int32_t> DAEMON_PID;

// Stores `pid` in DAEMON_PID and installs std::set_terminate and fatal-signal handlers that send
// SIGTERM to it once before the process dies.
void arm_orphan_guard(pid_t pid);

struct DaemonEnd {
  enum class Kind { ExitedOnSignal, ExitedWithCode, Stopped, WaitFailed } kind = Kind::Stopped;
  int code = 0;  // ExitedWithCode
};

// Stops the service: SIGTERM, up to 20 looks 100 ms apart, then SIGKILL. Reports without signalling
// when it had already ended. Never fails.
DaemonEnd kill_daemon(DaemonProcess& process);

// ---- readiness ----

// The two waits of start-up, each with its own limit: about 5 s for the runtime file, then up to
// 100 health attempts 100 ms apart, however long the file took.
inline constexpr std::chrono::milliseconds runtime_file_budget{5000};

struct HealthWait {
  int attempts = 100;
  std::chrono::milliseconds spacing{100};       // the sleep after each attempt, the last one too
  std::chrono::milliseconds per_request{30000};  // an attempt that hangs is cut after this
};

// Watches the application-data folder so that the runtime-file wait wakes as soon as the service
// moves its runtime.json into place, instead of only at its next 100 ms step. Without inotify it
// just sleeps the step.
class RuntimeFileWatch {
 public:
  explicit RuntimeFileWatch(const fs::path& app_data);
  ~RuntimeFileWatch();
  RuntimeFileWatch(const RuntimeFileWatch&) = delete;
  RuntimeFileWatch& operator=(const RuntimeFileWatch&) = delete;

  enum class Woke { File, Step };
  // Sleeps one step (never past the deadline); ends early, with Woke::File, when runtime.json is
  // written or moved into the folder.
  Woke sleep_step(std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds step = std::chrono::milliseconds(100));

 private:
  int fd_ = -1;
};

// Waits for a runtime.json written by `process` (a file from any other pid is ignored). Fails at once
// on another schema_version or when the process ends, and once `budget` has passed ("… after 5000ms").
Result<RuntimeInfo> wait_for_runtime_file(const fs::path& app_data, DaemonProcess& process,
                                          std::chrono::milliseconds budget = runtime_file_budget);

// GET /health until a 2xx. Fails at once on 401/403 ("another program is answering on port …"), on
// 503 (the service could not finish starting) and when the process ends; after the last attempt with
// "Daemon failed to start within 10s".
Status wait_for_ready(std::uint16_t port, const std::string& token, DaemonProcess& process,
                      const HealthWait& wait = {});

// The "daemon_source_hash" member of /health (5 s), or none.
std::optional<std::string> fetch_reported_source_hash(std::uint16_t port, const std::string& token);
// SHA-256 over every *.py under folder/src (name relative to folder, then bytes), lowercase hex.
Result<std::string> daemon_source_hash(const fs::path& folder);

struct SourceDrift {
  enum class Kind { NoRepo, NotReported, HashFailed, Matches, Differs } kind = Kind::NoRepo;
  std::string reported;  // Matches, Differs; NoRepo when one was reported
  std::string on_disk;   // Differs
  std::string message;   // HashFailed
};
SourceDrift classify_source_drift(const std::optional<std::string>& reported, const std::optional<fs::path>& folder);
// Writes the log lines of a drift outcome.
void log_source_drift(const SourceDrift& drift, const DaemonLayout& layout);

// ---- the whole start ----

// Why the service did not come up; the shell shows the alert of the reason.
struct StartupFailure {
  enum class Reason { SpawnFailed, Exited, NotReady } reason = Reason::NotReady;
  std::optional<int> exit_code;  // Exited: the code, or none when it ended on a signal
};

// The alert's main text of the reason (a founder sentence).
std::string startup_failure_message(const StartupFailure& failure);
// The alert's details, with "\n\nLog file: {}" appended when a log path is known.
std::string startup_failure_details(const StartupFailure& failure, const std::optional<fs::path>& log_file);
// `details` with the log-file line appended when `log_file` is given.
std::string details_blob(std::string_view details, const std::optional<fs::path>& log_file);

struct StartOptions {
  std::chrono::milliseconds runtime_file_wait = runtime_file_budget;
  HealthWait health;
  std::optional<fs::path> repo_root;  // compared by the source-drift report
  // Runs on the calling thread once the service is spawned, while another thread waits for it to be
  // ready: work that overlaps the service's start (it must write no log line). `waited` turns true
  // when that wait has ended, just before `on_waited` is called from the waiting thread.
  std::function<void(const std::atomic<bool>& waited)> while_starting;
  std::function<void()> on_waited;
};

struct DaemonStart {
  std::shared_ptr<DaemonProcess> process;  // set on success
  RuntimeInfo runtime;                     // on success
  std::optional<StartupFailure> failure;   // set on failure; the service has been stopped
  bool ok() const { return !failure.has_value(); }
};

// reap_stale_daemon, clear_runtime_file, spawn_daemon, arm_orphan_guard, wait_for_runtime_file,
// set_port, wait_for_ready and the source-drift report, with every start-up log line. On a failure
// after the spawn the service is stopped ("Stopping it so it cannot be left running.") and the reason
// comes from how kill_daemon found it. The caller shows the alert and ends with status 1.
DaemonStart start_daemon(const DaemonLayout& layout, const fs::path& app_data, const std::string& token,
                         const StartOptions& options = {});

// The exit handler's work: logs "App exiting — killing daemon", locks state.daemon_mu and stops the
// service when there is one.
void stop_daemon_on_exit(DaemonState& state);

}  // namespace murn
