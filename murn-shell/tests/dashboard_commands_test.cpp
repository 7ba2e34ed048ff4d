/*
 * Tests dashboard commands through the real table, with app data kept in a temporary folder. The
 * tests cover bridge_read with no service answering, the update download link that opens only on
 * the maker's host, and tab icons picked, read and cleared through the recording desktop. call
 * runs one main-thread job only for task commands and turns a missing answer into a failure.
 */
#include <gtest/gtest.h>

#include "commands.h"
#include "fake_platform.h"
#include "murn/state.h"
#include "support/temp_dir.h"
#include "worker_pool.h"

namespace murn::shell {
namespace {

using murn::testing::TempDir;
using testing::FakePlatform;

struct DashboardCommands : ::testing::Test {
  TempDir app_data;
  DaemonState state;
  FakePlatform app;
  WorkerPool pool{2};
  Dispatcher dispatcher{command_table(), state, app, pool,
                        [this](std::function<void()> fn) { app.run_on_main(std::move(fn)); }};

  void SetUp() override { state.app_data = app_data.path(); }

  Reply call(const std::string& name, json payload, bool task) {
    std::optional<Reply> answer;
    dispatcher.dispatch(name, std::move(payload), [&](Reply r) { answer = std::move(r); });
    if (task) {
      EXPECT_TRUE(app.drain(1));
    }
    return answer ? std::move(*answer) : Reply(fail("no answer"));
  }
};

TEST_F(DashboardCommands, BridgeReadAnswersWithTheServiceDown) {
  // A ledger line that is not valid JSON is counted under ledger_unreadable, and the read still
  // succeeds.
  app_data.write("usage-ledger.jsonl", "{\"broken\"\n");
  Reply r = call("bridge_read", {{"projects", json::array({{{"id", "p1"}, {"name", "Site"}}})}}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  auto data = json::parse(answer_text(*r));
  // With no service answering, the project list comes back empty.
  EXPECT_EQ(data["projects"], json::array());
  EXPECT_EQ(data["ledger_unreadable"], 1);
  // projects must be an array; a string fails the call.
  EXPECT_FALSE(call("bridge_read", {{"projects", "p1"}}, true).ok());
}

TEST_F(DashboardCommands, DownloadPageOnlyOnTheMakerHost) {
  Reply refused = call("open_update_download", {{"url", "https://example.com/download"}}, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "open_update_download: refused");
  // Spaces around the URL are trimmed before the host check, and the trimmed URL is the one
  // opened.
  Reply opened = call("open_update_download", {{"url", "  https://quorvane.com/download  "}}, false);
  ASSERT_TRUE(opened.ok());
  auto& desktop = static_cast<RecordingDesktop&>(app.desktop());
  ASSERT_EQ(desktop.opened.size(), 1u);
  EXPECT_EQ(desktop.opened[0], "https://quorvane.com/download");
  desktop.fail_next("NotFound");  // desktop failures carry the error kind
  // The reply leaves out the failure kind and says only that the open failed.
  EXPECT_EQ(call("open_update_download", {{"url", "https://quorvane.com/"}}, false).error(),
            "open_update_download: open failed");
}

TEST_F(DashboardCommands, TabIconsWithoutServiceOrPick) {
  Reply none = call("tab_icon_get", {{"projectId", "p1"}}, true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
  // A cancelled picker answers null and keeps nothing.
  Reply cancelled = call("tab_icon_pick", {{"projectId", "p1"}}, true);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());
  // No tab-icons folder is made until a picture is actually chosen.
  EXPECT_FALSE(std::filesystem::exists(app_data / "tab-icons"));
  // A picked image is kept and answered as the current icon.
  auto& desktop = static_cast<RecordingDesktop&>(app.desktop());
  // queue_pick sets the file that the next picker call returns; its extension is upper case and
  // its bytes start with the PNG file signature.
  desktop.queue_pick(app_data.write("Logo.PNG", "\x89PNG\r\n\x1a\nxx"));
  Reply picked = call("tab_icon_pick", {{"projectId", "p1"}}, true);
  ASSERT_TRUE(picked.ok());
  EXPECT_TRUE((*picked)["picked"].get<bool>());
  Reply cleared = call("tab_icon_clear", {{"projectId", "p1"}}, true);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->is_null());
}

}  // namespace
}  // namespace murn::shell
