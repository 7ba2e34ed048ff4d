/*
 * Finds, starts, watches and stops the Python background service on Linux. The launch site and
 * layout pick the interpreter and service folder. A token is generated, and any service recorded
 * in runtime.json by an earlier launch is checked against /proc and stopped only if it is provably
 * ours and orphaned. The child is forked with a scrubbed environment. start_daemon then waits for
 * the child to write runtime.json and answer /health, and compares its reported source hash with
 * the tree on disk. A process-wide pid and a terminate/fatal-signal guard make sure a crashing
 * shell takes the service down with it.
 */
#include "murn/daemon_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <sodium.h>

#include "daemon_http.h"
#include "murn/daemon.h"
#include "murn/diag.h"
#include "murn/files.h"
#include "murn/json.h"
#include "murn/logging.h"
#include "murn/sentences.h"

// The process environment, copied and filtered by spawn_daemon to build the child's envp.
extern char** environ;

#ifndef MURN_REPO_ROOT
// With no build-time root, compiled_repo_root yields an empty path, which launch_site_for treats
// as no known repo root.
#define MURN_REPO_ROOT ""
#endif

namespace murn {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using daemon_http::curl_once;
using daemon_http::perform;

namespace {

// All launch messages go to the diagnostic log under the shell tag.
void log_line(const std::string& line) { diag(tag::shell, line); }

// Follows symlinks, so a symlink to a regular file counts; any stat failure, such as a missing
// file, gives false.
bool is_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Renders a waitpid status for the log. For example, a child killed by signal 15 gives "signal: 15
// (SIGTERM)", because sigabbrev_np returns the name without its "SIG" prefix. A child that exited
// normally with 2 gives "exit status: 2".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "wait status: " + std::to_string(status);
}

}  // namespace

// ---- where the service comes from ----

fs::path compiled_repo_root() { return fs::path(MURN_REPO_ROOT); }

// Walks up from the executable to the nearest ancestor folder literally named "build" and returns
// that folder's parent. For example, /src/murn/build/bin/murn_shell yields /src/murn. The walk
// stops at the filesystem root, where parent_path() returns the path itself, or when a relative
// path runs out.
std::optional<fs::path> dev_repo_root(const fs::path& exe) {
  for (fs::path p = exe; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "build") {
      // A "build" folder sitting at the root has no real parent, so there is no repo root to
      // report.
      if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
      return p.parent_path();
    }
    if (p.parent_path() == p) break;
  }
  return std::nullopt;
}

// A marker file beside the executable makes this a dev build, whose resources sit next to the
// binary. Otherwise resources are looked for at ../Resources relative to the executable's folder.
// A dev build takes its repo root only from a non-empty repo_root argument. A packaged build
// instead guesses it from a "build" ancestor of the executable.
Result<LaunchSite> launch_site_for(const fs::path& exe, const fs::path& repo_root) {
  LaunchSite site;
  site.exe = exe;
  site.exe_dir = exe.parent_path();
  if (site.exe_dir.empty()) return fail("executable has no parent directory");
  site.dev_build = fs::exists(site.exe_dir / ".murn-dev-build");
  if (site.dev_build) {
    site.resources = site.exe_dir;
    if (!repo_root.empty()) site.repo_root = repo_root;
  } else {
    site.resources = site.exe_dir / ".." / "Resources";
    site.repo_root = dev_repo_root(exe);
  }
  return site;
}

// On Linux /proc/self/exe is a symlink to the running binary, so reading it gives an absolute
// executable path.
Result<LaunchSite> locate_launch_site() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fail("cannot determine current executable path");
  return launch_site_for(exe);
}

// Packaged tree: an interpreter under python/bin, the service sources under daemon, and extra
// packages under site-packages, which spawn_daemon exports as PYTHONPATH.
DaemonLayout packaged_layout(const fs::path& resources) {
  return DaemonLayout{resources / "python" / "bin" / "python3", resources / "daemon", resources / "site-packages",
                      resources / "daemon" / "models.toml", "bundled payload"};
}

// The dev layout runs the service straight from the repo's murn-daemon folder with its own
// virtualenv interpreter. It has no site-packages, so no PYTHONPATH is set.
DaemonLayout dev_layout(const fs::path& repo_root) {
  auto dir = repo_root / "murn-daemon";
  return DaemonLayout{dir / ".venv" / "bin" / "python3", dir, std::nullopt, dir / "models.toml",
                      "dev venv (no bundled payload)"};
}

// The bundled interpreter always wins, even in a dev build. Only a dev build may fall back to the
// repo's venv. A packaged build with no bundled interpreter fails rather than use a system Python.
// Both layouts take the pycache seed from the resources folder.
Result<DaemonLayout> choose_layout(const LaunchSite& site) {
  auto packaged = packaged_layout(site.resources);
  packaged.pycache_seed = site.resources / pycache_seed_name;
  if (is_file(packaged.python)) return packaged;
  if (!site.dev_build) {
    return fail("No bundled Python payload at " + murn::quoted(packaged.python) +
                ". A packaged MURN must ship its own interpreter. Refusing to fall back to whatever Python is on "
                "this machine. The build is incomplete: run murn-shell/scripts/prepare_daemon_payload before "
                "cmake --install");
  }
  if (!site.repo_root) return fail("dev build: cannot locate the repo root from current_exe()");
  auto dev = dev_layout(*site.repo_root);
  if (!is_file(dev.python)) {
    return fail("Dev build with no bundled payload and no venv at " + murn::quoted(dev.python) +
                ". Either create the venv or run murn-shell/scripts/prepare_daemon_payload.");
  }
  dev.pycache_seed = site.resources / pycache_seed_name;
  log_line(
      "NOTE: no bundled payload found — using the dev venv. This is the DEV path; a packaged build would refuse to "
      "start. Run murn-shell/scripts/prepare_daemon_payload to exercise the bundled layout.");
  return dev;
}

// Resolves the OS application-data folder and creates it private.
Result<fs::path> create_app_data_dir() {
  auto path = app_data_path();
  if (!path) return fail("No OS application-data directory: cannot determine where to store MURN data");
  if (auto made = ensure_private_dir(*path); !made) {
    // ensure_private_dir names the folder it stopped at; the system error follows the last ": ".
    const auto& text = made.error();
    // For example, an error of "cannot create /x/murn: Permission denied" is cut after its last ":
    // ", so only "Permission denied" follows the full target path.
    auto cut = text.rfind(": ");
    return fail("Failed to create " + murn::quoted(*path) + ": " + (cut == std::string::npos ? text : text.substr(cut + 2)));
  }
  return path;
}

// ---- token ----

Result<std::string> generate_token() {
  // sodium_init must succeed before randombytes_buf can be used. A negative return means libsodium
  // could not initialise.
  if (::sodium_init() < 0) return fail("OS random number generator failed");
  unsigned char bytes[32];
  ::randombytes_buf(bytes, sizeof bytes);
  // Each byte becomes two hex digits, plus room for the terminating NUL that sodium_bin2hex
  // writes. The 32 bytes give a 64-character token.
  char hex[sizeof bytes * 2 + 1];
  ::sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  ::sodium_memzero(bytes, sizeof bytes);
  // Only the 64 hex characters are kept. Both the raw bytes and the hex buffer are wiped, so the
  // stack keeps no copy beyond the returned string.
  std::string token(hex, sizeof bytes * 2);
  ::sodium_memzero(hex, sizeof hex);
  return token;
}

// Logs only the token's length, never its value.
Result<std::string> new_daemon_token() {
  auto token = generate_token();
  if (token) log_line("Daemon token generated (" + std::to_string(token->size()) + " chars)");
  return token;
}

// ---- runtime.json ----

namespace {
// Shared by runtime_file and by the inotify filter in RuntimeFileWatch::sleep_step, which matches
// event names against it.
constexpr std::string_view runtime_file_name = "runtime.json";
}

fs::path runtime_file(const fs::path& app_data) { return app_data / runtime_file_name; }

namespace {

// Narrows a JSON integer to T, failing on a non-integer or an out-of-range value. For example, a
// port of 70000 is a valid unsigned integer but exceeds 65535, so it fails with "invalid value". A
// pid of -5 is signed and fits int32, so it passes.
template <class T>
Result<T> whole_number(const json& v, std::string_view key, std::string_view expected) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) {
    return fail("invalid type for `" + std::string(key) + "`: " + json_type_name(v) + ", expected " +
                std::string(expected));
  }
  // The JSON library keeps non-negative literals as unsigned and negative ones as signed. Each
  // kind is read at 64-bit width before the range test, so the comparison itself cannot overflow.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
  } else {
    auto n = v.get<std::int64_t>();
    if (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        n <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return static_cast<T>(n);
    }
  }
  return fail("invalid value for `" + std::string(key) + "`: " + v.dump() + ", expected " + std::string(expected));
}

// Accepts the record either as an object with the four named keys or as a four-element array in
// the same order: schema_version, port, pid, started_at. Extra object keys are ignored. Each field
// is checked in turn, and the first error is returned.
Result<RuntimeInfo> runtime_from(const json& doc) {
  static const char* keys[] = {"schema_version", "port", "pid", "started_at"};
  const json* values[4] = {};
  // An object must contain every key. A missing one fails before any value is typed.
  if (doc.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = doc.find(keys[i]);
      if (it == doc.end()) return fail(std::string("missing field `") + keys[i] + "`");
      values[i] = &*it;
    }
  } else if (doc.is_array()) {
    if (doc.size() != 4) return fail("invalid length " + std::to_string(doc.size()) + ", expected 4 values");
    for (int i = 0; i < 4; ++i) values[i] = &doc[static_cast<std::size_t>(i)];
  } else {
    return fail("invalid type: " + json_type_name(doc) + ", expected an object");
  }
  RuntimeInfo info;
  auto version = whole_number<std::uint32_t>(*values[0], keys[0], "u32");
  if (!version) return fail(version.error());
  auto port = whole_number<std::uint16_t>(*values[1], keys[1], "u16");
  if (!port) return fail(port.error());
  auto pid = whole_number<std::int32_t>(*values[2], keys[2], "i32");
  if (!pid) return fail(pid.error());
  if (!values[3]->is_string()) {
    return fail("invalid type for `started_at`: " + json_type_name(*values[3]) + ", expected a string");
  }
  info.schema_version = *version;
  info.port = *port;
  info.pid = *pid;
  info.started_at = values[3]->get<std::string>();
  return info;
}

}  // namespace

// The whole text must parse strictly before any field is examined.
Result<RuntimeInfo> parse_runtime_info(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return fail(doc.error());
  return runtime_from(*doc);
}

// A missing file is the normal case and is not logged. Other unlink failures are logged but do not
// stop the launch.
void clear_runtime_file(const fs::path& app_data) {
  auto path = runtime_file(app_data);
  if (::unlink(path.c_str()) == 0) {
    log_line("Cleared stale " + path.string());
  } else if (errno != ENOENT) {
    log_line("Could not clear " + path.string() + ": " + os_error_text(errno));
  }
}

// ---- the copy left by an earlier launch ----

namespace {

// Reads the whole file as raw bytes. It returns nullopt only if the file cannot be opened, such as
// a /proc entry whose process has gone.
std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The few fields of /proc/<pid>/stat this code needs. starttime is in clock ticks since boot.
struct StatLine {
  std::string comm;
  char state = '?';
  std::int32_t ppid = 0;
  unsigned long long starttime = 0;
};

// Parses /proc/<pid>/stat by anchoring on the first '(' and the last ')', so a command name
// containing ") " cannot shift the later fields.
std::optional<StatLine> read_stat(pid_t pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name sits in parentheses and may itself hold spaces and parentheses.
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Fields after the name start at the third: state, ppid, …, starttime is the 22nd.
  if (fields.size() < 20) return std::nullopt;
  line.state = fields[0].empty() ? '?' : fields[0][0];
  try {
    line.ppid = static_cast<std::int32_t>(std::stol(fields[1]));
    line.starttime = std::stoull(fields[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return line;
}

// Reads the btime line of /proc/stat, which gives boot time in seconds since the Unix epoch.
// Process start ticks are added to it in read_process_facts.
std::optional<std::int64_t> boot_time() {
  auto text = slurp("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stoll(line.substr(6));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Zombie ('Z') and dead ('X' or 'x') processes still have /proc entries but are not treated as
// running.
bool running(const StatLine& line) { return line.state != 'Z' && line.state != 'X' && line.state != 'x'; }

// Converts a proleptic Gregorian date to days since 1970-01-01, using 400-year eras with the year
// starting in March. For example, 1970-03-01 gives y=1970, era=4, yoe=370, doy=0, and doe=135139.
// Then 4*146097 + 135139 - 719468 = 59, which matches 31 + 28 days.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Gathers what classify_recorded_daemon needs about a live pid: argv, cwd, start time and parent.
// It returns nullopt for non-positive pids, for zombies and dead processes, and whenever /proc or
// the clock tick rate cannot be read. reap_stale_daemon relies on that nullopt to mean the process
// has gone.
std::optional<ProcessFacts> read_process_facts(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_stat(pid);
  if (!stat || !running(*stat)) return std::nullopt;
  auto cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  auto btime = boot_time();
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (!cmdline || !btime || ticks <= 0) return std::nullopt;
  ProcessFacts facts;
  std::string word;
  // /proc/<pid>/cmdline separates arguments with NUL bytes and ends with one. The trailing NUL
  // therefore completes the last word and leaves nothing extra.
  for (char c : *cmdline) {
    if (c == '\0') {
      facts.argv.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) facts.argv.push_back(std::move(word));
  std::error_code ec;
  auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  // An unreadable cwd is left unset, which the classifier treats as "not ours".
  if (!ec) facts.cwd = cwd;
  // Start time in whole seconds since the epoch. For example, btime 1000000 with starttime 250000
  // at 100 ticks a second gives 1002500.
  facts.started = *btime + static_cast<std::int64_t>(stat->starttime / static_cast<unsigned long long>(ticks));
  facts.ppid = stat->ppid;
  // Pid 1 and unknown parents are skipped. The parent counts as the shell only if it is running
  // and its command name is exactly "murn_shell".
  if (facts.ppid > 1) {
    auto parent = read_stat(facts.ppid);
    facts.parent_is_shell = parent && running(*parent) && parent->comm == "murn_shell";
  }
  return facts;
}

// Parses an RFC 3339 timestamp to seconds since the epoch, with no allowance for leap seconds.
// Fractional seconds are checked but dropped, and a seconds field of 60 is accepted. For example,
// "1970-01-01T00:00:10+01:00" gives 0 days + 10 s - 3600 s = -3590.
std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The fixed part "YYYY-MM-DDTHH:MM:SS" plus at least one zone character needs 20 characters. The
  // date-time separator may be 'T', 't' or a space.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  // A zone designator is mandatory, so a local time with no 'Z' or offset is rejected.
  if (i >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    // The offset must be exactly ±HH:MM. digits() bounds-checks its own reads, and the ':'
    // position is checked separately.
    if (!oh || !om || i + 3 >= t.size() || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  std::int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  return days * 86400 + *h * 3600 + *mi * 60 + *s - offset;
}

// Decides whether the recorded pid is a service of ours, checking in this order: the process
// exists, argv[0] is our interpreter, the remaining arguments are exactly the module invocation,
// cwd is our service folder, and the start time matches the record. Every doubt ends in NotOurs,
// which reap_stale_daemon never kills.
RecordedDaemonVerdict classify_recorded_daemon(const RuntimeInfo& info, const std::optional<ProcessFacts>& facts,
                                               const DaemonLayout& layout) {
  using Kind = RecordedDaemonVerdict::Kind;
  const std::string pid = std::to_string(info.pid);
  if (!facts) return {Kind::Gone, "", info.pid};
  std::error_code ec;
  const std::string ours = layout.python.string();
  // argv[0] is compared with both the layout path and its canonical form, so a venv interpreter
  // reached through a symlink still matches.
  auto canon = fs::canonical(layout.python, ec);
  const std::string ours_canon = ec ? ours : canon.string();
  const auto& argv = facts->argv;
  if (argv.empty() || (argv[0] != ours && argv[0] != ours_canon)) {
    std::string first = argv.empty() ? std::string() : argv[0];
    return {Kind::NotOurs, "pid " + pid + " is running something else (" + first + "), not " + ours, info.pid};
  }
  // "-s" is how earlier versions started it.
  static const std::vector<std::string> module_args = {"-S", "-m", "src.main"};
  static const std::vector<std::string> earlier_args = {"-s", "-m", "src.main"};
  // The four-iterator std::equal also requires equal length, so any extra argument makes the
  // process not ours.
  if (!std::equal(argv.begin() + 1, argv.end(), module_args.begin(), module_args.end()) &&
      !std::equal(argv.begin() + 1, argv.end(), earlier_args.begin(), earlier_args.end())) {
    return {Kind::NotOurs, "pid " + pid + " runs our interpreter but not our daemon module", info.pid};
  }
  // Paths that differ as text may still be the same folder. Both are resolved, and if either
  // cannot be resolved the folders count as different.
  auto same_folder = [&](const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code e1, e2;
    auto ca = fs::canonical(a, e1), cb = fs::canonical(b, e2);
    return !e1 && !e2 && ca == cb;
  };
  if (!facts->cwd || !same_folder(*facts->cwd, layout.daemon_dir)) {
    std::string where = facts->cwd ? facts->cwd->string() : std::string("an unreadable folder");
    return {Kind::NotOurs,
            "pid " + pid + " runs our daemon module from " + where + ", not " + layout.daemon_dir.string(), info.pid};
  }
  auto recorded = parse_rfc3339(info.started_at);
  if (!recorded) {
    return {Kind::NotOurs,
            "cannot read started_at " + murn::quoted(info.started_at) +
                " (not an RFC 3339 date and time): refusing to kill pid " + pid + " on a guess",
            info.pid};
  }
  std::int64_t apart = facts->started - *recorded;
  if (apart < 0) apart = -apart;
  // /proc start times are whole seconds while the record may be slightly off. A gap over 30
  // seconds is taken as a different process that received the same pid.
  if (apart > 30) {
    return {Kind::NotOurs,
            "pid " + pid + " started " + std::to_string(apart) + "s from the recorded time, most likely a reused pid",
            info.pid};
  }
  // Reparented to init, or with a parent that is not a running shell: nothing owns it any more, so
  // it may be stopped.
  if (facts->ppid == 1 || !facts->parent_is_shell) return {Kind::Orphaned, "", info.pid};
  return {Kind::OwnerAlive,
          "pid " + pid + " is ours but its owner (pid " + std::to_string(facts->ppid) + ") is still running", info.pid};
}

// Reads the previous launch's runtime.json and stops the recorded service only when it is
// classified Orphaned. Any read or parse failure leaves every process alone. The file is capped at
// 1 MiB.
RecordedDaemonVerdict reap_stale_daemon(const fs::path& app_data, const DaemonLayout& layout) {
  using Kind = RecordedDaemonVerdict::Kind;
  auto path = runtime_file(app_data);
  auto text = read_file(path, 1 << 20);
  if (!text) {
    // A failed read of a file that does not exist is the ordinary first-launch case. Any other
    // failure is reported as Unreadable.
    if (!fs::exists(path)) {
      log_line("No previous daemon recorded — starting fresh.");
      return {Kind::NoRecord, "", 0};
    }
    std::string message = "could not read " + path.string() + ": " + text.error();
    log_line(message + " — leaving any existing process alone.");
    return {Kind::Unreadable, message, 0};
  }
  auto info = parse_runtime_info(*text);
  if (!info) {
    std::string message = path.string() + " is not readable (" + info.error() + ")";
    log_line(message + " — leaving any existing process alone.");
    return {Kind::Unreadable, message, 0};
  }
  auto verdict = classify_recorded_daemon(*info, read_process_facts(info->pid), layout);
  const std::string pid = std::to_string(info->pid);
  switch (verdict.kind) {
    case Kind::Gone: log_line("Recorded daemon (pid " + pid + ") is already gone — clearing the record."); break;
    case Kind::NotOurs:
    case Kind::OwnerAlive:
      log_line("NOT killing pid " + pid + ": " + verdict.message);
      log_line("Starting our own daemon on a different port instead.");
      break;
    case Kind::Orphaned: {
      log_line("Recorded daemon (pid " + pid + ") is ours and orphaned — stopping it.");
      ::kill(info->pid, SIGTERM);
      // Polls up to 20 times at 100 ms, about two seconds, for the process to vanish or become a
      // zombie before escalating to SIGKILL.
      for (int look = 0; look < 20; ++look) {
        if (!read_process_facts(info->pid)) {
          log_line("Orphaned daemon " + pid + " stopped.");
          return verdict;
        }
        std::this_thread::sleep_for(100ms);
      }
      log_line("Orphaned daemon " + pid + " ignored SIGTERM — sending SIGKILL.");
      ::kill(info->pid, SIGKILL);
      break;
    }
    default: break;
  }
  return verdict;
}

// ---- the service process ----

DaemonProcess::~DaemonProcess() {
  // Closing the write end of the child's stdin pipe gives the child end-of-file on its standard
  // input.
  if (stdin_fd >= 0) ::close(stdin_fd);
}

// Non-blocking reap. The status is cached because a second waitpid on an already-reaped child
// would fail, so every later call returns the first result. An empty optional means the child is
// still running.
Result<std::optional<int>> DaemonProcess::try_wait() {
  if (wait_status) return wait_status;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  if (r == 0) return std::optional<int>{};
  wait_status = status;
  return wait_status;
}

// Copies a prebuilt bytecode cache into place on first use only. It does nothing if the cache
// already exists, if it cannot be checked, or if the seed is not a folder. The copy is built in a
// pid-suffixed sibling folder and renamed in one step, so the cache never appears half-filled. On
// any failure the partial copy is removed.
bool seed_pycache(const fs::path& seed, const fs::path& cache) {
  std::error_code ec;
  if (fs::exists(cache, ec) || ec || !fs::is_directory(seed, ec)) return false;
  fs::path fresh = cache;
  fresh += ".seeding-" + std::to_string(::getpid());
  fs::remove_all(fresh, ec);
  if (!ensure_private_dir(fresh)) return false;
  bool copied = true;
  for (auto it = fs::recursive_directory_iterator(seed, ec); copied && !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto target = fresh / fs::relative(it->path(), seed, ec);
    if (ec) break;
    if (it->is_directory(ec)) {
      // Folders are created 0700 and files set to 0600, keeping the cache private like the
      // app-data folder. An existing folder is not an error.
      copied = ::mkdir(target.c_str(), 0700) == 0 || errno == EEXIST;
    } else if (it->is_regular_file(ec)) {
      copied = fs::copy_file(it->path(), target, ec) && ::chmod(target.c_str(), 0600) == 0;
    }
  }
  if (ec || !copied) {
    fs::remove_all(fresh, ec);
    return false;
  }
  // Another launch may have made the cache meanwhile; then its copy stays and this one goes.
  if (::rename(fresh.c_str(), cache.c_str()) != 0) {
    fs::remove_all(fresh, ec);
    return false;
  }
  return true;
}

// Forks and execs the interpreter on the service module, with stdin on a pipe whose write end the
// returned DaemonProcess keeps. A second close-on-exec pipe carries the child's errno if anything
// fails before or at execve. End-of-file on that pipe means exec succeeded.
Result<std::shared_ptr<DaemonProcess>> spawn_daemon(const DaemonLayout& layout, const fs::path& app_data,
                                                    const std::string& token) {
  log_line("Daemon layout: " + layout.label + " — " + layout.python.string());
  auto pycache = app_data / "pycache";
  if (layout.pycache_seed) (void)seed_pycache(*layout.pycache_seed, pycache);
  (void)ensure_private_dir(pycache);

  // Names the child must not inherit from the shell's environment, either because they are set
  // freshly below or because they could redirect the interpreter. std::less<> allows lookup by
  // string_view without building a string.
  static const std::set<std::string, std::less<>> replaced = {
      "MURN_DAEMON_TOKEN", "MURN_PARENT_WATCHDOG", "MURN_APP_DATA_DIR", "MURN_MODELS_TOML",
      "PYTHONPYCACHEPREFIX", "PYTHONPATH", "PYTHONHOME", "PYTHONEXECUTABLE", "PYTHONUSERBASE",
      "PYTHONSTARTUP", "PYTHONNOUSERSITE", "PYTHONDONTWRITEBYTECODE"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry with no '=' gives npos here, so the whole entry is tested as a name.
    if (replaced.count(entry.substr(0, eq))) continue;
    env.emplace_back(entry);
  }
  env.push_back("MURN_DAEMON_TOKEN=" + token);
  env.push_back("MURN_PARENT_WATCHDOG=1");
  env.push_back("MURN_APP_DATA_DIR=" + app_data.string());
  env.push_back("MURN_MODELS_TOML=" + layout.models_toml.string());
  env.push_back("PYTHONPYCACHEPREFIX=" + pycache.string());
  if (layout.site_packages) env.push_back("PYTHONPATH=" + layout.site_packages->string());

  // Everything the child touches is made before fork: after it only async-signal-safe calls run.
  const std::string python = layout.python.string();
  const std::string dir = layout.daemon_dir.string();
  // -S: the service needs nothing but the standard library, so the site module and the .pth files
  // of the system's packages are not run at every start (a packaged tree adds its site-packages
  // through PYTHONPATH).
  std::vector<std::string> args = {python, "-S", "-m", "src.main"};
  // The char pointers point into args and env, which must outlive the fork and exec below.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2], err_pipe[2];
  // Both pipes are close-on-exec, so a successful execve closes the child's copies. That close is
  // how the parent learns the exec worked.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return fail(os_error_text(err));
  }
  // Recorded before fork so the child can detect that the shell died before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {in_pipe[0], in_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return fail(os_error_text(err));
  }
  if (pid == 0) {
    // Sends errno to the parent and exits without running any atexit handlers or destructors from
    // the shell's image.
    auto die = [&](int err) {
      ssize_t ignored = ::write(err_pipe[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    // The death signal is tied to the forking thread, which is the main thread that lives as long
    // as the shell does.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die(errno);
    // If the shell already died, the child was reparented before prctl ran and would never receive
    // the death signal, so it quits at once.
    if (::getppid() != parent) ::_exit(1);
    // The child inherits the forking thread's signal mask, so the mask is cleared here or the
    // service could start with signals blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 gives the new stdin no close-on-exec flag, so it survives execve while the original
    // pipe descriptors close.
    if (::dup2(in_pipe[0], STDIN_FILENO) < 0) die(errno);
    if (::chdir(dir.c_str()) != 0) die(errno);
#ifdef SYS_close_range
    // Descriptors the shell opened without close-on-exec stay out of the service.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execve(python.c_str(), argv.data(), envp.data());
    // Reached only if execve failed.
    die(errno);
  }
  ::close(in_pipe[0]);
  ::close(err_pipe[1]);
  // Blocks until the child either execs, which closes the pipe and gives n == 0, or reports an
  // errno.
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  // A full errno arrived: exec failed. The child has exited with 127, so it is reaped here and
  // never left as a zombie.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    ::close(in_pipe[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_err));
  }
  return std::make_shared<DaemonProcess>(pid, in_pipe[1]);
}

// ---- orphan guard ----

std::atomic<std::int32_t> DAEMON_PID{0};

namespace {

// The terminate handler and per-signal actions that were in place before the guard, chained to so
// earlier behaviour still runs.
std::terminate_handler previous_terminate = nullptr;
struct sigaction previous_actions[NSIG];
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Async-signal-safe: only the atomic exchange, write and kill.
void stop_daemon_before_dying() {
  // exchange(0) ensures the service is signalled at most once, even if terminate and a fatal
  // signal both fire.
  std::int32_t pid = DAEMON_PID.exchange(0);
  if (pid <= 0) return;
  // The message is built by hand with memcpy and digit arithmetic, because formatting functions
  // are not async-signal-safe.
  char buf[96];
  const char head[] = "[MURN Shell] Panicking — stopping daemon ";
  const char tail[] = " first.\n";
  std::size_t len = 0;
  std::memcpy(buf, head, sizeof head - 1);
  len += sizeof head - 1;
  char digits[12];
  int nd = 0;
  // Digits come out least significant first and are copied back in reverse. For example, pid 4021
  // collects "1204" and writes "4021".
  for (std::int32_t v = pid; v > 0 && nd < 11; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  while (nd > 0) buf[len++] = digits[--nd];
  std::memcpy(buf + len, tail, sizeof tail - 1);
  len += sizeof tail - 1;
  ssize_t ignored = ::write(STDERR_FILENO, buf, len);
  (void)ignored;
  ::kill(pid, SIGTERM);
}

void on_terminate() {
  stop_daemon_before_dying();
  if (previous_terminate) previous_terminate();
  // abort runs only if the previous handler returned, or if there was none.
  std::abort();
}

// Restores the previous action and re-raises. With SA_NODEFER the signal is not blocked inside
// this handler, so the raise takes effect at once with the original disposition.
void on_fatal_signal(int sig) {
  stop_daemon_before_dying();
  ::sigaction(sig, &previous_actions[sig], nullptr);
  ::raise(sig);
}

}  // namespace

// Updates the guarded pid on every call but installs the handlers only once per process.
void arm_orphan_guard(pid_t pid) {
  DAEMON_PID.store(pid);
  static std::once_flag installed;
  std::call_once(installed, [] {
    // An escaping exception ends in std::terminate, and a crash in a fatal signal; either stops the
    // service first. C++ mutexes do not poison, so no poisoned-lock branch exists anywhere.
    previous_terminate = std::set_terminate(on_terminate);
    for (int sig : fatal_signals) {
      struct sigaction action{};
      action.sa_handler = on_fatal_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_NODEFER;
      ::sigaction(sig, &action, &previous_actions[sig]);
    }
  });
}

// Returns at once with the exit result if the child already ended. Otherwise it sends SIGTERM and
// polls try_wait 20 times, the first poll without sleeping and the rest 100 ms apart. It then
// sends SIGKILL and reports Stopped without reaping.
DaemonEnd kill_daemon(DaemonProcess& process) {
  auto ended = process.try_wait();
  if (!ended) {
    log_line("Could not check whether the daemon had already exited: " + ended.error());
  } else if (*ended) {
    int status = **ended;
    log_line("Daemon exited with: " + exit_status_text(status));
    if (WIFEXITED(status)) return {DaemonEnd::Kind::ExitedWithCode, WEXITSTATUS(status)};
    return {DaemonEnd::Kind::ExitedOnSignal, 0};
  }
  ::kill(process.pid, SIGTERM);
  for (int look = 0; look < 20; ++look) {
    if (look > 0) std::this_thread::sleep_for(100ms);
    auto now = process.try_wait();
    if (!now) {
      log_line("Error waiting for daemon exit: " + now.error());
      return {DaemonEnd::Kind::WaitFailed, 0};
    }
    if (*now) {
      log_line("Daemon exited with: " + exit_status_text(**now));
      return {DaemonEnd::Kind::Stopped, 0};
    }
  }
  std::this_thread::sleep_for(100ms);
  log_line("Daemon did not exit gracefully — sending SIGKILL");
  ::kill(process.pid, SIGKILL);
  return {DaemonEnd::Kind::Stopped, 0};
}

// ---- readiness ----

namespace {

// Text of the child's exit if it has ended. A wait error is treated as still running.
std::optional<std::string> process_ended(DaemonProcess& process) {
  auto ended = process.try_wait();
  if (ended && *ended) return exit_status_text(**ended);
  return std::nullopt;
}

}  // namespace

// Watches the app-data folder for files closed after writing or renamed into it, which covers both
// direct and rename-based writes of runtime.json. Without inotify, fd_ stays -1 and sleep_step
// falls back to plain sleeping.
RuntimeFileWatch::RuntimeFileWatch(const fs::path& app_data) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && ::inotify_add_watch(fd_, app_data.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RuntimeFileWatch::~RuntimeFileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// Sleeps until the step or the deadline, whichever comes first, returning early with File when
// runtime.json changed. Events for other names only drain the queue and the wait continues.
RuntimeFileWatch::Woke RuntimeFileWatch::sleep_step(Clock::time_point deadline, std::chrono::milliseconds step) {
  auto until = std::min(Clock::now() + step, deadline);
  if (fd_ < 0) {
    std::this_thread::sleep_until(until);
    return Woke::Step;
  }
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    // Rounded up so a sub-millisecond remainder still waits rather than spinning with a zero
    // timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Woke::Step;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A non-EINTR poll error sleeps out the remaining time, so the caller's loop cannot spin.
      if (r < 0) std::this_thread::sleep_until(until);
      return Woke::Step;
    }
    bool ours = false;
    // The descriptor is non-blocking, so reading repeats until the queue is empty. Each event
    // record is the fixed header followed by len bytes of name.
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len && std::string_view(event->name) == runtime_file_name) ours = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (ours) return Woke::File;
  }
}

// Polls runtime.json until the child writes a record carrying its own pid, the child exits, or the
// budget runs out. The pid and schema_version are looked up leniently first, so a stale or foreign
// file is ignored and a version mismatch gets its own message. Only then does runtime_from
// validate all fields.
Result<RuntimeInfo> wait_for_runtime_file(const fs::path& app_data, DaemonProcess& process,
                                          std::chrono::milliseconds budget) {
  // Made before the first look, so a file written in between is either read or heard of.
  RuntimeFileWatch watch(app_data);
  auto path = runtime_file(app_data);
  const auto deadline = Clock::now() + budget;
  bool told_foreign = false;
  for (;;) {
    if (auto text = read_file(path, 1 << 20)) {
      if (auto doc = parse_strict(*text); doc && (doc->is_object() || doc->is_array())) {
        // Array records use the same order as runtime_from: schema_version at 0 and pid at 2.
        const json* pid = doc->is_object() ? (doc->contains("pid") ? &(*doc)["pid"] : nullptr)
                                           : (doc->size() > 2 ? &(*doc)[2] : nullptr);
        const json* version = doc->is_object() ? (doc->contains("schema_version") ? &(*doc)["schema_version"] : nullptr)
                                               : (doc->empty() ? nullptr : &(*doc)[0]);
        bool from_child = pid && pid->is_number_integer() && pid->get<std::int64_t>() == process.pid;
        // A record from another pid is logged once and then skipped silently on later passes.
        if (!from_child && pid && pid->is_number_integer()) {
          if (!told_foreign) {
            log_line("Ignoring " + path.string() + ": written by pid " + pid->dump() +
                     ", not by the service just started (pid " + std::to_string(process.pid) + ").");
            told_foreign = true;
          }
        } else if (from_child && version && version->is_number_integer() &&
                   version->get<std::int64_t>() != static_cast<std::int64_t>(runtime_schema_version)) {
          return fail(path.string() + " has schema_version " + version->dump() + ", but this build understands " +
                      std::to_string(runtime_schema_version) +
                      ". The app and its background service are out of step. Reinstalling MURN should fix it.");
        } else if (from_child) {
          // A record from the child that fails full validation is not an error here; the loop
          // keeps waiting for a rewrite.
          if (auto info = runtime_from(*doc)) return info;
        }
      }
    }
    // Checked after reading, so a child that wrote its record and then exited still has that
    // record accepted.
    if (auto end = process_ended(process)) {
      return fail("the background service ended before it reported its port (" + *end + ")");
    }
    if (Clock::now() >= deadline) {
      return fail("the background service never reported its port (no readable " + path.string() + " after " +
                  std::to_string(budget.count()) + "ms)");
    }
    watch.sleep_step(deadline);
  }
}

// Polls GET /health until a 2xx. Transport errors and other statuses are retried after the
// spacing. A 401 or 403 means something else holds the port, and a 503 means the service gave up;
// both fail at once, as does the child's exit. A failure to create a client also ends the wait.
Status wait_for_ready(std::uint16_t port, const std::string& token, DaemonProcess& process, const HealthWait& wait) {
  const int attempts = wait.attempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    DaemonRequest request;
    request.path = "/health";
    request.timeout = wait.per_request;
    auto raw = perform(port, token, request);
    if (!raw) return fail(raw.error());
    if (raw->code != CURLE_OK) {
      log_line("Daemon health check attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) +
               ": error sending request for url (" + raw->url + ")");
    } else if (raw->status >= 200 && raw->status <= 299) {
      return {};
    } else if (raw->status == 401 || raw->status == 403) {
      return fail("another program is answering on port " + std::to_string(port) + ": it responded HTTP " +
                  std::to_string(raw->status) + " to the background service's own credentials, so it is not ours");
    } else if (raw->status == 503) {
      // The service answers 503 once it knows it cannot start (a module of its own did not load).
      return fail("the background service answered its health check with HTTP " + status_text(raw->status) +
                  ": it could not finish starting");
    } else {
      log_line("Daemon health check attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) +
               ": HTTP " + status_text(raw->status));
    }
    if (auto end = process_ended(process)) {
      return fail("the background service ended before it answered its health check (" + *end + ")");
    }
    std::this_thread::sleep_for(wait.spacing);
  }
  return fail("Daemon failed to start within 10s");
}

// Any transport failure, non-JSON body or missing string field gives nullopt, which
// classify_source_drift reports as NotReported. The HTTP status is not checked.
std::optional<std::string> fetch_reported_source_hash(std::uint16_t port, const std::string& token) {
  DaemonRequest request;
  request.path = "/health";
  request.timeout = 5s;
  auto raw = perform(port, token, request);
  if (!raw || raw->code != CURLE_OK) return std::nullopt;
  auto doc = parse_strict(raw->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("daemon_source_hash");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

// The bytes as text, each maximal invalid part replaced by one U+FFFD, as the service's own
// decode("utf-8", "replace") does.
std::string replaced_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    // lo and hi bound the first continuation byte only. They narrow for E0, ED, F0 and F4 to
    // reject overlong forms, surrogates and values above U+10FFFF, and are reset to 80..BF after
    // it.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    std::size_t j = i + 1, got = 0;
    while (got < need && j < s.size()) {
      const auto d = static_cast<unsigned char>(s[j]);
      if (d < lo || d > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (need > 0 && got == need) out.append(s.substr(i, j - i));
    else out += "\xEF\xBF\xBD";
    // i jumps past every byte examined, so a truncated sequence becomes a single replacement
    // rather than one per byte.
    i = j;
  }
  return out;
}

}  // namespace

// Hashes every regular, non-symlink .py file under folder/src with SHA-256, sorted by its name
// relative to folder (for example "src/main.py"). Each name's bytes are fed in, then the file's
// bytes, with no separator. The result must equal the hash the service reports. A missing src
// folder yields the hash of empty input.
Result<std::string> daemon_source_hash(const fs::path& folder) {
  auto root = folder / "src";
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  if (fs::exists(root, ec)) {
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return fail(os_error_text(ec.value()));
    for (; it != end; it.increment(ec)) {
      if (ec) return fail(os_error_text(ec.value()));
      const auto& entry = *it;
      std::string name = entry.path().filename().string();
      auto dot = name.rfind('.');
      // Hidden names such as ".py" have their only dot at position 0 and are skipped.
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "py") continue;
      std::error_code e;
      if (entry.is_symlink(e) || !entry.is_regular_file(e)) continue;
      // The service's rule for the name: invalid UTF-8 replaced, every backslash turned into "/".
      std::string rel = replaced_utf8(entry.path().lexically_relative(folder).generic_string());
      std::replace(rel.begin(), rel.end(), '\\', '/');
      files.emplace_back(std::move(rel), entry.path());
    }
    if (ec) return fail(os_error_text(ec.value()));
  }
  // Ordered by the byte values of the names, so the order does not depend on directory iteration.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  for (const auto& [name, path] : files) {
    // Each file is capped at 1 GiB when read.
    auto bytes = read_file(path, std::size_t(1) << 30);
    if (!bytes) return fail(bytes.error());
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, sizeof digest * 2);
}

// Checks run in this order: no repo folder, no reported hash, hashing failure, then the comparison
// itself. The reported hash is carried through for logging even when there is no repo.
SourceDrift classify_source_drift(const std::optional<std::string>& reported, const std::optional<fs::path>& folder) {
  using Kind = SourceDrift::Kind;
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return {Kind::NoRepo, reported.value_or(""), "", ""};
  if (!reported) return {Kind::NotReported, "", "", ""};
  auto on_disk = daemon_source_hash(*folder);
  if (!on_disk) return {Kind::HashFailed, *reported, "", on_disk.error()};
  if (*on_disk == *reported) return {Kind::Matches, *reported, *on_disk, ""};
  return {Kind::Differs, *reported, *on_disk, ""};
}

// Only logs; none of the outcomes stops the launch.
void log_source_drift(const SourceDrift& drift, const DaemonLayout& layout) {
  using Kind = SourceDrift::Kind;
  const std::string rule = "================================================";
  switch (drift.kind) {
    case Kind::Matches: log_line("Daemon source matches murn-daemon/ on disk (" + drift.reported + ")."); break;
    case Kind::Differs:
      log_line(rule);
      log_line("⚠  THE RUNNING DAEMON IS NOT THE SOURCE ON DISK");
      log_line(rule);
      log_line("  running (reported by the daemon): " + drift.reported);
      log_line("  on disk  (murn-daemon/src)      : " + drift.on_disk);
      log_line("  daemon loaded from              : " + murn::quoted(layout.daemon_dir));
      log_line("  Your edits to murn-daemon/ are NOT running. That tree is");
      log_line("  only refreshed by murn-shell/scripts/prepare_daemon_payload.");
      log_line(rule);
      break;
    case Kind::NotReported:
      log_line(
          "⚠  The daemon reported NO source hash, so it predates this check — which means it is itself stale. "
          "Cannot compare it to murn-daemon/ on disk.");
      break;
    case Kind::NoRepo:
      if (!drift.reported.empty()) log_line("Daemon source hash: " + drift.reported + " (no repo to compare against).");
      break;
    case Kind::HashFailed: log_line("Could not hash murn-daemon/ to compare: " + drift.message); break;
  }
}

// ---- the whole start ----

std::string startup_failure_message(const StartupFailure& failure) {
  namespace s = sentences::shell;
  // Maps the failure reason to its user-facing sentence. NotReady falls out of the switch to share
  // the final return.
  switch (failure.reason) {
    case StartupFailure::Reason::SpawnFailed: return std::string(s::startup_spawn_failed);
    case StartupFailure::Reason::Exited: return std::string(s::startup_exited);
    case StartupFailure::Reason::NotReady: break;
  }
  return std::string(s::startup_not_ready);
}

// Appends the log file's path, when known, after a blank line.
std::string details_blob(std::string_view details, const std::optional<fs::path>& log_file) {
  std::string out(details);
  if (log_file) out += "\n\nLog file: " + log_file->string();
  return out;
}

std::string startup_failure_details(const StartupFailure& failure, const std::optional<fs::path>& log_file) {
  std::string details;
  switch (failure.reason) {
    case StartupFailure::Reason::SpawnFailed: details = "The daemon process could not be spawned."; break;
    case StartupFailure::Reason::Exited:
      // An exit code is present only when the child exited normally. A signal death leaves it
      // empty and takes the second wording.
      details = failure.exit_code
                    ? "The daemon started, then exited with code " + std::to_string(*failure.exit_code) +
                          " before it became ready. Its own reason is in the log file, written before it quit."
                    : std::string(
                          "The daemon started, then exited before it became ready, ending on a signal rather than "
                          "with an exit code. Its own reason is in the log file, written before it quit.");
      break;
    case StartupFailure::Reason::NotReady:
      details = "The daemon was still running and had not become ready inside the startup budget.";
      break;
  }
  return details_blob(details, log_file);
}

namespace {

// Used after a failed wait. The child is killed, and how it ended decides the reason. A child that
// had already exited gives Exited with its code, if any. One that had to be stopped, or whose wait
// failed, counts as NotReady.
StartupFailure stop_after_failure(DaemonProcess& process) {
  log_line("Stopping it so it cannot be left running.");
  DaemonEnd end = kill_daemon(process);
  switch (end.kind) {
    case DaemonEnd::Kind::ExitedOnSignal: return {StartupFailure::Reason::Exited, std::nullopt};
    case DaemonEnd::Kind::ExitedWithCode: return {StartupFailure::Reason::Exited, end.code};
    default: return {StartupFailure::Reason::NotReady, std::nullopt};
  }
}

}  // namespace

// Runs the whole start in order: global curl set-up, reaping a stale recorded service, clearing
// the old record, spawning, arming the orphan guard, then the waits. Every failure after the spawn
// kills the child and is recorded in start.failure, and the process handle is returned either way.
DaemonStart start_daemon(const DaemonLayout& layout, const fs::path& app_data, const std::string& token,
                         const StartOptions& options) {
  DaemonStart start;
  // libcurl's global set-up is done here, on the main thread, before any worker can make a call.
  curl_once();
  reap_stale_daemon(app_data, layout);
  // Clearing the record before spawning means wait_for_runtime_file sees only what the new child
  // writes.
  clear_runtime_file(app_data);
  auto spawned = spawn_daemon(layout, app_data, token);
  if (!spawned) {
    log_line("Could not start the MURN background service: " + spawned.error());
    start.failure = StartupFailure{StartupFailure::Reason::SpawnFailed, std::nullopt};
    return start;
  }
  start.process = *spawned;
  DaemonProcess& process = *start.process;
  log_line("Daemon spawned (PID " + std::to_string(process.pid) + ")");
  arm_orphan_guard(process.pid);
  // The waits run beside the caller's start-up work, so the service is ready as soon as it
  // answers; the spawn stays on this thread, whose end the service's death signal follows.
  auto waits = [&] {
    auto info = wait_for_runtime_file(app_data, process, options.runtime_file_wait);
    if (!info) {
      log_line(info.error());
      start.failure = stop_after_failure(process);
      return;
    }
    log_line("Daemon reported port " + std::to_string(info->port) + " (pid " + std::to_string(info->pid) +
             ", started " + info->started_at + ")");
    // The port is published as soon as it is known, before the health check passes.
    set_port(info->port);
    start.runtime = *info;

    if (auto ready = wait_for_ready(info->port, token, process, options.health); !ready) {
      log_line("The MURN background service did not become ready: " + ready.error());
      start.failure = stop_after_failure(process);
      return;
    }
    log_line("Daemon is ready");

    std::optional<fs::path> folder;
    if (options.repo_root) folder = *options.repo_root / "murn-daemon";
    // Runs only after a successful health check; its outcome is only logged.
    log_source_drift(classify_source_drift(fetch_reported_source_hash(info->port, token), folder), layout);
  };
  if (options.while_starting) {
    // Set on the waiting thread once the waits finish, so while_starting can see that the service
    // is done. on_waited also runs on that thread.
    std::atomic<bool> waited = false;
    std::thread waiting([&] {
      waits();
      waited = true;
      if (options.on_waited) options.on_waited();
    });
    options.while_starting(waited);
    // The join ends the waiting thread's writes to start before start is returned.
    waiting.join();
  } else {
    waits();
  }
  return start;
}

// Holding daemon_mu keeps other users of state.daemon out while it is being killed. An empty
// state.daemon means there is nothing to stop.
void stop_daemon_on_exit(DaemonState& state) {
  log_line("App exiting — killing daemon");
  // A C++ mutex is never poisoned by a holder that died, so the lock is simply taken.
  std::lock_guard lock(state.daemon_mu);
  if (state.daemon) kill_daemon(*state.daemon);
}


}  // namespace murn
