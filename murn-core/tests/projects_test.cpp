#include "murn/projects.h"


#include <gtest/gtest.h>


#include "murn/desktop.h"
#include "murn/files.h"
#include "murn/wide_folders.h"
#include "support/http_stub.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace murn {
namespace {

using testing::HttpStub;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const std::string token(64, 'a');
const std::string too_wide = "That folder is too big to be a project. Pick or create a folder just for this project.";

class Projects : public ::testing::Test {
 protected:
  Projects() {
    state.token = token;
    state.port = static_cast<std::uint16_t>(stub.port());
    state.desktop = desktop;
  }
  HttpStub stub;
  TempDir tmp;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  DaemonState state;
};

TEST_F(Projects, RefusesRelativeAndWideFoldersBeforeAnyRequest) {
  ScopedEnv home("HOME", (tmp / "home/ann").c_str());
  std::filesystem::create_directories(tmp / "home/ann/code");
  const std::pair<std::string, std::string> cases[] = {
      {"", "Project path must be absolute"},
      {"projects/site", "Project path must be absolute"},
      {"~/site", "Project path must be absolute"},
      {"/", too_wide},
      {(tmp / "home/ann").string(), too_wide},
      {(tmp / "home").string(), too_wide},
      {(tmp / "home/ann/code/../code/site").string(), too_wide},
      {(tmp / "home/ann/code/site/..").string(), too_wide},
      {(tmp / "home/ann/code/.git/site").string(), too_wide},
      {(tmp / "home/ann/.local/share/site").string(), too_wide},
      {"/home", too_wide},
      {"/etc/site", too_wide},
      {"/Library/site", too_wide},
  };
  for (const auto& [path, text] : cases) {
    EXPECT_EQ(projects::open_project(state, path).error(), text) << path;
    EXPECT_EQ(projects::create_project(state, path).error(), text) << path;
  }
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_FALSE(projects::refuse_wide_folder((tmp / "home/ann/code/./new-site").string()).has_value());
  EXPECT_FALSE(projects::refuse_wide_folder((tmp / "home/ann/code/new-site").string()).has_value());
}

TEST_F(Projects, HomeFromTheUserDatabaseWhenHomeIsEmpty) {
  ScopedEnv home("HOME", "");
  auto own = passwd_home();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(projects::refuse_wide_folder(own->string()), too_wide);
}

TEST_F(Projects, SendsThePathAsGivenAndReadsTheAnswer) {
  const std::string folder = (tmp / "code//site/").string();
  stub.set("/projects/open", {200, R"({"project_id":"p-1","status":"opened","extra":1})"});
  auto opened = projects::open_project(state, folder);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(to_json(*opened).dump(), R"({"project_id":"p-1","name":"","status":"opened","path":""})");
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_EQ(r.rfind("POST /projects/open HTTP/1.1\r\n", 0), 0u) << r;
  auto at = [&](const std::string& s) { return r.find(s); };
  ASSERT_NE(at("Authorization: Bearer " + token + "\r\n"), std::string::npos);
  ASSERT_NE(at("Host: 127.0.0.1:" + std::to_string(stub.port()) + "\r\n"), std::string::npos);
  ASSERT_NE(at("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), json({{"path", folder}}).dump());
}

TEST_F(Projects, UnreadableAnswersFailWhole) {
  const std::string folder = (tmp / "site").string();
  const std::pair<std::string, bool> answers[] = {
      {R"({"project_id":"p","name":"n","status":"s","path":"/x"})", true},
      {R"({"project_id":"p","name":null,"status":"s"})", false},
      {R"({"project_id":"p","name":"n"})", false},
      {R"({"project_id":"p","status":"s","status":"t"})", false},
      {R"(["p"])", false},
  };
  for (const auto& [body, readable] : answers) {
    stub.set("/projects", {200, body});
    auto created = projects::create_project(state, folder);
    EXPECT_EQ(created.ok(), readable) << body;
    if (!readable) {
      EXPECT_EQ(created.error().rfind("Failed to parse daemon response: ", 0), 0u) << created.error();
    }
  }
  stub.set("/projects", {200, R"([{"id":"a","name":"A","path":"/a","created_at":"t","x":1},{"id":"b","name":"B","path":"/b"}])"});
  EXPECT_EQ(projects::list_projects(state).error().rfind("Failed to parse daemon response: ", 0), 0u);
  stub.set("/projects", {500, "{}"});
  EXPECT_EQ(projects::list_projects(state).error(), "Daemon returned HTTP 500 Internal Server Error for /projects");
  EXPECT_EQ(projects::create_project(state, folder).error(),
            "Daemon returned HTTP 500 Internal Server Error for /projects");
  stub.set("/projects", {200, R"([{"id":"a","name":"A","path":"/a","created_at":"t","x":1}])"});
  EXPECT_EQ(list_projects(state).value().dump(), R"([{"id":"a","name":"A","path":"/a","created_at":"t"}])");
}

TEST(FindListedProject, FirstExactMatch) {
  std::vector<ProjectListItem> list = {{"a", "first", "/1", "t"}, {"A", "upper", "/2", "t"}, {"a", "second", "/3", "t"}};
  EXPECT_EQ(find_listed_project(list, "a")->name, "first");
  EXPECT_EQ(find_listed_project(list, "A")->name, "upper");
  EXPECT_FALSE(find_listed_project(list, "a ").has_value());
  EXPECT_FALSE(find_listed_project({}, "a").has_value());
}

TEST_F(Projects, CancelledPickerSendsNothing) {
  int changed = 0;
  desktop->queue_pick(std::nullopt);
  EXPECT_EQ(open_project_dialog(state, [&] { ++changed; }).value(), nullptr);
  EXPECT_EQ(create_project_dialog(state, [&] { ++changed; }).value(), nullptr);
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_EQ(changed, 0);
}

TEST_F(Projects, FailedOpenDoesNotRefresh) {
  int changed = 0;
  desktop->queue_pick(tmp / "site");
  stub.set("/projects/open", {404, "{}"});
  EXPECT_EQ(open_project_dialog(state, [&] { ++changed; }).error(),
            "Daemon returned HTTP 404 Not Found for /projects/open");
  EXPECT_EQ(changed, 0);
}

TEST_F(Projects, RevealShowsOnlyAListedAbsoluteFolder) {
  stub.set("/projects", {200, R"([{"id":"p-1","name":"A","path":"/srv/a","created_at":"t"},
                                   {"id":"p-2","name":"B","path":"rel/b","created_at":"t"}])"});
  EXPECT_EQ(reveal_project_folder(state, "p-1").value(), nullptr);
  ASSERT_EQ(desktop->revealed.size(), 1u);
  EXPECT_EQ(desktop->revealed[0], "/srv/a");

  CaptureStderr();
  EXPECT_EQ(reveal_project_folder(state, "p-2").error(), "The file manager didn't open.");
  EXPECT_EQ(reveal_project_folder(state, "p-9").error(), "The file manager didn't open.");
  desktop->fail_next("NotFound");
  EXPECT_EQ(reveal_project_folder(state, "p-1").error(), "The file manager didn't open.");
  stub.set("/projects", {503, "{}"});
  EXPECT_EQ(reveal_project_folder(state, "p-1").error(), "The file manager didn't open.");
  const std::string none = "[MURN Shell] Open in Finder: no registered folder for that project\n";
  EXPECT_EQ(GetCapturedStderr(), none + none + "[MURN Shell] Open in Finder failed: NotFound\n" + none);
  EXPECT_EQ(desktop->revealed.size(), 1u);
}

// The real service in a scratch data folder: a project created through the picker in a new folder
// is registered and listed.
TEST(ProjectsWithService, CreateThroughThePickerRegistersAndLists) {
  TempDir tmp;
  testing::ServiceProcess service(std::string(MURN_SOURCE_DIR) + "/murn-daemon", tmp / "data", token);
  if (!service.port()) GTEST_SKIP() << "the service did not start";
  auto desktop = std::make_shared<RecordingDesktop>();
  DaemonState state;
  state.token = token;
  state.port = static_cast<std::uint16_t>(service.port());
  state.desktop = desktop;

  const auto folder = tmp / "work/new-site";
  desktop->queue_pick(folder);
  int changed = 0;
  auto created = create_project_dialog(state, [&] { ++changed; });
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  const std::string id = (*created)["project_id"];
  EXPECT_EQ((*created)["path"], folder.string());

  auto listed = projects::list_projects(state);
  ASSERT_TRUE(listed.ok()) << listed.error();
  auto found = find_listed_project(*listed, id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, folder.string());
  EXPECT_EQ(found->name, "new-site");

  // Opening the same folder again finds the same project.
  desktop->queue_pick(folder);
  auto opened = open_project_dialog(state, [&] { ++changed; });
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)["project_id"], id);
  EXPECT_EQ(projects::list_projects(state)->size(), 1u);
}

}  // namespace
}  // namespace murn
