// Desktop actions the core asks of the shell: links, the file manager, the clipboard and dialogs.
// The shell implements it with GTK; tests use RecordingDesktop. Calls may come from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "murn/result.h"

namespace murn {

struct FileFilter {
  std::string name;                   // "Images"
  std::vector<std::string> patterns;  // "*.png"
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens a web or mail address in the default application; not waited for.
  virtual Status open_uri(const std::string& uri) = 0;
  // Shows the item in the file manager.
  virtual Status reveal(const std::filesystem::path& path) = 0;
  virtual Status copy_text(const std::string& text) = 0;
  // Modal folder picker; nullopt when cancelled. Blocks the caller until answered.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title, bool may_create) = 0;
  // Modal file picker with one filter; nullopt when cancelled.
  virtual std::optional<std::filesystem::path> pick_file(const std::string& title, const FileFilter& filter) = 0;
  // A message dialog that does not block the caller.
  virtual void show_message(const std::string& title, const std::string& text) = 0;
};

// Records every request; pickers answer with the queued paths (nullopt when the queue is empty).
class RecordingDesktop : public Desktop {
 public:
  Status open_uri(const std::string& uri) override;
  Status reveal(const std::filesystem::path& path) override;
  Status copy_text(const std::string& text) override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title, bool may_create) override;
  std::optional<std::filesystem::path> pick_file(const std::string& title, const FileFilter& filter) override;
  void show_message(const std::string& title, const std::string& text) override;

  void queue_pick(std::optional<std::filesystem::path> answer);
  void fail_next(std::string text);  // the next open_uri/reveal/copy_text fails with this text

  std::vector<std::string> opened, copied, messages;
  std::vector<std::filesystem::path> revealed;

 private:
  Status take_failure();
  std::mutex mu_;
  std::vector<std::optional<std::filesystem::path>> picks_;
  std::optional<std::string> failure_;
};

}  // namespace murn
