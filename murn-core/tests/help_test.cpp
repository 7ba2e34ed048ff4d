#include "murn/help.h"

#include <gtest/gtest.h>

#include "murn/desktop.h"
#include "murn/logging.h"
#include "murn/waits.h"
#include "support/temp_dir.h"

namespace murn {
namespace {

using testing::TempDir;

TEST(HelpMailto, EncodesSubjectAndVersionBody) {
  auto link = help_mailto("1.4.0");
  EXPECT_EQ(link, "mailto:" + std::string(help_address()) +
                      "?subject=MURN%20help&body=%0A%0A%0AMURN%20version%201.4.0");
  EXPECT_NE(help_mailto("2.0.0-beta.1+build.5").find("MURN%20version%202.0.0-beta.1%2Bbuild.5"), std::string::npos);
}

TEST(RevealLogFile, NeedsAnExistingRegularFile) {
  TempDir tmp;
  auto desktop = std::make_shared<RecordingDesktop>();
  DaemonState state;
  state.app_data = tmp.path();
  state.desktop = desktop;

  auto none = reveal_log_file(state);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "reveal_log_file: no log file");

  std::filesystem::create_directories(tmp / "folder-log");
  state.log_file = tmp / "folder-log";
  EXPECT_EQ(reveal_log_file(state).error(), "reveal_log_file: no log file");
  EXPECT_TRUE(desktop->revealed.empty());

  state.log_file.reset();
  auto log = tmp.write("logs/murn.log", "x");
  ASSERT_TRUE(reveal_log_file(state).ok());
  ASSERT_EQ(desktop->revealed.size(), 1u);
  EXPECT_EQ(desktop->revealed[0], log);

  desktop->fail_next("no file manager");
  EXPECT_EQ(reveal_log_file(state).error(), "reveal_log_file: open -R failed");
}

TEST(OpenHelpEmail, OpensTheMailLinkOrFails) {
  auto desktop = std::make_shared<RecordingDesktop>();
  DaemonState state;
  state.desktop = desktop;
  ASSERT_TRUE(open_help_email(state, "0.1.0").ok());
  ASSERT_EQ(desktop->opened.size(), 1u);
  EXPECT_EQ(desktop->opened[0], help_mailto("0.1.0"));
  desktop->fail_next("xdg-open missing");
  EXPECT_EQ(open_help_email(state, "0.1.0").error(), "open_help_email: open failed");
}

TEST(WaitFailed, SentencePerKindAndFailure) {
  EXPECT_EQ(*wait_failed(WaitKind::Chat, TransportKind::Timeout),
            "The AI took too long to answer, so your message got no reply. Send it again, or pick another model.");
  EXPECT_EQ(*wait_failed(WaitKind::Build, TransportKind::Timeout),
            "The AI took too long to write the change, so I stopped waiting.");
  for (auto kind : {WaitKind::Chat, WaitKind::Plan, WaitKind::Build, WaitKind::Transcription}) {
    EXPECT_EQ(*wait_failed(kind, TransportKind::Connect),
              "Something inside me didn't answer, so nothing happened. Quit MURN and open it again, then try again.");
    EXPECT_EQ(wait_failed(kind, TransportKind::Send), wait_failed(kind, TransportKind::Connect));
    EXPECT_FALSE(wait_failed(kind, TransportKind::Body).has_value());
  }
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted(std::string_view("/a b/c")), "\"/a b/c\"");
  EXPECT_EQ(quoted(std::string_view("a\"b\\c\nd\x01")), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

}  // namespace
}  // namespace murn
