// Subcommands for provider keys, key checks, projects and wide folders.
#include <iostream>

#include "murn/json.h"
#include "murn/wide_folders.h"
#include "probe.h"

// Prints {"code":N,"reason":"folder_…"|null} for PATH, judged as a project folder against the
// founder's home folder.
MURN_PROBE("wide-folder", "wide-folder PATH") {
  if (args.size() != 1) return murn::probe::usage_error("wide-folder PATH");
  auto code = murn::wide_project_folder(args[0], murn::home_folder());
  auto reason = murn::wide_folder_reason(code);
  murn::json out = {{"code", static_cast<int>(code)},
                    {"reason", reason.empty() ? murn::json(nullptr) : murn::json(std::string(reason))}};
  std::cout << out.dump() << "\n";
  return 0;
}
