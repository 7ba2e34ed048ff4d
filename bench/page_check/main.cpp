// Opening times of the page-check window beyond its fixed 1.5 s settle: cold (the first opening
// of a process, its web process just starting), warm (a prepared view, as between a build's
// pages), back to back (no pause between openings), and one build's two passes over three pages
// on two cores against the 14-second clock. Run under scripts/headless; prints its figures.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "murn/page_check.h"
#include "page_check.h"
#include "web_renderer.h"

namespace fs = std::filesystem;
namespace pc = murn::page_check;
using Clock = std::chrono::steady_clock;

namespace {

fs::path fixture() {
  std::string tmpl = (fs::temp_directory_path() / "murn-bench-pages-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir / "index.html") << "<!doctype html><html><head><link rel=stylesheet href=style.css></head>"
                                       "<body><h1>Shop</h1><ul id=list></ul><script src=app.js></script></body></html>";
  std::ofstream(dir / "about.html") << "<!doctype html><html><body><p>About us</p><script src=app.js></script></body></html>";
  std::ofstream(dir / "contact.html") << "<!doctype html><html><body><form><input name=q></form></body></html>";
  std::ofstream(dir / "style.css") << "body{font-family:sans-serif;margin:2em}h1{color:#345}";
  std::ofstream(dir / "app.js") << "const l=document.getElementById('list');"
                                   "if(l){for(let i=0;i<50;i++){const li=document.createElement('li');"
                                   "li.textContent='item '+i;l.appendChild(li);}}";
  return dir;
}

// Elapsed milliseconds since `start` minus the settle time, so only the extra cost is left; if
// settle_ms were 1500, an opening of 1730 ms gives 230, and one shorter than the settle gives a
// negative figure.
long beyond_settle(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) -
         static_cast<long>(murn::shell::page_check::settle_ms);
}

// Takes the samples by value, so sorting leaves the caller's list alone; an empty list prints
// nothing.
void report(const char* what, std::vector<long> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // Nearest-rank quantile: index q*(n-1) rounded; with n=5, p50 picks index 2 and p95 picks 4.3,
  // truncated to 4 (the max); the min keeps the index inside the list.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  std::printf("%-34s n=%zu  p50=%ld ms  p95=%ld ms  max=%ld ms\n", what, ms.size(), at(0.5), at(0.95), ms.back());
}

// The path of this executable, used to start copies of itself.
std::string self_path() {
  char self[4096];
  // readlink writes no terminating NUL, so the text is cut to the returned length; a failure (-1)
  // gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

// Three modes: "--cold" times one opening in a fresh process, "--passes" runs the two-pass check,
// and no argument drives both as child processes besides measuring warm and back-to-back openings
// itself.
int main(int argc, char** argv) {
  murn::shell::choose_web_renderer();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_page_check: no display (run under scripts/headless)\n");
    return 1;
  }
  std::string mode = argc > 1 ? argv[1] : "";
  fs::path dir = fixture();
  // One opener serves every measurement of the process, so openings after the first reuse its
  // prepared view.
  auto opener = murn::shell::page_check::app_page_opener();

  if (mode == "--cold") {
    long ms = 0;
    murn::shell::page_check::run_with_main_loop([&] {
      auto start = Clock::now();
      opener.open(dir / "index.html");
      ms = beyond_settle(start);
    });
    // Only the number is printed, because the parent reads this line through popen.
    std::printf("%ld\n", ms);
    fs::remove_all(dir);
    return 0;
  }
  if (mode == "--passes") {
    murn::shell::page_check::run_with_main_loop([&] {
      std::vector<fs::path> pages = {dir / "index.html", dir / "about.html", dir / "contact.html"};
      // One clock shared by both passes, so elapsed_ms covers the whole check.
      pc::PassClock clock;
      auto before = pc::pass_before(pages, opener, clock);
      auto after = pc::pass_after(pages, opener, clock);
      std::size_t late = 0, clean = 0;
      for (const auto* pass : {&before, &after}) {
        for (const auto& r : *pass) {
          // A page counts as late only when it could not be checked for the out-of-time reason;
          // other could-not-check results are neither late nor clean.
          if (r.kind == pc::PageOpen::Kind::CouldNotCheck && r.text == pc::out_of_time_reason) ++late;
          if (r.kind == pc::PageOpen::Kind::Clean) ++clean;
        }
      }
      std::printf("three pages, two passes, two cores: %llu ms on the clock, %zu of 6 clean, %zu out of time: %s\n",
                  static_cast<unsigned long long>(clock.elapsed_ms()), clean, late,
                  late == 0 && clock.elapsed_ms() < 14000 ? "fits the 14-second clock" : "does NOT fit");
    });
    fs::remove_all(dir);
    return 0;
  }

  std::printf("page-check openings beyond the %u ms settle, %ld cores online\n", murn::shell::page_check::settle_ms,
              ::sysconf(_SC_NPROCESSORS_ONLN));
  // Flushed so the header comes before anything the child processes write to the same output.
  std::fflush(stdout);
  std::vector<long> cold;
  for (int i = 0; i < 5; ++i) {
    // Each cold sample is a new process, so its web process starts from nothing; the path is
    // quoted and the child's error output discarded.
    std::string cmd = "'" + self_path() + "' --cold 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64] = {0};
      // A child that prints no line adds no sample, so fewer than five cold figures can be
      // reported.
      if (std::fgets(buf, sizeof buf, p)) cold.push_back(std::atol(buf));
      ::pclose(p);
    }
  }
  report("cold (first opening of a process)", cold);

  std::vector<long> warm, back_to_back;
  murn::shell::page_check::run_with_main_loop([&] {
    // This first opening is not measured; it prepares the view so the loop below sees warm
    // openings.
    opener.open(dir / "index.html");
    for (int i = 0; i < 10; ++i) {
      // The 800 ms pause separates warm openings; the loop alternates between about.html and
      // index.html.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      auto start = Clock::now();
      opener.open(dir / (i % 2 ? "about.html" : "index.html"));
      warm.push_back(beyond_settle(start));
    }
    for (int i = 0; i < 6; ++i) {
      // No pause here, so each opening starts right after the previous one.
      auto start = Clock::now();
      opener.open(dir / "index.html");
      back_to_back.push_back(beyond_settle(start));
    }
  });
  report("warm (view prepared)", warm);
  report("back to back (no pause)", back_to_back);
  std::fflush(stdout);
  // The web processes inherit the affinity, so the whole check runs on two cores.
  std::string two_cores = "taskset -c 0,1 '" + self_path() + "' --passes 2>/dev/null";
  // A nonzero status from the shell or the child prints one failure line instead of the pass
  // figures.
  if (std::system(two_cores.c_str()) != 0) std::printf("the two-core run failed\n");
  fs::remove_all(dir);
  return 0;
}
