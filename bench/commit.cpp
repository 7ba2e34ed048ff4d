// Saving into a large history: a one-file commit and a build commit of one changed file in a
// repository of 10,000 tracked files (100 folders of 100) and 3,000 commits, with the founder's
// index holding all of them; and the 500-commit walk of the last-page answer over build commits
// that settled nothing.
#include <benchmark/benchmark.h>
#include <git2.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "murn/history.h"
#include "murn/page_check.h"

namespace {

namespace fs = std::filesystem;

void check(int rc, const char* what) {
  if (rc != 0) {
    const git_error* e = git_error_last();
    fprintf(stderr, "%s: %s\n", what, e ? e->message : "?");
    std::exit(1);
  }
}

fs::path make_fixture() {
  static fs::path dir;
  if (!dir.empty()) return dir;
  git_libgit2_init();
  std::string tmpl = (fs::temp_directory_path() / "murn-bench-XXXXXX").string();
  dir = ::mkdtemp(tmpl.data());
  // The bench signs as its own founder, whatever the machine's git settings hold.
  fs::create_directory(dir / "home");
  std::ofstream(dir / "home" / ".gitconfig") << "[user]\n\tname = Bench Founder\n\temail = bench@example.org\n";
  for (int level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM}) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, (dir / "home").c_str());
  }
  fs::path project = dir / "project";
  git_repository* repo = nullptr;
  git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  opts.flags = GIT_REPOSITORY_INIT_MKPATH;
  opts.initial_head = "main";
  check(git_repository_init_ext(&repo, project.c_str(), &opts), "init");
  git_index* index = nullptr;
  check(git_repository_index(&index, repo), "index");
  auto put = [&](const std::string& path, const std::string& bytes) {
    git_oid blob;
    check(git_blob_create_from_buffer(&blob, repo, bytes.data(), bytes.size()), "blob");
    git_index_entry e{};
    e.mode = GIT_FILEMODE_BLOB;
    e.id = blob;
    e.path = path.c_str();
    check(git_index_add(index, &e), "add");
  };
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      put("part" + std::to_string(d) + "/file" + std::to_string(f) + ".js", "// file " + std::to_string(d * 100 + f) + "\n");
    }
  }
  git_signature* sig = nullptr;
  check(git_signature_now(&sig, "Bench Founder", "bench@example.org"), "signature");
  git_oid parent{};
  for (int c = 0; c < 3000; ++c) {
    if (c > 0) put("part" + std::to_string(c % 100) + "/file0.js", "// change " + std::to_string(c) + "\n");
    git_oid tree_id, commit_id;
    check(git_index_write_tree(&tree_id, index), "tree");
    git_tree* tree = nullptr;
    check(git_tree_lookup(&tree, repo, &tree_id), "tree lookup");
    git_commit* p = nullptr;
    if (c > 0) check(git_commit_lookup(&p, repo, &parent), "parent");
    const git_commit* parents[1] = {p};
    std::string msg = "executor: change " + std::to_string(c) + "\n\nMURN-Page-Check: not-judged\n";
    check(git_commit_create(&commit_id, repo, "HEAD", sig, sig, nullptr, msg.c_str(), tree, c > 0 ? 1 : 0,
                            c > 0 ? parents : nullptr),
          "commit");
    git_commit_free(p);
    git_tree_free(tree);
    parent = commit_id;
  }
  check(git_index_write(index), "index write");
  git_signature_free(sig);
  git_index_free(index);
  git_repository_free(repo);
  return dir;
}

void BM_CommitOneFileIn10kFiles(benchmark::State& state) {
  fs::path project = make_fixture() / "project";
  static int n = 0;
  for (auto _ : state) {
    auto made = murn::executor::commit_one_file("decision: bench\n", ".murn/truth/decisions/bench.json",
                                                "{\"n\":" + std::to_string(++n) + "}", project);
    if (!made) state.SkipWithError(made.error().c_str());
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_CommitOneFileIn10kFiles)->Unit(benchmark::kMillisecond);

void BM_BuildCommitOfOneChangeIn10kFiles(benchmark::State& state) {
  fs::path project = make_fixture() / "project";
  static int n = 0;
  for (auto _ : state) {
    std::vector<murn::executor::FileToCommit> files{{"part7/file3.js", "// build " + std::to_string(++n) + "\n"}};
    auto made = murn::executor::commit_exact("executor: bench\n\nMURN-Page-Check: not-judged\n", files, {}, project);
    if (!made) state.SkipWithError(made.error().c_str());
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_BuildCommitOfOneChangeIn10kFiles)->Unit(benchmark::kMillisecond);

void BM_LastPageWalkOf500Commits(benchmark::State& state) {
  fs::path project = make_fixture() / "project";
  for (auto _ : state) benchmark::DoNotOptimize(murn::page_check::last_build_opened_the_page(project));
}
BENCHMARK(BM_LastPageWalkOf500Commits)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::path dir = make_fixture();
  fs::remove_all(dir, ec);
  return 0;
}
