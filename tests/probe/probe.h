// murn_probe: a test driver whose subcommands call core functions on given input and print JSON or
// exact texts. Each area registers its subcommands in its own file with MURN_PROBE.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace murn::probe {

// A subcommand gets its arguments (after the subcommand name) and returns the exit status.
using Handler = std::function<int(const std::vector<std::string>& args)>;

struct Registrar {
  Registrar(std::string_view name, std::string_view usage, Handler handler);
};

// Reads all of standard input.
std::string read_stdin();
// Prints "usage: murn_probe <usage>" on stderr and returns 2.
int usage_error(std::string_view usage);

}  // namespace murn::probe

#define MURN_PROBE_CAT2(a, b) a##b
#define MURN_PROBE_CAT(a, b) MURN_PROBE_CAT2(a, b)
#define MURN_PROBE(name, usage)                                                                  \
  static int MURN_PROBE_CAT(probe_fn_, __LINE__)(const std::vector<std::string>& args);           \
  static ::murn::probe::Registrar MURN_PROBE_CAT(probe_reg_, __LINE__)(name, usage,               \
                                                                       MURN_PROBE_CAT(probe_fn_, __LINE__)); \
  static int MURN_PROBE_CAT(probe_fn_, __LINE__)([[maybe_unused]] const std::vector<std::string>& args)
