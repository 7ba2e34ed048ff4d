/*
 * A test driver that dispatches its first argument to a named subcommand and passes it the
 * remaining arguments. Subcommands are added to a name-ordered map by Registrar constructors,
 * which run during static initialization. With no subcommand, or with "--list", main prints every
 * registered usage line. When built with MURN_PROBE_HANDS_ON, listings and unknown names first try
 * hand_on, and fall back to local handling only if it returns. Each handler's return value becomes
 * the exit status, and 2 marks a usage problem.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>

#include "probe.h"
#ifdef MURN_PROBE_SHELL
#include "web_renderer.h"
#endif

namespace murn::probe {
namespace {

struct Entry {
  std::string usage;
  Handler handler;
};

// Function-local static, so the map is built on first use even when a Registrar in another
// translation unit runs first; std::less<> lets find take a string_view without building a
// std::string.
std::map<std::string, Entry, std::less<>>& registry() {
  static std::map<std::string, Entry, std::less<>> r;
  return r;
}

}  // namespace

Registrar::Registrar(std::string_view name, std::string_view usage, Handler handler) {
  // emplace keeps the first entry for a name, so a second registration under the same name is
  // silently dropped.
  registry().emplace(std::string(name), Entry{std::string(usage), std::move(handler)});
}

std::string read_stdin() {
  // Reads to end of file, so the caller blocks until standard input is closed.
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int usage_error(std::string_view usage) {
  std::cerr << "usage: murn_probe " << usage << "\n";
  return 2;
}

#ifdef MURN_PROBE_HANDS_ON
namespace {

// Runs the driver that holds every subcommand, beside this one, in place of this process; returns
// only when it cannot be run.
void hand_on(char** argv) {
  std::error_code ec;
  // On failure it returns at once and the caller goes on with local handling.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const std::string other = (self.parent_path() / MURN_PROBE_HANDS_ON).string();
  // `other` stays alive through execv, which either replaces the process or returns here with
  // errno set.
  argv[0] = const_cast<char*>(other.c_str());
  ::execv(other.c_str(), argv);
  std::cerr << "murn_probe: cannot run " << other << ": " << std::strerror(errno) << "\n";
}

}  // namespace
#endif

}  // namespace murn::probe

int main(int argc, char** argv) {
#ifdef MURN_PROBE_SHELL
  murn::shell::choose_web_renderer();
#endif
  using murn::probe::registry;
  // Unties iostreams from C stdio; the explicit flush before returning still pushes out buffered
  // output.
  std::ios::sync_with_stdio(false);
  if (argc < 2 || std::string_view(argv[1]) == "--list") {
#ifdef MURN_PROBE_HANDS_ON
    murn::probe::hand_on(argv);
#endif
    for (const auto& [name, entry] : registry()) std::cout << entry.usage << "\n";
    // A requested listing exits 0; a missing subcommand prints the same list but exits 2.
    return argc < 2 ? 2 : 0;
  }
  auto it = registry().find(std::string_view(argv[1]));
  if (it == registry().end()) {
#ifdef MURN_PROBE_HANDS_ON
    murn::probe::hand_on(argv);
#endif
    std::cerr << "murn_probe: unknown subcommand " << argv[1] << "\n";
    return 2;
  }
  // For "murn_probe file-list /p", args is {"/p"}.
  std::vector<std::string> args(argv + 2, argv + argc);
  int status = it->second.handler(args);
  std::cout.flush();
  return status;
}
