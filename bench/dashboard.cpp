// Reading the dashboard's data from a ledger of 100,000 lines, one in a hundred broken.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "murn/bridge.h"

namespace {

std::filesystem::path make_fixture() {
  static std::filesystem::path dir;
  if (!dir.empty()) return dir;
  std::string tmpl = (std::filesystem::temp_directory_path() / "murn-bench-XXXXXX").string();
  dir = ::mkdtemp(tmpl.data());
  std::ofstream out(dir / "usage-ledger.jsonl");
  for (int i = 0; i < 100000; ++i) {
    if (i % 100 == 7) {
      out << "{\"time\":\"broken\n";
      continue;
    }
    out << R"({"time":"2026-12-15T10:00:00Z","provider":"anthropic","model":"claude-sonnet","kind":"chat",)"
        << R"("project_id":"p)" << (i % 7) << R"(","thread_id":"t)" << i << R"(","input_tokens":)" << 1200 + i
        << R"(,"output_tokens":)" << 300 + i % 50 << R"(,"cost_usd":0.0123,"cost_source":"table"})" << "\n";
  }
  return dir;
}

void BM_ReadBridge100kLedger(benchmark::State& state) {
  auto dir = make_fixture();
  for (auto _ : state) {
    auto data = murn::bridge::read_bridge({}, dir);
    benchmark::DoNotOptimize(data);
  }
  state.counters["unreadable"] = static_cast<double>(murn::bridge::read_ledger(dir).unreadable);
}
BENCHMARK(BM_ReadBridge100kLedger)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
