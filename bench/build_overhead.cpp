// The build pipeline's own cost: a one-file 100 KB change with a stand-in service that answers at
// once, the real project history and receipt, and no page settle (the page check opens nothing).
// Prints the median whole build and each step's share of it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../murn-core/tests/support/capture_stderr.h"
#include "../murn-core/tests/support/http_stub.h"
#include "../murn-core/tests/support/temp_dir.h"
#include "murn/executor.h"
#include "murn/keyring.h"
#include "murn/message_check.h"

using namespace murn;
using Clock = std::chrono::steady_clock;

int main() {
  testing::HttpStub stub;
  testing::TempDir dir;
  const std::string old_text(100 * 1024, 'a');
  std::string new_text = old_text;
  new_text[50 * 1024] = 'b';
  dir.write("index.js", old_text);
  dir.write(".murn/truth/blueprints/plan-1.json", R"({"steps":[{"files_to_modify":["index.js"]}]})");
  stub.set("/executor/test", {200, R"({"status":"not_run","passed":0,"failed":0,"output":"none"})"});
  stub.set("/projects/p1/truth/decisions?status=active", {200, R"({"decisions":[],"unreadable":[]})"});

  executor::BuildRequest request;
  request.service = executor::Service{static_cast<std::uint16_t>(stub.port()), std::string(64, 'a')};
  request.provider = "openai";
  request.model = "m";
  request.blueprint_id = "plan-1";
  request.project_id = "p1";
  request.api_key = "sk-bench";
  request.project_root = dir.path().string();
  request.stop = std::make_shared<std::atomic<bool>>(false);
  request.key_checker = message_check::key_checker(std::make_shared<HeldKeys>(std::make_shared<MemorySecretStore>()));
  executor::BuildParts parts;
  std::array<std::uint8_t, 32> seed{};
  seed[3] = 9;
  auto key = signing::KeyPair::from_seed(seed);
  parts.signing_key = [key] { return Result<signing::KeyPair>(key); };
  std::string root = dir.path().string();
  parts.registry = [root](const executor::Service&) {
    return Result<std::vector<std::pair<std::string, std::string>>>(
        std::vector<std::pair<std::string, std::string>>{{"p1", root}});
  };
  std::map<std::string, double> step_ms;
  std::string current = "start";
  auto mark = Clock::now();
  parts.at_step = [&](std::string_view step) {
    auto now = Clock::now();
    step_ms[current] += std::chrono::duration<double, std::milli>(now - mark).count();
    current = std::string(step);
    mark = now;
  };

  const int runs = 15;
  std::vector<double> totals;
  for (int i = 0; i < runs; ++i) {
    // Each build changes the file to a new text, so every run writes, commits and signs.
    std::string text = new_text;
    text[60 * 1024] = static_cast<char>('c' + i % 20);
    json answer = {{"files", json::array({{{"path", "index.js"}, {"content", text}, {"action", "modify"}}})}};
    stub.set("/executor/generate", {200, answer.dump()});
    current = "start";
    auto started = Clock::now();
    mark = started;
    testing::CaptureStderr quiet;
    auto result = executor::execute_blueprint(request, parts);
    parts.at_step("end");
    quiet.restore();
    if (!result) {
      std::fprintf(stderr, "build %d failed: %s\n", i, result.error().c_str());
      return 1;
    }
    totals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::vector<double> sorted = totals;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double t : totals) sum += t;
  std::printf("build_overhead: one-file 100 KB change, %d builds: median %.1f ms, min %.1f ms, max %.1f ms (target < 300 ms)\n",
              runs, sorted[runs / 2], sorted.front(), sorted.back());
  std::printf("share of each step (time until the next step began):\n");
  for (const auto& [step, ms] : step_ms)
    if (step != "end") std::printf("  %-14s %6.2f ms  %5.1f%%\n", step.c_str(), ms / runs, 100.0 * ms / sum);
  return 0;
}
