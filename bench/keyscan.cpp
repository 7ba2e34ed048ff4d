// Throughput of the outgoing-text check, the build key scan and redaction, over realistic code
// and chat text and over hostile inputs of the same size. Prints bytes per second per case, and
// at the end how many times as long each hostile input takes as realistic text of its size.
//
// The whole-process cases run `murn_probe check-message` on a 16 MiB realistic text, pinned to one
// core, and the npm scanner secretlint with its recommended rules on the same file when it is
// installed, then print how the two compare. Settings:
//   MURN_BENCH_PROBE       murn_probe to run (default: tests/murn_probe of this build)
//   MURN_BENCH_SECRETLINT  folder secretlint was installed into with
//                          `npm install --prefix FOLDER secretlint @secretlint/secretlint-rule-preset-recommend`
//                          (default /tmp/secretlint-bench); the comparison is skipped when it is absent.
// Run under scripts/headless to give the probe a keyring.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murn/findings.h"
#include "murn/keyring.h"
#include "murn/message_check.h"

namespace {

const char* const kCode[] = {
    "import { useState, useEffect } from 'react';\n",
    "export function PriceList({ items, currency = 'EUR' }) {\n",
    "  const [sorted, setSorted] = useState(() => items.slice().sort((a, b) => a.price - b.price));\n",
    "  useEffect(() => { document.title = `${items.length} products`; }, [items]);\n",
    "  if (!items.length) return <p className=\"empty\">Nothing here yet.</p>;\n",
    "  return <ul>{sorted.map((item) => <li key={item.id}>{item.name}: {format(item.price, currency)}</li>)}</ul>;\n",
    "}\n",
    "def load_config(path: str) -> dict:\n",
    "    with open(path, encoding='utf-8') as handle:\n",
    "        config = json.load(handle)\n",
    "    config['timeout'] = int(os.environ.get('APP_TIMEOUT', '30'))\n",
    "    password = os.environ['DB_PASSWORD']\n",
    "    return config\n",
    ".hero { display: grid; grid-template-columns: 1fr 2fr; gap: 1.5rem; color: #1d2a44; }\n",
    "<a href=\"/about.html\" class=\"nav-link\">About us</a>\n",
    "const url = `https://api.example.org/v2/items?page=${page}&limit=50`;\n",
    "// Keep the header sticky on small screens so the menu stays in reach.\n",
};

const char* const kChat[] = {
    "Could you make the contact form send an e-mail to the shop owner when someone writes? ",
    "I'd like the buttons a bit rounder and the blue a little darker, like the logo. ",
    "The page loads slowly on my phone; maybe the big photo on top is the problem. ",
    "Please keep the prices in euros and show the VAT separately under each product. ",
    "Thanks, that looks much better! Now the footer should list our opening hours: Mon-Fri 9:00-18:00. ",
    "\n\n",
};

std::string realistic(std::size_t size) {
  std::string out;
  out.reserve(size + 256);
  std::size_t i = 0, j = 0;
  while (out.size() < size) {
    for (int k = 0; k < 6 && out.size() < size; ++k) out += kCode[i++ % std::size(kCode)];
    for (int k = 0; k < 3 && out.size() < size; ++k) out += kChat[j++ % std::size(kChat)];
  }
  out.resize(size);
  return out;
}

std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

std::string prefixes(std::size_t size) {
  // Every vendor prefix, back to back with separators that let each one start a token.
  std::string unit;
  for (const char* p : {"AK", "sk-", "sk-ant-", "sk-proj-", "sk_live_", "gh", "github_pat_", "SG.", "xox", "glpat-",
                        "npm_", "whsec_", "gsk_", "hf_", "AIza", "ASIA", "eyJ", "sk.eyJ"}) {
    unit += p;
    unit += (unit.size() % 2) ? "/" : " ";
  }
  unit += "AKIA ";
  return repeated(unit, size);
}

std::shared_ptr<murn::HeldKeys> held_keys() {
  auto store = std::make_shared<murn::MemorySecretStore>();
  (void)store->store("com.quorvane.murn", "openai", std::string("zq7Lm2Rt9V") + "w4Kz8Jd3Hn6P", "bench");
  (void)store->store("com.quorvane.murn", "anthropic", std::string("Qa8Lm2Rt9V") + "w4Kz8Jd3Hn6P", "bench");
  auto held = std::make_shared<murn::HeldKeys>(store);
  held->preload();
  return held;
}

enum class Input { realistic, tags, pairs, pem, schemes, prefixes, quoted_passwords, dotted_prefix };

std::string input(Input kind, std::size_t size) {
  switch (kind) {
    case Input::realistic: return realistic(size);
    case Input::tags: return repeated("<a>", size);
    case Input::pairs: return repeated("k=v ", size);
    case Input::pem: return repeated("-----BEGIN ", size);
    case Input::schemes: return repeated("://", size);
    case Input::prefixes: return prefixes(size);
    case Input::quoted_passwords: return repeated("password='x ", size);
    case Input::dotted_prefix: return repeated(".glpat-a1b2c3", size);
  }
  return {};
}

void message_check(benchmark::State& state, Input kind) {
  const std::string text = input(kind, static_cast<std::size_t>(state.range(0)));
  auto held = held_keys();
  for (auto _ : state) benchmark::DoNotOptimize(held->check(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void build_scan(benchmark::State& state, Input kind) {
  const std::string text = input(kind, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(murn::findings::scan_content("src/app.js", text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void redaction(benchmark::State& state, Input kind) {
  const std::string text = input(kind, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(murn::findings::redact_content(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

constexpr int64_t k64K = 64 << 10, k1M = 1 << 20, k4M = 4 << 20;

}  // namespace

BENCHMARK_CAPTURE(message_check, realistic, Input::realistic)->Arg(k64K)->Arg(k1M)->Arg(k4M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_tags, Input::tags)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_kv_line, Input::pairs)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_begin, Input::pem)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_schemes, Input::schemes)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_prefixes, Input::prefixes)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_quoted_passwords, Input::quoted_passwords)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_dotted_prefix, Input::dotted_prefix)->Arg(k1M)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(build_scan, realistic, Input::realistic)->Arg(k64K)->Arg(k1M)->Arg(k4M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_tags, Input::tags)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_kv_line, Input::pairs)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_begin, Input::pem)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_schemes, Input::schemes)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_prefixes, Input::prefixes)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_quoted_passwords, Input::quoted_passwords)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_dotted_prefix, Input::dotted_prefix)->Arg(k1M)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(redaction, realistic, Input::realistic)->Arg(k64K)->Arg(k1M)->Arg(k4M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_tags, Input::tags)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_kv_line, Input::pairs)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_begin, Input::pem)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_schemes, Input::schemes)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_prefixes, Input::prefixes)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_quoted_passwords, Input::quoted_passwords)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_dotted_prefix, Input::dotted_prefix)->Arg(k1M)->Unit(benchmark::kMillisecond);

namespace {

namespace fs = std::filesystem;

// One run of a whole process: wall time and the CPU time it used.
struct ProcessRun {
  double wall = 0, cpu = 0;
};

// Runs argv in `dir` with its output discarded, pinned to `cpu`; nullopt when it cannot be run or fails.
std::optional<ProcessRun> run_process(const std::vector<std::string>& argv, const fs::path& dir, int cpu) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  const double wall = std::chrono::duration<double>(end - start).count();
  return ProcessRun{wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

struct WholeProcess {
  std::string name;
  std::vector<std::string> argv_before_file;
  fs::path dir;
  std::optional<ProcessRun> best_empty, best_full;
};

constexpr std::size_t k16M = 16u << 20;

int first_allowed_cpu() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) return c;
  return 0;
}

// Times the process on the empty file (the cost of starting it) and on the 16 MiB text; keeps the
// fastest of each.
void whole_process(benchmark::State& state, WholeProcess* proc, const fs::path* file, const fs::path* empty) {
  const int cpu = first_allowed_cpu();
  for (auto _ : state) {
    auto args = proc->argv_before_file;
    args.push_back(file->string());
    auto full = run_process(args, proc->dir, cpu);
    args.back() = empty->string();
    auto bare = run_process(args, proc->dir, cpu);
    if (!full || !bare) {
      state.SkipWithError("the process failed");
      return;
    }
    state.SetIterationTime(full->wall);
    if (!proc->best_full || full->wall < proc->best_full->wall) proc->best_full = full;
    if (!proc->best_empty || bare->wall < proc->best_empty->wall) proc->best_empty = bare;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k16M));
}

fs::path probe_path(const char* argv0) {
  if (const char* set = std::getenv("MURN_BENCH_PROBE"); set && *set) return set;
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) self = argv0;
  return self.parent_path().parent_path() / "tests" / "murn_probe";
}

fs::path secretlint_dir() {
  if (const char* set = std::getenv("MURN_BENCH_SECRETLINT"); set && *set) return set;
  return "/tmp/secretlint-bench";
}

// CPU time of this thread, in seconds.
double thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How many times as long each hostile input takes as realistic text of the same size (1 MiB), in
// CPU time. The machine's speed drifts while the benchmarks run one after another, so each hostile
// input is timed in turns with realistic text and the fastest of each is compared.
void print_ratios() {
  constexpr std::size_t kSize = 1 << 20;
  constexpr int kTurns = 15;
  const std::string base = input(Input::realistic, kSize);
  auto held = held_keys();
  struct Family {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const Family families[] = {
      {"message_check", [&](const std::string& t) { benchmark::DoNotOptimize(held->check(t)); }},
      {"build_scan", [](const std::string& t) { benchmark::DoNotOptimize(murn::findings::scan_content("src/app.js", t)); }},
      {"redaction", [](const std::string& t) { benchmark::DoNotOptimize(murn::findings::redact_content(t)); }},
  };
  const std::pair<const char*, Input> shapes[] = {
      {"hostile_tags", Input::tags},         {"hostile_kv_line", Input::pairs},
      {"hostile_begin", Input::pem},         {"hostile_schemes", Input::schemes},
      {"hostile_prefixes", Input::prefixes}, {"hostile_quoted_passwords", Input::quoted_passwords},
      {"hostile_dotted_prefix", Input::dotted_prefix},
  };
  std::printf("Each hostile input against realistic text of the same size (1 MiB, CPU time, fastest of %d turns):\n",
              kTurns);
  for (const auto& family : families) {
    for (const auto& [name, kind] : shapes) {
      const std::string text = input(kind, kSize);
      double best_base = 1e9, best_text = 1e9;
      for (int turn = 0; turn < kTurns; ++turn) {
        double t0 = thread_cpu();
        family.run(base);
        double t1 = thread_cpu();
        family.run(text);
        double t2 = thread_cpu();
        best_base = std::min(best_base, t1 - t0);
        best_text = std::min(best_text, t2 - t1);
      }
      std::printf("  %-14s %-26s %.2f times as long\n", family.name, name, best_text / std::max(best_base, 1e-9));
    }
  }
}

void print_process(const WholeProcess& p) {
  if (!p.best_full || !p.best_empty) return;
  const double mb = static_cast<double>(k16M) / 1e6;
  const double beyond_start = std::max(p.best_full->wall - p.best_empty->wall, 1e-9);
  std::printf("%-11s 16 MiB: %.3f s whole process (%.0f MB/s, %.3f s CPU); starting on an empty file %.3f s; "
              "the text itself %.3f s (%.0f MB/s)\n",
              p.name.c_str(), p.best_full->wall, mb / p.best_full->wall, p.best_full->cpu, p.best_empty->wall,
              beyond_start, mb / beyond_start);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The whole-process files live in a folder of their own, removed at the end.
  char folder[] = "/tmp/murn-keyscan-XXXXXX";
  const bool have_folder = ::mkdtemp(folder) != nullptr;
  const fs::path file = fs::path(folder) / "realistic.txt", empty = fs::path(folder) / "empty.txt";
  std::vector<std::unique_ptr<WholeProcess>> processes;
  if (have_folder) {
    std::ofstream(file, std::ios::binary) << realistic(k16M);
    std::ofstream(empty, std::ios::binary).flush();
    const fs::path probe = probe_path(argv[0]);
    if (::access(probe.c_str(), X_OK) == 0) {
      processes.push_back(std::make_unique<WholeProcess>(
          WholeProcess{"murn_probe", {probe.string(), "check-message"}, fs::path(folder), {}, {}}));
    } else {
      std::printf("murn_probe not found at %s (set MURN_BENCH_PROBE): no whole-process figures\n", probe.c_str());
    }
    const fs::path lint_dir = secretlint_dir(), lint = lint_dir / "node_modules" / ".bin" / "secretlint";
    if (::access(lint.c_str(), X_OK) == 0 &&
        fs::exists(lint_dir / "node_modules" / "@secretlint" / "secretlint-rule-preset-recommend")) {
      processes.push_back(std::make_unique<WholeProcess>(WholeProcess{
          "secretlint",
          {lint.string(), "--no-color", "--no-glob", "--secretlintrcJSON",
           R"({"rules":[{"id":"@secretlint/secretlint-rule-preset-recommend"}]})"},
          lint_dir,
          {},
          {}}));
    } else {
      std::printf("secretlint not installed in %s (set MURN_BENCH_SECRETLINT): no comparison\n", lint_dir.c_str());
    }
    for (auto& p : processes)
      benchmark::RegisterBenchmark(("whole_process/" + p->name + "/16777216").c_str(), whole_process, p.get(), &file,
                                   &empty)
          ->UseManualTime()
          ->Iterations(p->name == "secretlint" ? 3 : 5)
          ->Unit(benchmark::kMillisecond);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  print_ratios();
  for (const auto& p : processes) print_process(*p);
  if (processes.size() == 2 && processes[0]->best_full && processes[1]->best_full)
    std::printf("secretlint takes %.1f times as long as murn_probe for the whole process\n",
                processes[1]->best_full->wall / processes[0]->best_full->wall);
  if (have_folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return 0;
}
