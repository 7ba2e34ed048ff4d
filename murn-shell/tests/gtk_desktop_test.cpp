/*
 * Checks that a file-chooser filter keeps its group name and matches its glob patterns whatever
 * the letter case, while refusing other extensions, bare names and extra trailing extensions.
 */
#include "gtk_desktop.h"

#include <gtest/gtest.h>

namespace murn::shell {
namespace {

// Asks the filter about one name, putting it in both the display-name and file-name fields and
// flagging both as set.
bool offered(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
  info.display_name = name;
  info.filename = name;
  return gtk_file_filter_filter(filter, &info);
}

TEST(FileChooserFilter, PatternsIgnoreLetterCase) {
  GtkFileFilter* filter = file_filter_for({"Images", {"*.png", "*.jpeg", "*.webp"}});
  // Sinks the floating reference so the closing unref frees the filter.
  g_object_ref_sink(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Images");
  for (const char* name : {"logo.png", "Logo.PNG", "photo.JpEg", "a.WebP"}) EXPECT_TRUE(offered(filter, name)) << name;
  for (const char* name : {"a.gif", "png", "a.png.txt", "A.JPG"}) EXPECT_FALSE(offered(filter, name)) << name;
  g_object_unref(filter);
}

}  // namespace
}  // namespace murn::shell
