// The project registry as the background service keeps it: listing, opening and creating projects
// (GET /projects, POST /projects/open, POST /projects), the checks a folder passes before it is sent,
// the folder pickers and the reveal of a project's folder. The shell keeps no registry state.
//
// Failures are single texts: "Project path must be absolute", the too-wide sentence, the client
// frame's texts ("Failed to reach daemon at {}: {}", "Daemon returned HTTP {} for /projects",
// "Failed to parse daemon response: {}"), and "The file manager didn't open." for a reveal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/command.h"
#include "murn/json.h"
#include "murn/result.h"
#include "murn/state.h"

namespace murn {

// One registered project as the service lists it.
struct ProjectListItem {
  std::string id;
  std::string name;
  std::string path;        // the folder as the service stored it
  std::string created_at;  // the service's own format
};

// The service's answer to an open or a create.
struct ProjectMutationResponse {
  std::string project_id;
  std::string name;    // empty when absent
  std::string status;  // passed on unread
  std::string path;    // empty when absent
};

// Written with every key, in the order above.
ordered_json to_json(const ProjectListItem& item);
ordered_json to_json(const ProjectMutationResponse& response);

// Strict readers: unknown keys ignored; a missing required key, a wrong type or a null (also for a
// defaulted key) fails with the reason.
Result<std::vector<ProjectListItem>> read_project_list(const json& value);
Result<ProjectMutationResponse> read_project_mutation(const json& value);

// The first item whose id equals `id` byte for byte.
std::optional<ProjectListItem> find_listed_project(std::vector<ProjectListItem> projects, std::string_view id);

namespace projects {

// The too-wide sentence when `path` has a ".." part or wide_project_folder (home from home_folder())
// calls it too wide; none for an acceptable folder (which need not exist yet).
std::optional<std::string> refuse_wide_folder(const std::string& path);

// The service calls, 10 seconds each, through the client frame with the state's token and port.
Result<std::vector<ProjectListItem>> list_projects(const DaemonState& state);
Result<ProjectMutationResponse> open_project(const DaemonState& state, const std::string& path);
Result<ProjectMutationResponse> create_project(const DaemonState& state, const std::string& path);

}  // namespace projects

// Command bodies.
Reply list_projects(const DaemonState& state);
// The folder picker (through state.desktop, may make a new folder), then an open or a create of the
// chosen folder. A cancelled picker answers null and sends nothing; after a success `changed` runs
// (the shell's Open Recent refresh; it must not block). Call from a worker thread.
Reply open_project_dialog(const DaemonState& state, const std::function<void()>& changed);
Reply create_project_dialog(const DaemonState& state, const std::function<void()>& changed);
// Shows the listed folder of `project_id` in the file manager; null once asked.
Reply reveal_project_folder(const DaemonState& state, const std::string& project_id);

}  // namespace murn
