#include "murn/daemon.h"
#include "murn/daemon_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "murn/files.h"
#include "murn/logging.h"
#include "support/capture_stderr.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace murn {
namespace {

using namespace std::chrono_literals;
using testing::CaptureStderr;
using testing::HttpStub;
using testing::TempDir;

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// ---- token, runtime file, dates ----

TEST(DaemonToken, SixtyFourLowercaseHexAndFresh) {
  auto a = generate_token();
  auto b = generate_token();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(DaemonToken, LogsLengthNeverValue) {
  CaptureStderr err;
  auto token = new_daemon_token();
  err.restore();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(err.text(), "[MURN Shell] Daemon token generated (64 chars)\n");
}

TEST(RuntimeInfo, ReadsObjectOrArrayAndRefusesBadFiles) {
  auto obj = parse_runtime_info(R"({"started_at":"2026-01-02T03:04:05Z","pid":42,"port":8123,"schema_version":1,"x":0})");
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(obj->schema_version, 1u);
  EXPECT_EQ(obj->port, 8123);
  EXPECT_EQ(obj->pid, 42);
  EXPECT_EQ(obj->started_at, "2026-01-02T03:04:05Z");

  auto arr = parse_runtime_info(R"([1, 9000, 7, "2026-01-02T03:04:05+01:00"])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->port, 9000);

  const char* bad[] = {
      R"({"schema_version":1,"port":1,"pid":2})",                                  // missing key
      R"({"schema_version":1,"port":1,"port":2,"pid":2,"started_at":"x"})",         // repeated key
      R"({"schema_version":1,"port":70000,"pid":2,"started_at":"x"})",              // port too large
      R"({"schema_version":1,"port":"80","pid":2,"started_at":"x"})",               // wrong type
      R"({"schema_version":-1,"port":80,"pid":2,"started_at":"x"})",                // negative version
      R"({"schema_version":1,"port":80,"pid":2,"started_at":"x"}{)",                // half written
      R"([1, 80, 2])",                                                              // short array
  };
  for (const char* text : bad) EXPECT_FALSE(parse_runtime_info(text).ok()) << text;
}

TEST(Rfc3339, ReadsOffsetsAndFractions) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(parse_rfc3339("2026-12-15T20:24:33.123456+00:00"), 1797366273);
  EXPECT_EQ(parse_rfc3339("2026-12-15t21:24:33-00:00"), parse_rfc3339("2026-12-15T21:24:33Z"));
  for (const char* bad : {"", "2026-12-15", "2026-12-15T20:24:33", "2026-13-15T20:24:33Z", "2026-12-15T20:24:33.Z",
                          "2026-12-15T20:24:33+0100", "2026-12-15T20:24:33Z trailing"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

// ---- the stale-service verdict ----

struct VerdictCase {
  const char* name;
  std::vector<std::string> argv;
  std::string cwd;
  std::int64_t started_offset;
  std::int32_t ppid;
  bool parent_is_shell;
  std::string started_at;
  RecordedDaemonVerdict::Kind want;
  std::string message_part;
};

TEST(RecordedDaemon, ClassifiesByExactInterpreterFolderTimeAndParent) {
  DaemonLayout layout = dev_layout("/opt/murn-repo");
  const std::string py = layout.python.string();
  const std::string dir = layout.daemon_dir.string();
  const std::string at = "2026-01-02T03:04:05Z";
  const std::int64_t t = *parse_rfc3339(at);
  using K = RecordedDaemonVerdict::Kind;
  const std::vector<std::string> ours = {py, "-S", "-m", "src.main"};
  const VerdictCase cases[] = {
      {"orphan of init", ours, dir, 0, 1, false, at, K::Orphaned, ""},
      {"orphan started by an earlier version", {py, "-s", "-m", "src.main"}, dir, 0, 1, false, at, K::Orphaned, ""},
      {"parent is not a shell", ours, dir, 5, 4242, false, at, K::Orphaned, ""},
      {"owner still running", ours, dir, -5, 4242, true, at, K::OwnerAlive,
       "pid 77 is ours but its owner (pid 4242) is still running"},
      {"30 s apart is the same process", ours, dir, 30, 1, false, at, K::Orphaned, ""},
      {"31 s apart is a reused pid", ours, dir, -31, 1, false, at, K::NotOurs,
       "pid 77 started 31s from the recorded time, most likely a reused pid"},
      {"another program", {"/usr/bin/vim", "notes"}, dir, 0, 1, false, at, K::NotOurs,
       "pid 77 is running something else (/usr/bin/vim), not " + py},
      {"path only as a substring", {py + "-debug", "-s", "-m", "src.main"}, dir, 0, 1, false, at, K::NotOurs,
       "is running something else"},
      {"interpreter inside another argument", {"/bin/sh", "-c", py + " -s -m src.main"}, dir, 0, 1, false, at,
       K::NotOurs, "is running something else (/bin/sh)"},
      {"other module", {py, "-s", "-m", "src.other"}, dir, 0, 1, false, at, K::NotOurs,
       "pid 77 runs our interpreter but not our daemon module"},
      {"extra arguments", {py, "-s", "-m", "src.main", "--x"}, dir, 0, 1, false, at, K::NotOurs,
       "but not our daemon module"},
      {"another service folder", ours, dir + "-copy", 0, 1, false, at, K::NotOurs,
       "runs our daemon module from " + dir + "-copy"},
      {"unreadable started_at", ours, dir, 0, 1, false, "yesterday", K::NotOurs,
       "cannot read started_at \"yesterday\""},
  };
  for (const auto& c : cases) {
    RuntimeInfo info{1, 8000, 77, c.started_at};
    ProcessFacts facts;
    facts.argv = c.argv;
    facts.cwd = fs::path(c.cwd);
    facts.started = t + c.started_offset;
    facts.ppid = c.ppid;
    facts.parent_is_shell = c.parent_is_shell;
    auto verdict = classify_recorded_daemon(info, facts, layout);
    EXPECT_EQ(verdict.kind, c.want) << c.name;
    EXPECT_TRUE(contains(verdict.message, c.message_part)) << c.name << ": " << verdict.message;
  }
  EXPECT_EQ(classify_recorded_daemon(RuntimeInfo{1, 1, 77, at}, std::nullopt, layout).kind, K::Gone);
}

TEST(ProcessFactsTest, ReadsThisProcessAndNothingForGonePids) {
  auto me = read_process_facts(::getpid());
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->ppid, ::getppid());
  ASSERT_TRUE(me->cwd.has_value());
  EXPECT_EQ(*me->cwd, fs::current_path());
  EXPECT_LE(std::abs(me->started - static_cast<std::int64_t>(std::time(nullptr))), 3600);
  EXPECT_FALSE(read_process_facts(0).has_value());
  EXPECT_FALSE(read_process_facts(-1).has_value());

  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // A zombie is not a running process.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(read_process_facts(child).has_value());
  ::waitpid(child, nullptr, 0);
}

// ---- launch site and layout ----

TEST(LaunchLayout, PackagedDevAndMissingInterpreter) {
  TempDir tmp;
  tmp.write("pkg/bin/murn_shell", "");
  auto site = launch_site_for(tmp / "pkg/bin/murn_shell", tmp / "repo");
  ASSERT_TRUE(site.ok());
  EXPECT_FALSE(site->dev_build);
  EXPECT_EQ(site->resources, tmp / "pkg/bin/../Resources");
  EXPECT_FALSE(site->repo_root.has_value());

  auto missing = choose_layout(*site);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("No bundled Python payload at \"" + (tmp / "pkg/bin/../Resources").string() +
                                      "/python/bin/python3\". A packaged MURN must ship its own interpreter.",
                                  0),
            0u)
      << missing.error();

  tmp.write("pkg/Resources/python/bin/python3", "");
  auto packaged = choose_layout(*site);
  ASSERT_TRUE(packaged.ok()) << packaged.error();
  EXPECT_EQ(packaged->label, "bundled payload");
  EXPECT_EQ(packaged->daemon_dir, site->resources / "daemon");
  EXPECT_EQ(packaged->models_toml, site->resources / "daemon/models.toml");
  EXPECT_EQ(packaged->site_packages, site->resources / "site-packages");

  // A packaged tree installed inside a build folder compares its service with that repository's.
  auto in_build = launch_site_for(tmp / "repo/build/pkg/bin/murn_shell", tmp / "elsewhere");
  ASSERT_TRUE(in_build.ok());
  EXPECT_FALSE(in_build->dev_build);
  EXPECT_EQ(in_build->repo_root, tmp / "repo");
  EXPECT_EQ(dev_repo_root("/build/murn_shell"), fs::path("/"));
  EXPECT_EQ(dev_repo_root("/opt/builder/bin/murn_shell"), std::nullopt);
  EXPECT_EQ(dev_repo_root("murn_shell"), std::nullopt);

  tmp.write("dev/build/murn-shell/murn_shell", "");
  tmp.write("dev/build/murn-shell/.murn-dev-build", "");
  auto dev_site = launch_site_for(tmp / "dev/build/murn-shell/murn_shell", tmp / "dev");
  ASSERT_TRUE(dev_site.ok());
  EXPECT_TRUE(dev_site->dev_build);
  EXPECT_EQ(dev_site->resources, tmp / "dev/build/murn-shell");
  auto no_venv = choose_layout(*dev_site);
  ASSERT_FALSE(no_venv.ok());
  EXPECT_EQ(no_venv.error(), "Dev build with no bundled payload and no venv at \"" +
                                 (tmp / "dev/murn-daemon/.venv/bin/python3").string() +
                                 "\". Either create the venv or run murn-shell/scripts/prepare_daemon_payload.");

  tmp.write("dev/murn-daemon/.venv/bin/python3", "");
  CaptureStderr err;
  auto dev = choose_layout(*dev_site);
  err.restore();
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->label, "dev venv (no bundled payload)");
  EXPECT_EQ(dev->daemon_dir, tmp / "dev/murn-daemon");
  EXPECT_FALSE(dev->site_packages.has_value());
  EXPECT_TRUE(contains(err.text(), "[MURN Shell] NOTE: no bundled payload found — using the dev venv."));

  // A bundled interpreter wins in a development build too.
  tmp.write("dev/build/murn-shell/python/bin/python3", "");
  EXPECT_EQ(choose_layout(*dev_site)->label, "bundled payload");
}

// ---- the port ----

TEST(DaemonPort, SetOnceKeepsTheFirstValue) {
  // The start-up tests below may already have set it; either way the first value stays.
  set_port(40001);
  auto first = daemon_port();
  ASSERT_TRUE(first.has_value());
  CaptureStderr err;
  set_port(40002);
  err.restore();
  EXPECT_EQ(daemon_port(), first);
  EXPECT_EQ(err.text(), "[MURN Shell] WARNING: daemon port already set to Some(" + std::to_string(*first) +
                            "); ignoring 40002\n");
}

// ---- the client frame ----

class DaemonFrame : public ::testing::Test {
 protected:
  DaemonFrame() {
    state.token = std::string(64, 'a');
    state.port = static_cast<std::uint16_t>(stub.port());
  }
  HttpStub stub;
  DaemonState state;
};

TEST_F(DaemonFrame, SendsTokenHostAndJsonInOrder) {
  stub.set("/projects/open", {200, R"({"id":"p1"})"});
  auto answer = daemon_post_json(state, "/projects/open", json{{"path", "/tmp/x"}}, "project open", 10s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto doc = daemon_json(*answer);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ((*doc)["id"], "p1");

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_EQ(req.rfind("POST /projects/open HTTP/1.1\r\n", 0), 0u);
  auto auth = req.find("Authorization: Bearer " + state.token + "\r\n");
  auto host = req.find("Host: 127.0.0.1:" + std::to_string(stub.port()) + "\r\n");
  auto type = req.find("Content-Type: application/json\r\n");
  ASSERT_NE(auth, std::string::npos);
  ASSERT_NE(host, std::string::npos);
  ASSERT_NE(type, std::string::npos);
  // libcurl always writes Host right after the request line; the others keep their order.
  EXPECT_LT(host, auth);
  EXPECT_LT(auth, type);
  EXPECT_FALSE(contains(req, "Expect:"));
  EXPECT_TRUE(contains(req, "\r\n\r\n{\"path\":\"/tmp/x\"}"));
}

TEST_F(DaemonFrame, StatusAndBodyFailures) {
  stub.set("/projects", {500, "oops"});
  stub.set("/bad", {200, "{\"a\":1,\"a\":2}"});
  auto five = daemon_get(state, "/projects", 10s);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(daemon_json(*five).error(), "Daemon returned HTTP 500 Internal Server Error for /projects");
  auto missing = daemon_get(state, "/projects/p9/sessions", 10s);
  EXPECT_EQ(daemon_json(*missing).error(), "Daemon returned HTTP 404 Not Found for /projects/p9/sessions");
  auto bad = daemon_get(state, "/bad", 10s);
  EXPECT_EQ(daemon_json(*bad).error().rfind("Failed to parse daemon response: ", 0), 0u);
}

TEST_F(DaemonFrame, TimeoutsAndRefusedConnections) {
  stub.set("/chat/send", {200, "{}", "application/json", 3s});
  auto chat = daemon_post_json(state, "/chat/send", json::object(), "chat", 300ms, WaitKind::Chat);
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(chat.error(), *wait_failed(WaitKind::Chat, TransportKind::Timeout));

  auto plain = daemon_get(state, "/chat/send", 300ms);
  ASSERT_FALSE(plain.ok());
  std::string url = base_url(state.port.value()) + "/chat/send";
  EXPECT_EQ(plain.error(), "Failed to reach daemon at " + url + ": error sending request for url (" + url + ")");

  // A port nobody listens on.
  DaemonState closed;
  closed.token = state.token;
  {
    HttpStub gone;
    closed.port = static_cast<std::uint16_t>(gone.port());
  }
  auto refused = daemon_get(closed, "/projects/p1/sessions", 2s);
  std::string closed_url = base_url(*closed.port) + "/projects/p1/sessions";
  EXPECT_EQ(refused.error(),
            "Failed to reach daemon at " + closed_url + ": error sending request for url (" + closed_url + ")");
  auto transcribe = daemon_post_form(closed, "/transcribe", {{"file", "abc", "r.webm", "audio/webm"}}, 2s,
                                     WaitKind::Transcription);
  EXPECT_EQ(transcribe.error(), *wait_failed(WaitKind::Transcription, TransportKind::Connect));
}

TEST_F(DaemonFrame, NeverSetPortFailsWithoutFallback) {
  DaemonRequest request;
  request.path = "/projects";
  CaptureStderr err;
  auto answer = daemon_call(DaemonTarget{std::nullopt, state.token}, request);
  err.restore();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Failed to reach daemon at http://127.0.0.1/projects: ", 0), 0u) << answer.error();
  EXPECT_TRUE(contains(err.text(), "WARNING: daemon port was never set"));
  EXPECT_FALSE(contains(err.text(), "8001"));

  request.wait = WaitKind::Plan;
  CaptureStderr quiet;
  EXPECT_EQ(daemon_call(DaemonTarget{std::nullopt, state.token}, request).error(),
            *wait_failed(WaitKind::Plan, TransportKind::Connect));
}

TEST_F(DaemonFrame, MultipartAndOtherMethods) {
  stub.set("/transcribe", {200, R"({"text":"hi"})"});
  auto form = daemon_post_form(state, "/transcribe",
                               {{"file", std::string("\x01\x02", 2), "recording.webm", "audio/webm"},
                                {"api_key", "k-123", std::nullopt, std::nullopt}},
                               10s, WaitKind::Transcription);
  ASSERT_TRUE(form.ok()) << form.error();
  auto req = stub.requests().back();
  EXPECT_TRUE(contains(req, "Content-Type: multipart/form-data; boundary="));
  EXPECT_TRUE(contains(req, "name=\"file\"; filename=\"recording.webm\"\r\nContent-Type: audio/webm"));
  EXPECT_TRUE(contains(req, "name=\"api_key\"\r\n\r\nk-123"));
  EXPECT_LT(req.find("name=\"file\""), req.find("name=\"api_key\""));

  stub.set("/projects/p/sessions/s", {200, "{}"});
  ASSERT_TRUE(daemon_call(state, DaemonRequest{"DELETE", "/projects/p/sessions/s", {}, {}, 10s, {}}).ok());
  EXPECT_EQ(stub.requests().back().rfind("DELETE /projects/p/sessions/s HTTP/1.1", 0), 0u);
  stub.set("/projects/p/sessions/s/title", {200, "{}"});
  ASSERT_TRUE(daemon_send_json(state, "PATCH", "/projects/p/sessions/s/title", json{{"title", "T"}}, "rename", 10s).ok());
  EXPECT_EQ(stub.requests().back().rfind("PATCH /projects/p/sessions/s/title HTTP/1.1", 0), 0u);

  auto unserialisable = daemon_post_json(state, "/x", json(std::string("\xff")), "session", 10s);
  EXPECT_EQ(unserialisable.error().rfind("Failed to serialize session request: ", 0), 0u);
}

TEST(DaemonFrameText, StatusPhrasesAndFormEncoding) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // The service's answer when a save meets a full disk.
  EXPECT_EQ(status_text(507), "507 Insufficient Storage");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(form_encode("a b&c=d/é*"), "a+b%26c%3Dd%2F%C3%A9*");
}

// ---- source hash ----

TEST(SourceHash, OrdersByRelativeNameAndSkipsOtherFiles) {
  TempDir tmp;
  tmp.write("svc/src/main.py", "print(1)\n");
  tmp.write("svc/src/b/x.py", "x");
  tmp.write("svc/src/a.py", "a");
  tmp.write("svc/src/notes.txt", "not hashed");
  tmp.write("svc/src/.py", "no name");
  tmp.write("svc/tests/t.py", "outside src");
  auto hash = daemon_source_hash(tmp / "svc");
  ASSERT_TRUE(hash.ok()) << hash.error();
  EXPECT_EQ(hash->size(), 64u);
  // sha256("src/a.py" "a" "src/b/x.py" "x" "src/main.py" "print(1)\n")
  TempDir flat;
  flat.write("blob", "src/a.pyasrc/b/x.pyxsrc/main.pyprint(1)\n");
  FILE* p = ::popen(("sha256sum " + (flat / "blob").string()).c_str(), "r");
  char buf[65] = {};
  ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
  ::pclose(p);
  EXPECT_EQ(*hash, std::string(buf, 64));

  // No src folder hashes no files.
  EXPECT_EQ(*daemon_source_hash(tmp / "nothing"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SourceHash, AgreesWithTheServiceOwnHash) {
  fs::path service = fs::path(MURN_SOURCE_DIR) / "murn-daemon";
  if (!fs::exists(service / "src" / "health.py")) GTEST_SKIP() << "the service source is not in this tree";
  TempDir tmp;
  tmp.write("svc/src/z.py", "z = 1\n");
  tmp.write("svc/src/pkg/__init__.py", "");
  tmp.write("svc/src/pkg/mod.py", "é = 'ü'\n");
  tmp.write("svc/src/A.py", "A\n");
  // Names the two sides once spelt differently: a backslash, and bytes that are not UTF-8 (a lone
  // continuation byte, a cut sequence, an overlong form, a surrogate, one past U+10FFFF).
  for (std::string name : {"a\\b.py", "\xff.py", "x\x80\x80.py", "cut\xe2\x82.py", "over\xc0\xaf.py",
                           "sur\xed\xa0\x80.py", "big\xf4\x90\x80\x80.py", "caf\xc3\xa9.py"})
    tmp.write("svc/src/names/" + name, name);
  std::string cmd = "cd " + service.string() + " && /usr/bin/python3 -S -c 'import sys; from pathlib import Path; " +
                    "from src.health import daemon_source_hash; print(daemon_source_hash(Path(sys.argv[1])))' " +
                    (tmp / "svc").string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  ASSERT_GE(out.size(), 64u) << out;
  EXPECT_EQ(*daemon_source_hash(tmp / "svc"), out.substr(0, 64));
}

TEST(SourceDriftTest, ClassifiesAndLogs) {
  TempDir tmp;
  tmp.write("svc/src/main.py", "x");
  auto disk = *daemon_source_hash(tmp / "svc");
  using K = SourceDrift::Kind;
  EXPECT_EQ(classify_source_drift("abc", std::nullopt).kind, K::NoRepo);
  EXPECT_EQ(classify_source_drift(std::nullopt, tmp / "svc").kind, K::NotReported);
  EXPECT_EQ(classify_source_drift(disk, tmp / "svc").kind, K::Matches);
  auto differs = classify_source_drift("abc", tmp / "svc");
  EXPECT_EQ(differs.kind, K::Differs);

  DaemonLayout layout = dev_layout(tmp.path());
  CaptureStderr err;
  log_source_drift(differs, layout);
  log_source_drift(classify_source_drift("abc", std::nullopt), layout);
  err.restore();
  std::string text = err.text();
  EXPECT_TRUE(contains(text, "[MURN Shell] ⚠  THE RUNNING DAEMON IS NOT THE SOURCE ON DISK\n"));
  EXPECT_TRUE(contains(text, "[MURN Shell]   running (reported by the daemon): abc\n"));
  EXPECT_TRUE(contains(text, "[MURN Shell]   on disk  (murn-daemon/src)      : " + disk + "\n"));
  EXPECT_TRUE(contains(text, "[MURN Shell]   daemon loaded from              : \"" + layout.daemon_dir.string() + "\"\n"));
  EXPECT_TRUE(contains(text, "[MURN Shell] Daemon source hash: abc (no repo to compare against).\n"));
}

// ---- start-up failure texts ----

TEST(StartupFailureText, MessagesAndDetailsPerReason) {
  using R = StartupFailure::Reason;
  fs::path log = "/home/f/.local/share/com.quorvane.murn/logs/murn.log";
  EXPECT_EQ(startup_failure_message({R::SpawnFailed, {}}), "I couldn't finish starting.\nOpen MURN again.");
  EXPECT_EQ(startup_failure_details({R::SpawnFailed, {}}, std::nullopt), "The daemon process could not be spawned.");
  EXPECT_EQ(startup_failure_message({R::Exited, 1}),
            "I started and then stopped.\nOpen MURN again. If it keeps stopping, copy the details.");
  EXPECT_EQ(startup_failure_details({R::Exited, 1}, log),
            "The daemon started, then exited with code 1 before it became ready. Its own reason is in the log file, "
            "written before it quit.\n\nLog file: " + log.string());
  EXPECT_EQ(startup_failure_details({R::Exited, std::nullopt}, std::nullopt),
            "The daemon started, then exited before it became ready, ending on a signal rather than with an exit "
            "code. Its own reason is in the log file, written before it quit.");
  EXPECT_EQ(startup_failure_message({R::NotReady, {}}), "I started but didn't respond.\nOpen MURN again.");
  EXPECT_EQ(startup_failure_details({R::NotReady, {}}, std::nullopt),
            "The daemon was still running and had not become ready inside the startup budget.");
}

TEST(RuntimeFileWatchTest, WakesOnTheRuntimeFileOnly) {
  TempDir tmp;
  auto far = std::chrono::steady_clock::now() + 30s;
  RuntimeFileWatch watch(tmp.path());
  // Another file in the folder does not end the step; the step's own end does.
  tmp.write("other.json", "{}");
  EXPECT_EQ(watch.sleep_step(far, 50ms), RuntimeFileWatch::Woke::Step);

  // The service writes a temporary file and moves it into place.
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    tmp.write("runtime.json.tmp", "{}");
    fs::rename(tmp.path() / "runtime.json.tmp", tmp.path() / "runtime.json");
  });
  auto woke = watch.sleep_step(far, 20s);
  writer.join();
  EXPECT_EQ(woke, RuntimeFileWatch::Woke::File);

  // A step never runs past the deadline.
  EXPECT_EQ(watch.sleep_step(std::chrono::steady_clock::now(), 20s), RuntimeFileWatch::Woke::Step);
}

TEST(PycacheSeed, CopiedOnlyIntoAMissingCacheAndOwnerOnly) {
  TempDir tmp;
  tmp.write("seed/usr/lib/python3.11/__pycache__/json.cpython-311.pyc", "compiled");
  tmp.write("seed/srv/src/__pycache__/main.cpython-311.pyc", "main");
  auto cache = tmp.path() / "data/pycache";
  fs::create_directories(tmp.path() / "data");

  ASSERT_TRUE(seed_pycache(tmp.path() / "seed", cache));
  EXPECT_EQ(*read_file(cache / "usr/lib/python3.11/__pycache__/json.cpython-311.pyc"), "compiled");
  EXPECT_EQ(*read_file(cache / "srv/src/__pycache__/main.cpython-311.pyc"), "main");
  struct stat st{};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cache / "srv/src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cache / "srv/src/__pycache__/main.cpython-311.pyc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A cache that exists is the service's own: never overwritten, nothing left beside it.
  tmp.write("data/pycache/srv/src/__pycache__/main.cpython-311.pyc", "newer");
  EXPECT_FALSE(seed_pycache(tmp.path() / "seed", cache));
  EXPECT_EQ(*read_file(cache / "srv/src/__pycache__/main.cpython-311.pyc"), "newer");
  EXPECT_FALSE(seed_pycache(tmp.path() / "no-seed", tmp.path() / "data/other"));
  EXPECT_FALSE(fs::exists(tmp.path() / "data/other"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(tmp.path() / "data")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"pycache"});
}

// ---- start-up against stub services ----

// A fake packaged tree whose interpreter is the system Python behind a link (as a venv's is) and
// whose service is a small script that misbehaves in the way `mode` names.
class StubService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    fs::create_directories(tmp / "pkg/Resources/python/bin");
    fs::create_symlink("/usr/bin/python3", tmp / "pkg/Resources/python/bin/python3");
    tmp.write("pkg/bin/murn_shell", "");
    tmp.write("pkg/Resources/daemon/src/__init__.py", "");
    tmp.write("pkg/Resources/daemon/src/main.py", stub_source);
    fs::create_directories(tmp / "data");
    app_data = tmp / "data";
    auto site = launch_site_for(tmp / "pkg/bin/murn_shell", "");
    layout = *choose_layout(*site);
    token = *generate_token();
  }

  void mode(std::string_view m) { tmp.write("pkg/Resources/daemon/mode", std::string(m)); }

  // A loaded machine can take seconds to start even the stub, so the runtime-file wait is widened
  // unless a case sets its own.
  static StartOptions patient() {
    StartOptions options;
    options.runtime_file_wait = 30s;
    return options;
  }
  DaemonStart start(StartOptions options = patient()) { return start_daemon(layout, app_data, token, options); }

  // How many health requests the stub was sent (a ready start adds one: the source-drift report's).
  int health_requests() {
    auto text = read_file(app_data / "health-count");
    return text ? std::stoi(*text) : 0;
  }

  static void reap(DaemonStart& s) {
    if (s.process && !s.process->wait_status) {
      ::kill(s.process->pid, SIGKILL);
      ::waitpid(s.process->pid, nullptr, 0);
    }
  }

  static constexpr const char* stub_source = R"PY(
import http.server, json, os, signal, stat, sys, threading, time
from datetime import datetime, timezone

mode, *mode_args = open("mode").read().split()
app = os.environ["MURN_APP_DATA_DIR"]
token = os.environ.get("MURN_DAEMON_TOKEN", "")

def write(name, doc):
    tmp = os.path.join(app, name + ".tmp")
    with open(tmp, "w") as f:
        json.dump(doc, f)
    os.replace(tmp, os.path.join(app, name))

env_keys = ["MURN_DAEMON_TOKEN", "MURN_PARENT_WATCHDOG", "MURN_APP_DATA_DIR", "MURN_MODELS_TOML",
            "PYTHONPYCACHEPREFIX", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONPATH", "PYTHONNOUSERSITE",
            "PYTHONDONTWRITEBYTECODE"]
write("seen.json", {"argv": open("/proc/self/cmdline", "rb").read().decode().split("\0")[:-1],
                    "cwd": os.getcwd(), "env": {k: os.environ.get(k) for k in env_keys},
                    "stdin_is_pipe": stat.S_ISFIFO(os.fstat(0).st_mode)})

if mode == "exit3":
    sys.exit(3)

def watchdog():
    sys.stdin.buffer.read()
    os._exit(0)
threading.Thread(target=watchdog, daemon=True).start()
if mode == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

# "late SECONDS REFUSALS": runtime.json only after SECONDS, then REFUSALS answers of 500 before a 200.
# "http500": never ready. "hang-once": the first health request is never answered.
health_count = 0
health_lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        global health_count
        with health_lock:
            health_count += 1
            n = health_count
            with open(os.path.join(app, "health-count"), "w") as f:
                f.write(str(n))
        if mode == "http401" or self.headers.get("Authorization") != "Bearer " + token:
            self.send_response(401); self.end_headers(); return
        if mode == "hang-once" and n == 1:
            time.sleep(3600)
        refused = mode == "http500" or (mode == "late" and n <= int(mode_args[1]))
        if mode == "http503" or refused:
            self.send_response(503 if mode == "http503" else 500)
            self.send_header("Content-Length", "0"); self.end_headers(); return
        body = json.dumps({"status": "ok", "daemon_source_hash": "feed"}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
started = datetime.now(timezone.utc).isoformat()
pid = os.getpid()
if mode == "schema2":
    write("runtime.json", {"schema_version": 2, "port": server.server_address[1], "pid": pid, "started_at": started})
elif mode == "foreign-pid":
    write("runtime.json", {"schema_version": 1, "port": server.server_address[1], "pid": 1, "started_at": started})
elif mode != "silent":
    if mode == "late":
        time.sleep(float(mode_args[0]))
    write("runtime.json", {"schema_version": 1, "port": server.server_address[1], "pid": pid, "started_at": started})
threading.Thread(target=server.serve_forever, daemon=True).start()
while True:
    time.sleep(1)
)PY";

  TempDir tmp;
  fs::path app_data;
  DaemonLayout layout;
  std::string token;
};

TEST_F(StubService, ReadyServiceGetsItsEnvironmentAndStopsOnTerm) {
  mode("ok");
  ::setenv("PYTHONHOME", "/nowhere", 1);
  ::setenv("PYTHONSTARTUP", "/nowhere/startup.py", 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  CaptureStderr err;
  auto s = start();
  ::unsetenv("PYTHONHOME");
  ::unsetenv("PYTHONSTARTUP");
  ::unsetenv("PYTHONDONTWRITEBYTECODE");
  ASSERT_TRUE(s.ok()) << err.text();
  ASSERT_TRUE(s.process);
  EXPECT_EQ(s.runtime.pid, s.process->pid);
  EXPECT_EQ(DAEMON_PID.load(), s.process->pid);

  auto seen = parse_strict(*read_file(app_data / "seen.json"));
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ((*seen)["argv"], json({layout.python.string(), "-S", "-m", "src.main"}));
  EXPECT_EQ((*seen)["cwd"], layout.daemon_dir.lexically_normal().string());
  const json& env = (*seen)["env"];
  EXPECT_EQ(env["MURN_DAEMON_TOKEN"], token);
  EXPECT_EQ(env["MURN_PARENT_WATCHDOG"], "1");
  EXPECT_EQ(env["MURN_APP_DATA_DIR"], app_data.string());
  EXPECT_EQ(env["MURN_MODELS_TOML"], layout.models_toml.string());
  EXPECT_EQ(env["PYTHONPYCACHEPREFIX"], (app_data / "pycache").string());
  EXPECT_EQ(env["PYTHONPATH"], layout.site_packages->string());
  EXPECT_TRUE(env["PYTHONHOME"].is_null());
  EXPECT_TRUE(env["PYTHONSTARTUP"].is_null());
  // The byte-code cache under the prefix must be written, or every launch compiles the service again.
  EXPECT_TRUE(env["PYTHONDONTWRITEBYTECODE"].is_null());
  EXPECT_TRUE((*seen)["stdin_is_pipe"].get<bool>());

  // A call through the frame reaches it with the token.
  DaemonState state;
  state.token = token;
  state.port = s.runtime.port;
  auto health = daemon_get(state, "/health", 5s);
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 200);

  state.daemon = s.process;
  stop_daemon_on_exit(state);
  err.restore();
  std::string log = err.text();
  for (const char* line : {"[MURN Shell] No previous daemon recorded — starting fresh.\n",
                           "[MURN Shell] Daemon layout: bundled payload — ", "[MURN Shell] Daemon spawned (PID ",
                           "[MURN Shell] Daemon reported port ", "[MURN Shell] Daemon is ready\n",
                           "[MURN Shell] Daemon source hash: feed (no repo to compare against).\n",
                           "[MURN Shell] App exiting — killing daemon\n", "[MURN Shell] Daemon exited with: "}) {
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  }
  EXPECT_LT(log.find("Daemon spawned"), log.find("Daemon reported port"));
  EXPECT_LT(log.find("Daemon reported port"), log.find("Daemon is ready"));
  EXPECT_FALSE(contains(log, token));
  EXPECT_TRUE(s.process->wait_status.has_value());
}

struct FailureCase {
  const char* mode;
  StartupFailure::Reason reason;
  std::optional<int> code;
  const char* log_part;
  std::chrono::milliseconds file_wait;  // only the cases that wait it out use a short one
};

// The caller's start-up work runs while the service is waited for: work that waits for the end of
// that wait returns once the service is ready (or has failed), told by `on_waited`.
TEST_F(StubService, StartUpWorkRunsBesideTheWait) {
  for (const char* m : {"ok", "exit3"}) {
    mode(m);
    StartOptions options = patient();
    std::atomic<int> woken = 0;
    bool saw_the_end = false;
    std::thread::id caller = std::this_thread::get_id(), worker;
    options.on_waited = [&] { ++woken; };
    options.while_starting = [&](const std::atomic<bool>& waited) {
      worker = std::this_thread::get_id();
      auto until = std::chrono::steady_clock::now() + 20s;
      while (!waited && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      saw_the_end = waited;
    };
    CaptureStderr err;
    auto s = start_daemon(layout, app_data, token, options);
    EXPECT_EQ(s.ok(), std::string_view(m) == "ok") << m << err.text();
    EXPECT_TRUE(saw_the_end) << m;
    EXPECT_EQ(woken.load(), 1) << m;
    EXPECT_EQ(worker, caller) << m;
    reap(s);
  }
}

TEST_F(StubService, EachBrokenServiceGivesItsFailure) {
  using R = StartupFailure::Reason;
  const FailureCase cases[] = {
      {"exit3", R::Exited, 3, "the background service ended before it reported its port (exit status: 3)", 30s},
      {"schema2", R::NotReady, std::nullopt,
       "has schema_version 2, but this build understands 1. The app and its background service are out of step. "
       "Reinstalling MURN should fix it.",
       30s},
      {"http401", R::NotReady, std::nullopt,
       "The MURN background service did not become ready: another program is answering on port ", 30s},
      {"http503", R::NotReady, std::nullopt,
       "The MURN background service did not become ready: the background service answered its health check with "
       "HTTP 503 Service Unavailable: it could not finish starting",
       30s},
      {"silent", R::NotReady, std::nullopt, "the background service never reported its port (no readable ", 1500ms},
      {"foreign-pid", R::NotReady, std::nullopt, "not by the service just started", 1500ms},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    CaptureStderr err;
    StartOptions options = patient();
    options.runtime_file_wait = c.file_wait;
    auto s = start(options);
    err.restore();
    std::string log = err.text();
    ASSERT_FALSE(s.ok()) << c.mode;
    EXPECT_EQ(s.failure->reason, c.reason) << c.mode << "\n" << log;
    EXPECT_EQ(s.failure->exit_code, c.code) << c.mode;
    EXPECT_TRUE(contains(log, c.log_part)) << c.mode << "\n" << log;
    EXPECT_FALSE(contains(log, "Daemon is ready")) << c.mode;
    if (c.reason == R::NotReady) {
      EXPECT_TRUE(contains(log, "[MURN Shell] Stopping it so it cannot be left running.\n")) << c.mode;
    }
    if (std::string_view(c.mode) == "http401") {
      EXPECT_TRUE(contains(log, "it responded HTTP 401 to the background service's own credentials, so it is not ours"));
    }
    if (std::string_view(c.mode) == "silent") {
      EXPECT_TRUE(contains(log, (app_data / "runtime.json").string() + " after 1500ms)")) << log;
    }
    reap(s);
  }
}

// The health wait has its own attempts, whatever the runtime file took: a service that reports its
// port late and then needs 80 more tries (together past the ten seconds one shared limit allowed)
// is still taken with the default health wait.
TEST_F(StubService, ALateRuntimeFileLeavesTheHealthWaitItsAttempts) {
  mode("late 2.5 80");
  CaptureStderr err;
  auto s = start();
  EXPECT_EQ(StartOptions{}.health.attempts, 100);
  err.restore();
  std::string log = err.text();
  ASSERT_TRUE(s.ok()) << log;
  EXPECT_EQ(health_requests(), 81 + 1) << log;
  EXPECT_TRUE(contains(log, "[MURN Shell] Daemon health check attempt 80/100: HTTP 500 Internal Server Error\n")) << log;
  EXPECT_FALSE(contains(log, "attempt 81/100")) << log;
  EXPECT_TRUE(contains(log, "[MURN Shell] Daemon is ready\n")) << log;
  reap(s);
}

// The attempts are counted, not timed: never ready ends after exactly the last attempt; an attempt
// that hangs is cut at its own limit and the next one is made.
TEST_F(StubService, HealthWaitCountsItsAttemptsAndCutsOneThatHangs) {
  struct Case {
    const char* mode;
    HealthWait wait;
    bool ready;
    int requests;
    const char* log_part;
  };
  const Case cases[] = {
      {"http500", {100, 5ms, 30s}, false, 100,
       "[MURN Shell] The MURN background service did not become ready: Daemon failed to start within 10s\n"},
      {"http500", {3, 5ms, 30s}, false, 3, "[MURN Shell] Daemon health check attempt 3/3: HTTP 500 Internal Server Error\n"},
      {"hang-once", {100, 5ms, 300ms}, true, 2, "[MURN Shell] Daemon health check attempt 1/100: error sending request for url (http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    fs::remove(app_data / "health-count");
    StartOptions options = patient();
    options.health = c.wait;
    CaptureStderr err;
    auto s = start(options);
    err.restore();
    std::string log = err.text();
    EXPECT_EQ(s.ok(), c.ready) << c.mode << "\n" << log;
    EXPECT_EQ(health_requests(), c.requests + (c.ready ? 1 : 0)) << c.mode << "\n" << log;
    EXPECT_TRUE(contains(log, c.log_part)) << c.mode << "\n" << log;
    EXPECT_FALSE(contains(log, "attempt " + std::to_string(c.requests + 1) + "/")) << c.mode << "\n" << log;
    reap(s);
  }
}

TEST_F(StubService, UnstartableInterpreterIsASpawnFailure) {
  fs::remove(tmp / "pkg/Resources/python/bin/python3");
  tmp.write("pkg/Resources/python/bin/python3", "not a program");
  ::chmod((tmp / "pkg/Resources/python/bin/python3").c_str(), 0644);
  CaptureStderr err;
  auto s = start();
  err.restore();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure->reason, StartupFailure::Reason::SpawnFailed);
  EXPECT_TRUE(contains(err.text(), "[MURN Shell] Could not start the MURN background service: Permission denied"))
      << err.text();
}

TEST_F(StubService, KillSendsKillToAServiceThatIgnoresTerm) {
  mode("ignore-term");
  CaptureStderr err;
  auto s = start();
  ASSERT_TRUE(s.ok()) << err.text();
  auto end = kill_daemon(*s.process);
  err.restore();
  EXPECT_EQ(end.kind, DaemonEnd::Kind::Stopped);
  EXPECT_TRUE(contains(err.text(), "Daemon did not exit gracefully — sending SIGKILL"));
  int status = 0;
  ASSERT_EQ(::waitpid(s.process->pid, &status, 0), s.process->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(StubService, KillReportsAnAlreadyEndedService) {
  mode("exit3");
  auto spawned = spawn_daemon(layout, app_data, token);
  ASSERT_TRUE(spawned.ok());
  auto& process = **spawned;
  for (int i = 0; i < 100 && !*process.try_wait(); ++i) std::this_thread::sleep_for(50ms);
  CaptureStderr err;
  auto end = kill_daemon(process);
  err.restore();
  EXPECT_EQ(end.kind, DaemonEnd::Kind::ExitedWithCode);
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(err.text(), "[MURN Shell] Daemon exited with: exit status: 3\n");
}

TEST_F(StubService, ReapStopsOurOrphanAndLeavesOthersAlone) {
  mode("ok");
  auto spawned = spawn_daemon(layout, app_data, token);
  ASSERT_TRUE(spawned.ok());
  auto& process = **spawned;
  auto info = wait_for_runtime_file(app_data, process, 30s);
  ASSERT_TRUE(info.ok()) << info.error();

  // Another installation's layout: the same running service is not ours.
  DaemonLayout other = layout;
  other.daemon_dir = tmp / "elsewhere";
  CaptureStderr err;
  auto left = reap_stale_daemon(app_data, other);
  EXPECT_EQ(left.kind, RecordedDaemonVerdict::Kind::NotOurs);
  EXPECT_FALSE(*process.try_wait());

  // Its parent is this test program, not a murn_shell: ours and orphaned.
  auto reaped = reap_stale_daemon(app_data, layout);
  err.restore();
  EXPECT_EQ(reaped.kind, RecordedDaemonVerdict::Kind::Orphaned);
  std::string pid = std::to_string(process.pid);
  EXPECT_TRUE(contains(err.text(), "NOT killing pid " + pid + ": pid " + pid + " runs our daemon module from "));
  EXPECT_TRUE(contains(err.text(), "Recorded daemon (pid " + pid + ") is ours and orphaned — stopping it.\n"));
  EXPECT_TRUE(contains(err.text(), "Orphaned daemon " + pid + " stopped.\n")) << err.text();
  // It may still be on its way out when /proc stops telling about it.
  auto status = process.try_wait();
  for (int i = 0; i < 100 && status.ok() && !status->has_value(); ++i) {
    std::this_thread::sleep_for(20ms);
    status = process.try_wait();
  }
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_TRUE(WIFSIGNALED(**status) && WTERMSIG(**status) == SIGTERM);

  CaptureStderr again;
  clear_runtime_file(app_data);
  auto none = reap_stale_daemon(app_data, layout);
  again.restore();
  EXPECT_EQ(none.kind, RecordedDaemonVerdict::Kind::NoRecord);
  EXPECT_TRUE(contains(again.text(), "Cleared stale " + runtime_file(app_data).string() + "\n"));
}

TEST_F(StubService, UnreadableRecordIsLeftAlone) {
  tmp.write("data/runtime.json", "{\"schema_version\":1,");
  CaptureStderr err;
  auto verdict = reap_stale_daemon(app_data, layout);
  err.restore();
  EXPECT_EQ(verdict.kind, RecordedDaemonVerdict::Kind::Unreadable);
  EXPECT_TRUE(contains(err.text(), runtime_file(app_data).string() + " is not readable ("));
  EXPECT_TRUE(contains(err.text(), " — leaving any existing process alone.\n"));
}

// ---- orphan guard ----

// A child process arms the guard for a sleeping process, then dies the way `how` says; the sleeper
// must receive SIGTERM.
int sleeper_end_after(const char* how) {
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_t shell = ::fork();
  if (shell == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    arm_orphan_guard(sleeper);
    if (std::string_view(how) == "throw") {
      std::thread([] { throw std::runtime_error("escaped"); }).join();
    } else {
      ::raise(SIGSEGV);
    }
    ::_exit(0);
  }
  ::waitpid(shell, nullptr, 0);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(sleeper, &status, WNOHANG) == sleeper) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &status, 0);
  return 0;
}

TEST(OrphanGuard, StopsTheServiceWhenTheShellDies) {
  EXPECT_EQ(sleeper_end_after("throw"), SIGTERM);
  EXPECT_EQ(sleeper_end_after("segv"), SIGTERM);
}

// ---- the real service ----

TEST(RealService, StartsReportsMatchingSourceAndStops) {
  fs::path repo = MURN_SOURCE_DIR;
  DaemonLayout layout = dev_layout(repo);
  if (!fs::exists(layout.daemon_dir / "src" / "main.py") || !fs::exists(layout.python)) {
    GTEST_SKIP() << "the service or its virtual environment is not in this tree";
  }
  TempDir tmp;
  auto token = *generate_token();
  StartOptions options;
  options.runtime_file_wait = 30s;  // a loaded machine
  options.repo_root = repo;
  CaptureStderr err;
  auto s = start_daemon(layout, tmp.path(), token, options);
  ASSERT_TRUE(s.ok()) << err.text();
  DaemonState state;
  state.token = token;
  state.port = s.runtime.port;
  auto health = daemon_get(state, "/health", 5s);
  ASSERT_TRUE(health.ok()) << health.error();
  auto doc = daemon_json(*health);
  ASSERT_TRUE(doc.ok()) << doc.error();

  DaemonState wrong;
  wrong.token = std::string(64, '0');
  wrong.port = s.runtime.port;
  auto refused = daemon_get(wrong, "/health", 5s);
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused->status == 401 || refused->status == 403) << refused->status;

  state.daemon = s.process;
  stop_daemon_on_exit(state);
  err.restore();
  std::string log = err.text();
  EXPECT_TRUE(contains(log, "[MURN Shell] Daemon is ready\n")) << log;
  EXPECT_TRUE(contains(log, "[MURN Shell] Daemon source matches murn-daemon/ on disk (")) << log;
  EXPECT_FALSE(contains(log, token));
  ASSERT_TRUE(s.process->wait_status.has_value()) << log;
}

// A copy of the real service one of whose route modules cannot be imported: it binds its port and
// writes runtime.json, but its health check never says it is ready, so start-up stops it.
TEST(RealService, ARouteModuleThatDoesNotLoadIsNeverReady) {
  DaemonLayout real = dev_layout(MURN_SOURCE_DIR);
  if (!fs::exists(real.daemon_dir / "src" / "chat.py") || !fs::exists(real.python)) {
    GTEST_SKIP() << "the service or its virtual environment is not in this tree";
  }
  TempDir tmp;
  fs::create_directories(tmp / "service");
  fs::copy(real.daemon_dir / "src", tmp / "service/src", fs::copy_options::recursive);
  fs::remove_all(tmp / "service/src/__pycache__");
  tmp.write("service/src/chat.py", "import no_such_module_here\n");
  DaemonLayout layout = real;
  layout.daemon_dir = tmp / "service";
  fs::create_directories(tmp / "data");
  auto token = *generate_token();
  CaptureStderr err;
  StartOptions options;
  options.runtime_file_wait = 30s;  // a loaded machine
  auto s = start_daemon(layout, tmp / "data", token, options);
  err.restore();
  std::string log = err.text();
  ASSERT_FALSE(s.ok()) << log;
  EXPECT_EQ(s.failure->reason, StartupFailure::Reason::NotReady) << log;
  EXPECT_TRUE(contains(log, "Daemon reported port ")) << log;
  EXPECT_TRUE(contains(log, "HTTP 503 Service Unavailable: it could not finish starting")) << log;
  EXPECT_TRUE(contains(log, "Could not start: src.chat did not load (ModuleNotFoundError)")) << log;
  EXPECT_FALSE(contains(log, "Daemon is ready")) << log;
  if (s.process && !s.process->wait_status) {
    ::kill(s.process->pid, SIGKILL);
    ::waitpid(s.process->pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace murn
