// The compiled application configuration: identity, the main window, package information and the
// embedded interface. There is no settings file.
#pragma once

#include <optional>
#include <string>

#include "assets.h"
#include "murn/result.h"

namespace murn::shell {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  std::string suffix;  // "-beta.1", "+build.5" or both, as written
  std::string text() const;
};

// Parses a semantic version ("0.1.0", "2.0.0-beta.1+exp"); nullopt when it does not parse.
std::optional<Version> parse_version(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "MURN";
  int width = 1200, height = 800;
  int min_width = 900, min_height = 600;
  bool centred = true;
  bool resizable = true;
};

// The main window's default and least sizes. The configured sizes are the page's; the menu bar of
// `bar_height` pixels sits above the page, so the window is that much taller.
struct WindowSizes {
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};
WindowSizes window_sizes(const WindowConfig& wc, int bar_height);

struct PackageInfo {
  std::string name = "MURN";
  std::string package_name = "murn-shell";
  std::string authors;
  std::string description;
};

struct AppContext {
  std::string product_name;
  Version version;
  std::string bundle_id;
  WindowConfig main_window;
  PackageInfo package;
  std::optional<std::string> dev_server_url;  // never used: start-up passes the flag off
  AssetTable assets{embedded_assets()};
};

// Builds the configuration. Throws when a compiled value is unusable (a version that does not parse,
// an asset table without "/index.html").
AppContext generated_context();

// Runs generated_context on a thread with an 8 MiB stack and waits for it. Fails with the builder's
// error text; a thread that cannot be created is fatal to the caller ("unable to create thread with
// 8MiB stack").
Result<AppContext> build_context_on_big_stack();

}  // namespace murn::shell
