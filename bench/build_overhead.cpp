// The build pipeline's own cost over the whole road: a one-file 100 KB change to the script of a
// one-page project, with a stand-in service that answers at once, the real project history and
// receipt, and the page check's two passes over the page. Run twice: with a page opener that
// answers at once, and, when there is a display (run under scripts/headless), with the shell's
// WebKitGTK opener with its settle set to 0 ms, so that the figure holds the openings themselves
// and not the fixed wait after each page's load event.
// Prints the median whole build of each run and each step's share of it.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../murn-core/tests/support/capture_stderr.h"
#include "../murn-core/tests/support/http_stub.h"
#include "../murn-core/tests/support/temp_dir.h"
#include "murn/executor.h"
#include "murn/keyring.h"
#include "murn/message_check.h"
#include "murn/page_check.h"
#include "page_check.h"
#include "web_renderer.h"

using namespace murn;
using Clock = std::chrono::steady_clock;

namespace {

// Opens nothing: every page is clean at once.
class InstantOpener : public page_check::PageOpener {
 public:
  page_check::PageOpen open(const std::filesystem::path&) override { return page_check::PageOpen::clean(); }
};

struct Figures {
  std::vector<double> totals;
  std::map<std::string, double> step_ms;
  std::string trailer;
};

// `runs` builds of the project in a fresh folder, each changing the script to a new text.
bool run_builds(int runs, const std::shared_ptr<page_check::PageOpener>& opener, Figures& out) {
  testing::HttpStub stub;
  testing::TempDir dir;
  testing::TempDir app_data;
  const std::string old_text = "const filler = '" + std::string(100 * 1024, 'a') + "';\n";
  dir.write("index.js", old_text);
  dir.write("index.html", "<!doctype html>\n<title>Bench</title>\n<p>bench</p>\n<script src=\"index.js\"></script>\n");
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
  parts.app_data = app_data.path();
  std::string root = dir.path().string();
  parts.registry = [root](const executor::Service&) {
    return Result<std::vector<std::pair<std::string, std::string>>>(
        std::vector<std::pair<std::string, std::string>>{{"p1", root}});
  };
  parts.pages = [opener] { return page_check::build_pages(opener); };
  std::string current = "start";
  auto mark = Clock::now();
  parts.at_step = [&](std::string_view step) {
    auto now = Clock::now();
    out.step_ms[current] += std::chrono::duration<double, std::milli>(now - mark).count();
    current = std::string(step);
    mark = now;
  };

  for (int i = 0; i < runs; ++i) {
    std::string text = old_text;
    text[50 * 1024] = static_cast<char>('b' + i % 20);
    json answer = {{"files", json::array({{{"path", "index.js"}, {"content", text}, {"action", "modify"}}})}};
    stub.set("/executor/generate", {200, answer.dump()});
    current = "start";
    auto started = Clock::now();
    mark = started;
    testing::CaptureStderr quiet;
    auto result = executor::execute_blueprint(request, parts);
    parts.at_step("end");
    std::string log = quiet.text();
    quiet.restore();
    if (!result) {
      std::fprintf(stderr, "build %d failed: %s\n", i, result.error().c_str());
      return false;
    }
    out.totals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    auto at = log.find("verdict over ");
    out.trailer = at == std::string::npos ? "no verdict" : log.substr(at, log.find('\n', at) - at);
  }
  return true;
}

void report(const char* what, int runs, const Figures& f) {
  std::vector<double> sorted = f.totals;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double t : f.totals) sum += t;
  std::printf("%s, %d builds: median %.1f ms, min %.1f ms, max %.1f ms (page check: %s)\n", what, runs,
              sorted[sorted.size() / 2], sorted.front(), sorted.back(), f.trailer.c_str());
  std::printf("  share of each step (time until the next step began):\n");
  for (const auto& [step, ms] : f.step_ms)
    if (step != "end") std::printf("    %-14s %8.2f ms  %5.1f%%\n", step.c_str(), ms / runs, 100.0 * ms / sum);
}

}  // namespace

int main(int argc, char** argv) {
  murn::shell::choose_web_renderer();
  const int runs = 15;
  std::printf("build_overhead: one-page project, one-file 100 KB script change, whole road "
              "(write, both page passes, tests, commit, receipt); %ld cores online\n",
              ::sysconf(_SC_NPROCESSORS_ONLN));
  Figures instant;
  if (!run_builds(runs, std::make_shared<InstantOpener>(), instant)) return 1;
  report("fake page opener (answers at once)", runs, instant);
  std::fflush(stdout);

  if (!gtk_init_check(&argc, &argv)) {
    std::printf("real WebKitGTK page opener: not measured, no display (run under scripts/headless)\n");
    return 0;
  }
  testing::TempDir filters;
  auto real = std::make_shared<shell::page_check::WebviewPageOpener>(filters.path() / "filters", 0u);
  Figures webkit;
  bool ok = false;
  shell::page_check::run_with_main_loop([&] { ok = run_builds(runs, real, webkit); });
  if (!ok) return 1;
  char what[160];
  std::snprintf(what, sizeof what,
                "real WebKitGTK page opener, settle set to 0 ms (the shell waits %u ms after each load; not included)",
                shell::page_check::settle_ms);
  report(what, runs, webkit);
  return 0;
}
