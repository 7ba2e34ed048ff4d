/*
 * Exercises the log redirect and UI notes. Each redirect runs in a forked child, so rebinding
 * descriptors 1 and 2 cannot touch the test process; the child writes one line to each and exits
 * with a code the parent reads back. The tests cover appending across launches under a session
 * header, private file and folder modes, and rotation only above log_rotate_bytes. They also cover
 * failure when the log path is a folder, and UI notes that come out on stderr as single escaped
 * lines, cut at a cap.
 */
#include "murn/logging.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "murn/files.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"

namespace murn {
namespace {

using testing::CaptureStderr;
using testing::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Only the permission bits are kept; if stat fails, the zeroed struct gives 0.
  return st.st_mode & 0777;
}

// Runs the redirect in a child process, which then writes one line to each stream.
int redirect_in_child(const std::filesystem::path& app_data) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto log = redirect_output_to_log(app_data);
    // Exit codes: 2 when the redirect could not be set up, 3 when either write was short, 0 when
    // both 9-byte lines went through.
    if (!log) ::_exit(2);
    ssize_t a = ::write(1, "out line\n", 9);
    ssize_t b = ::write(2, "err line\n", 9);
    ::_exit(a == 9 && b == 9 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for a child that did not exit normally, so no exit code could be read.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LogRedirect, AppendsWithHeaderAndPrivateModes) {
  TempDir tmp;
  ASSERT_EQ(redirect_in_child(tmp.path()), 0);
  ASSERT_EQ(redirect_in_child(tmp.path()), 0);
  auto log = tmp / "logs/murn.log";
  auto text = *read_file(log);
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(tmp / "logs"), 0700u);
  // Two launches, each starting after an empty line.
  ASSERT_EQ(text.rfind("\n=== MURN session started ", 0), 0u) << text;
  auto second = text.find("\n=== MURN session started ", 1);
  ASSERT_NE(second, std::string::npos);
  // The 18 bytes before the second header are the first launch's two 9-byte lines, so the second
  // launch appended rather than truncated.
  EXPECT_EQ(text.substr(second - 18, 18), "out line\nerr line\n");
  EXPECT_EQ(text.substr(text.size() - 18), "out line\nerr line\n");
  // "\n=== MURN session started 2026-12-15 20:24:33 ===\n"
  auto header_end = text.find(" ===\n");
  // The header up to " ===" must be exactly as long as the sample, so the timestamp always has the
  // same width.
  EXPECT_EQ(header_end, std::string("\n=== MURN session started 2026-12-15 20:24:33").size());
}

TEST(LogRedirect, RotatesOnlyAboveFiveMebibytes) {
  TempDir tmp;
  // A log of exactly log_rotate_bytes is not rotated on the next launch; only a larger one is.
  tmp.write("logs/murn.log", std::string(log_rotate_bytes, 'a'));
  tmp.write("logs/murn.log.1", "older");
  ASSERT_EQ(redirect_in_child(tmp.path()), 0);
  EXPECT_EQ(*read_file(tmp / "logs/murn.log.1"), "older");
  EXPECT_GT(std::filesystem::file_size(tmp / "logs/murn.log"), log_rotate_bytes);

  ASSERT_EQ(redirect_in_child(tmp.path()), 0);
  // Now above the threshold, the log is moved to murn.log.1, replacing "older", and the fresh log
  // holds just one header and two lines.
  EXPECT_GT(std::filesystem::file_size(tmp / "logs/murn.log.1"), log_rotate_bytes);
  EXPECT_LT(std::filesystem::file_size(tmp / "logs/murn.log"), 1000u);
}

TEST(LogRedirect, FailsWhenTheLogCannotBeOpened) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "logs/murn.log");  // a folder where the file should be
  EXPECT_EQ(redirect_in_child(tmp.path()), 2);
}

TEST(UiNote, OneLineEscapedAndCut) {
  CaptureStderr err;
  print_ui_note("first\nsecond");
  print_ui_note("");
  std::string long_note(ui_note_max_bytes - 1, 'x');
  long_note += "é and more";
  print_ui_note(long_note);
  err.restore();
  std::string text = err.text();
  // A newline inside a note becomes a literal backslash-n, and an empty note still prints its
  // prefix line.
  EXPECT_EQ(text.rfind("[MURN UI] first\\nsecond\n[MURN UI] \n[MURN UI] ", 0), 0u) << text;
  auto last = text.substr(text.rfind("[MURN UI] "));
  // The two-byte character that would cross the cap is left out whole.
  EXPECT_EQ(last.find("é"), std::string::npos);
  EXPECT_NE(last.find("(cut at 4096 of"), std::string::npos);
  // Three notes give exactly three lines, so the cut note also ends in a single newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

}  // namespace
}  // namespace murn
