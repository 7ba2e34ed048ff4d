#include "murn/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace murn {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AppData, UsesAbsoluteXdgDataHomeElseHome) {
  TempDir tmp;
  {
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").c_str());
    auto dir = app_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, tmp / "xdg" / "com.quorvane.murn");
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_EQ(mode_of(tmp / "xdg"), 0700u);
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/path");
    ScopedEnv home("HOME", tmp.path().c_str());
    EXPECT_EQ(*app_data_path(), tmp / ".local/share/com.quorvane.murn");
  }
}

TEST(NarrowToOwner, TakesGroupAndOtherBitsOffTheWholeTree) {
  TempDir tmp;
  fs::path root = tmp / "webview";
  fs::create_directories(root / "cache" / "WebKitCache");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "cache").c_str(), 0775);
  ::chmod((root / "cache" / "WebKitCache").c_str(), 0755);
  for (auto [name, mode] : {std::pair{"cache/hsts-storage.sqlite", 0644}, {"cache/WebKitCache/salt", 0600},
                            {"cache/WebKitCache/run", 0755}}) {
    ASSERT_TRUE(write_atomic(root / name, "x", static_cast<mode_t>(mode)).ok());
  }
  fs::path outside = tmp / "outside.txt";
  ASSERT_TRUE(write_atomic(outside, "x", 0644).ok());
  fs::create_symlink(outside, root / "link");

  narrow_to_owner(root);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "cache"), 0700u);
  EXPECT_EQ(mode_of(root / "cache" / "WebKitCache"), 0700u);
  EXPECT_EQ(mode_of(root / "cache" / "hsts-storage.sqlite"), 0600u);
  EXPECT_EQ(mode_of(root / "cache" / "WebKitCache" / "salt"), 0600u);
  EXPECT_EQ(mode_of(root / "cache" / "WebKitCache" / "run"), 0700u);
  EXPECT_EQ(mode_of(outside), 0644u);  // a link's target is not ours to change

  narrow_to_owner(tmp / "missing");  // nothing there, nothing done
}

TEST(AtomicWrite, ReplacesWholeFileWithMode) {
  TempDir tmp;
  auto target = tmp / "install.json";
  ASSERT_TRUE(write_atomic(target, "first").ok());
  ASSERT_TRUE(write_atomic(target, "second", 0600).ok());
  EXPECT_EQ(*read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailsWithoutTouchingTarget) {
  TempDir tmp;
  auto status = write_atomic(tmp / "missing-folder" / "x.json", "data");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("No such file or directory (os error 2)"), std::string::npos);
}

TEST(ReadFile, RefusesOversizeAndFolders) {
  TempDir tmp;
  tmp.write("big", std::string(100, 'x'));
  EXPECT_FALSE(read_file(tmp / "big", 99).ok());
  EXPECT_TRUE(read_file(tmp / "big", 100).ok());
  EXPECT_FALSE(read_file(tmp.path()).ok());
}

TEST(ErrorKind, NamesCommonErrors) {
  EXPECT_EQ(error_kind(ENOENT), "NotFound");
  EXPECT_EQ(error_kind(EACCES), "PermissionDenied");
  EXPECT_EQ(error_kind(ENOSPC), "StorageFull");
  EXPECT_EQ(error_kind(EIO), "Other");
}

}  // namespace
}  // namespace murn
