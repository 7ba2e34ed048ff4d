// A build's restore point kept on disk, in the project's ".murn/restore-point" folder, from just
// before the first file is written until the build ends: a build whose process dies in between
// leaves it behind, and the next build of the project puts the files back from it first.
//
// The folder holds "manifest.json" (what each file held before, by hash, and what the build wrote)
// and one file per held file's earlier bytes. It is written under a temporary name, synced and
// renamed into place, so it is either whole or absent; it is read back as untrusted input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "murn/executor.h"
#include "murn/result.h"

namespace murn::executor {

inline constexpr std::string_view kSavedRestorePoint = ".murn/restore-point";

// The id of the commit HEAD names in the project's own history; empty when the folder has no
// history of its own or nothing is committed yet.
std::string history_head(const fs::path& root);

// Writes `point` durably before the build writes anything; `head` is history_head when it was
// taken. An earlier saved point still there is a failure: it has not been put back yet.
Status save_restore_point(const RestorePoint& point, const fs::path& root, const std::string& head);

// Removes the saved restore point: renamed away first, so it is gone at once, then deleted.
void drop_restore_point(const fs::path& root);

// Saves the restore point and removes it again when dropped, however the build ends.
class RestorePointOnDisk {
 public:
  explicit RestorePointOnDisk(fs::path root) : root_(std::move(root)) {}
  RestorePointOnDisk(const RestorePointOnDisk&) = delete;
  RestorePointOnDisk& operator=(const RestorePointOnDisk&) = delete;
  ~RestorePointOnDisk() { drop(); }
  Status save(const RestorePoint& point) {
    auto saved = save_restore_point(point, root_, history_head(root_));
    saved_ = saved.ok();
    return saved;
  }
  // Once the change is in the history there is nothing left to put back.
  void drop() {
    if (saved_) drop_restore_point(root_);
    saved_ = false;
  }

 private:
  fs::path root_;
  bool saved_ = false;
};

// What a build found of an earlier build of the project that never ended.
struct Interrupted {
  enum class Kind {
    PutBack,    // every file it wrote is as it was before it
    Partly,     // some files changed again since, or could not be put back; they are in `left`
    Damaged,    // the saved point could not be read whole; no file was touched
    Committed,  // the build's own commit holds its files: the change stays as it is
  };
  Kind kind = Kind::PutBack;
  std::size_t put_back = 0;  // files restored or removed
  Left left;
};

// Looks for a restore point an interrupted build left and puts its files back, with the rules of
// RestorePoint::put_back: a file is restored only when it still holds exactly what the build
// wrote. Logs what it found and removes the point. Call under the project lock.
std::optional<Interrupted> recover_interrupted_build(const fs::path& root);

// The one sentence that tells the founder, or nothing when there is nothing to tell.
std::optional<std::string> interrupted_sentence(const Interrupted& found);

}  // namespace murn::executor
