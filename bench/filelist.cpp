// The file list of a project tree of 20,000 entries (400 folders, each holding one folder of 48
// files: code, images and secret names), checked with the outgoing-text check over an empty keyring.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "murn/keyring.h"
#include "murn/message_check.h"
#include "murn/project_read.h"

namespace {

std::filesystem::path make_fixture() {
  static std::filesystem::path dir;
  if (!dir.empty()) return dir;
  std::string tmpl = (std::filesystem::temp_directory_path() / "murn-bench-XXXXXX").string();
  dir = ::mkdtemp(tmpl.data());
  const char* kinds[] = {".js", ".css", ".html", ".png", ".md", ".env", ".ts"};
  for (int d = 0; d < 400; ++d) {
    auto folder = dir / ("section" + std::to_string(d)) / "parts";
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::create_directory(folder);
    for (int f = 0; f < 48; ++f) std::ofstream(folder / ("file" + std::to_string(f) + kinds[f % 7]));
  }
  return dir;
}

void BM_FileList20kEntries(benchmark::State& state) {
  auto dir = make_fixture();
  auto check = murn::message_check::key_checker(
      std::make_shared<murn::HeldKeys>(std::make_shared<murn::MemorySecretStore>()));
  std::size_t listed = 0;
  for (auto _ : state) {
    auto list = murn::project_read::file_list(dir, check);
    listed = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_FileList20kEntries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
