#include <cstdio>
#include <iterator>
#include <map>

#include "probe.h"

namespace murn::probe {
namespace {

struct Entry {
  std::string usage;
  Handler handler;
};

std::map<std::string, Entry, std::less<>>& registry() {
  static std::map<std::string, Entry, std::less<>> r;
  return r;
}

}  // namespace

Registrar::Registrar(std::string_view name, std::string_view usage, Handler handler) {
  registry().emplace(std::string(name), Entry{std::string(usage), std::move(handler)});
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int usage_error(std::string_view usage) {
  std::cerr << "usage: murn_probe " << usage << "\n";
  return 2;
}

}  // namespace murn::probe

int main(int argc, char** argv) {
  using murn::probe::registry;
  std::ios::sync_with_stdio(false);
  if (argc < 2 || std::string_view(argv[1]) == "--list") {
    for (const auto& [name, entry] : registry()) std::cout << entry.usage << "\n";
    return argc < 2 ? 2 : 0;
  }
  auto it = registry().find(std::string_view(argv[1]));
  if (it == registry().end()) {
    std::cerr << "murn_probe: unknown subcommand " << argv[1] << "\n";
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  int status = it->second.handler(args);
  std::cout.flush();
  return status;
}
