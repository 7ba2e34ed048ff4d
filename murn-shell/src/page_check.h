// The page-check window on WebKitGTK: one invisible view per opening, in an offscreen window with a
// fresh ephemeral web context, serving the page's folder on the project scheme and hearing the
// checker script's messages.
//
// `open` may be called from any thread but the GTK main thread: every WebKit call is carried to the
// main loop, and the caller waits on the answers for at most the 12-second budget. Nothing here
// blocks the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "murn/page_check.h"

namespace murn::shell::page_check {

namespace fs = std::filesystem;
using murn::page_check::PageOpen;

// The project scheme: "murn-page://project/<path below the page's folder>".
inline constexpr std::string_view project_scheme = "murn-page";
inline constexpr std::string_view checker_world = "MURNPageCheck";
inline constexpr std::string_view checker_handler = "murnPageCheck";
inline constexpr unsigned settle_ms = 1500;
inline constexpr unsigned budget_s = 12;

class WebviewPageOpener : public murn::page_check::PageOpener {
 public:
  // `filter_dir` is where the compiled content filter is kept (a folder of the application-data
  // folder); empty when there is none, and then only the dead proxy keeps the network out.
  // `settle` is how long a page runs after its load event before it is judged; only benches that
  // measure the opening itself change it.
  explicit WebviewPageOpener(fs::path filter_dir, unsigned settle = settle_ms);
  PageOpen open(const fs::path& page) override;

 private:
  fs::path filter_dir_;
  unsigned settle_;
};

// For programs that own the main thread (probes, tests, benches): runs `work` on a thread of its
// own while this thread turns the GTK main loop, so openings inside `work` are answered. Returns
// once `work` has returned.
void run_with_main_loop(const std::function<void()>& work);

// The opener for the application: its filter folder lies in the application-data folder.
WebviewPageOpener app_page_opener();

// The project-scheme address of a file below `root` ("murn-page://project/a%20b.html").
std::string page_url(const fs::path& root, const fs::path& file);
// The file below `root` a project-scheme address names; none for another scheme, a path that
// leaves `root` (also through a link), or a name that cannot be a file.
std::optional<fs::path> project_file(const fs::path& root, std::string_view url);

// "added code ({n} scripts, {m} in the file)" when a frame ran more script elements than its file
// declares; "a frame's file could not be read" when its file cannot be read; else none.
std::optional<std::string> added_code(const fs::path& root, std::string_view url, std::uint64_t counted);

// The scripts: the dialog, reach and media scripts run in the page's world, the checker in its own.
extern const std::string_view dialog_script;
extern const std::string_view reach_script;
extern const std::string_view media_script;
std::string checker_script(std::string_view token, std::string_view handler, unsigned settle_ms);

// The content filter's rules: no http, https, ws or ftp load of any kind.
extern const std::string_view outside_rules;

}  // namespace murn::shell::page_check
