// Subcommands for the page check: the page choice of a project, and one opening with the real
// page-check window (needs a display: run under scripts/headless).
#include <gtk/gtk.h>

#include <iostream>

#include "murn/files.h"
#include "murn/json.h"
#include "murn/page_check.h"
#include "page_check.h"
#include "probe.h"

namespace pc = murn::page_check;

namespace {

constexpr std::string_view pages_usage = "pages PROJECT [--touched PATH]...";
constexpr std::string_view open_usage = "page-open FILE";

std::string_view reason_code(pc::NoCheck::Kind k) {
  using K = pc::NoCheck::Kind;
  switch (k) {
    case K::NoPage: return "no_page";
    case K::NoFrontPage: return "no_front_page";
    case K::ToolFile: return "tool_file";
    case K::Shortcut: return "shortcut";
    case K::TooManyFiles: return "too_many_files";
    case K::UnreadableFolder: return "unreadable_folder";
    case K::LoadsLikeWebsite: return "loads_like_website";
    case K::NeedsTool: return "needs_tool";
    case K::CouldNotRead: return "could_not_read";
    case K::Outside: return "outside";
    case K::UnreadableBefore: return "unreadable_before";
    case K::NothingWritten: return "nothing_written";
    case K::WriteUnfinished: return "write_unfinished";
  }
  return "";
}

std::string_view open_code(pc::PageOpen::Kind k) {
  switch (k) {
    case pc::PageOpen::Kind::Clean: return "clean";
    case pc::PageOpen::Kind::Errors: return "errors";
    case pc::PageOpen::Kind::CouldNotCheck: return "could_not_check";
    case pc::PageOpen::Kind::NotJudged: return "not_judged";
    case pc::PageOpen::Kind::NotThereBefore: return "not_there_before";
  }
  return "";
}

}  // namespace

// Each touched path is written with the text it has on disk now (empty when it has none).
// {"pages":"open","open":[...]} | {"pages":"too_many","qualified":N} |
// {"pages":"no_check","reason":CODE,"path":TEXT,"what":TEXT,"line":TEXT|null}
MURN_PROBE("pages", pages_usage) {
  if (args.empty()) return murn::probe::usage_error(pages_usage);
  std::filesystem::path project = args[0];
  std::vector<pc::PlannedWrite> writes;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i] != "--touched" || i + 1 >= args.size()) return murn::probe::usage_error(pages_usage);
    auto text = murn::read_file(project / args[i + 1]);
    writes.push_back({args[i + 1], text ? *text : std::string()});
  }
  pc::Pages pages = pc::choose_pages(project, writes);
  murn::ordered_json out;
  switch (pages.kind) {
    case pc::Pages::Kind::Open: {
      out["pages"] = "open";
      out["open"] = murn::ordered_json::array();
      for (const auto& p : pages.open) out["open"].push_back(p.string());
      break;
    }
    case pc::Pages::Kind::TooMany:
      out["pages"] = "too_many";
      out["qualified"] = pages.qualified;
      break;
    case pc::Pages::Kind::NoCheck: {
      out["pages"] = "no_check";
      out["reason"] = reason_code(pages.reason.kind);
      out["path"] = pages.reason.path;
      out["what"] = pages.reason.what;
      auto line = pc::stopped_line(pages.reason, false);
      out["line"] = line ? murn::ordered_json(*line) : murn::ordered_json(nullptr);
      break;
    }
  }
  std::cout << out.dump() << "\n";
  return 0;
}

// {"open": "clean"|"errors"|"could_not_check"|"not_judged", "errors":[{"message","source","line"}], "reason": TEXT}
// The opener's log lines go to standard error. Any further FILEs are opened one after another in
// the same process, one JSON line each.
MURN_PROBE("page-open", open_usage) {
  if (args.empty()) return murn::probe::usage_error(open_usage);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "murn_probe: no display (run under scripts/headless)\n";
    return 1;
  }
  murn::shell::page_check::WebviewPageOpener opener = murn::shell::page_check::app_page_opener();
  std::vector<pc::PageOpen> results;
  // The opener waits on the main loop, so it runs on a thread of its own while the loop turns here.
  murn::shell::page_check::run_with_main_loop([&] {
    for (const std::string& file : args) results.push_back(opener.open(file));
  });
  for (const pc::PageOpen& r : results) {
    murn::ordered_json out;
    out["open"] = open_code(r.kind);
    out["errors"] = murn::ordered_json::array();
    for (const auto& e : r.errors) {
      murn::ordered_json je;
      je["message"] = e.message;
      je["source"] = e.source;
      je["line"] = e.line;
      out["errors"].push_back(je);
    }
    out["reason"] = r.text;
    std::cout << out.dump() << "\n";
  }
  return 0;
}
