// A build's restore point kept on disk, in the project's ".murn/restore-point" folder, from just
// before the first file is written until the build ends: a build whose process dies in between
// leaves it behind, and the next build of the project puts the files back from it first.
//
// The folder holds "manifest.json" (what each file held before, by hash, and what the build wrote)
// and one file per held file's earlier bytes. It is written under a temporary name, synced and
// renamed into place, so it is either whole or absent; it is read back as untrusted input.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "murn/executor.h"
#include "murn/result.h"
#include "murn/signing.h"

namespace murn::executor {

inline constexpr std::string_view kSavedRestorePoint = ".murn/restore-point";
// Where the earlier bytes of files a put-back could not restore are moved, one folder per put-back.
inline constexpr std::string_view kNotPutBack = ".murn/not-put-back";

// The id of the commit HEAD names in the project's own history; empty when the folder has no
// history of its own or nothing is committed yet.
std::string history_head(const fs::path& root);

// The key that binds a saved point to this installation: derived from the installation's signing
// key, so it never leaves the machine and a point made elsewhere cannot carry it.
using PointKey = std::array<std::uint8_t, 32>;
PointKey restore_point_key(const signing::KeyPair& key);

// The seal saved beside a point's manifest: a MAC by `key` over the project folder (made
// canonical) and the manifest's exact bytes.
std::string seal_manifest(const PointKey& key, const fs::path& root, std::string_view manifest);

// What a saved point records besides the files: the history state before the write, the plan and
// the thread of the build, and the suffix of its temporary files.
struct PointOwner {
  std::string head;
  std::string blueprint_id;
  std::optional<std::string> thread_id;
  std::string write_suffix;  // 12 lowercase hex; see write_files_until_stopped
};

// Writes `point` durably before the build writes anything, bound by `key` to this installation
// and to the project folder. An earlier saved point still there is a failure: it has not been put
// back yet.
Status save_restore_point(const RestorePoint& point, const fs::path& root, const PointOwner& owner,
                          const PointKey& key);

// Removes the saved restore point: renamed away first, so it is gone at once, then deleted.
void drop_restore_point(const fs::path& root);

// Moves the earlier bytes of `paths` (held files of the saved point that could not be put back)
// into a new folder under kNotPutBack and gives that folder's project-relative path; nothing when
// they could not all be moved (the saved point then stays where it is, whole).
std::optional<std::string> move_unrestored_aside(const fs::path& root, const std::vector<std::string>& paths);

// Saves the restore point and removes it again when dropped, however the build ends.
class RestorePointOnDisk {
 public:
  RestorePointOnDisk(fs::path root, PointKey key) : root_(std::move(root)), key_(key) {}
  RestorePointOnDisk(const RestorePointOnDisk&) = delete;
  RestorePointOnDisk& operator=(const RestorePointOnDisk&) = delete;
  ~RestorePointOnDisk() { drop(); }
  Status save(const RestorePoint& point, const PointOwner& owner) {
    auto saved = save_restore_point(point, root_, owner, key_);
    saved_ = saved.ok();
    return saved;
  }
  // Once the change is in the history there is nothing left to put back.
  void drop() {
    if (saved_) drop_restore_point(root_);
    saved_ = false;
  }
  // After a put-back that left files unrestored: their earlier bytes go where the founder is
  // told, or the point stays for the next put-back. The folder named in the sentence.
  std::string keep_unrestored(const std::vector<std::string>& paths) {
    if (!saved_) return "";
    if (auto moved = move_unrestored_aside(root_, paths)) return *moved;
    saved_ = false;  // kept whole: the next build or opening puts the rest back
    return std::string(kSavedRestorePoint);
  }

 private:
  fs::path root_;
  PointKey key_;
  bool saved_ = false;
};

// What was found of an earlier build of the project that never ended.
struct Interrupted {
  enum class Kind {
    PutBack,    // every file it wrote is as it was before it
    Partly,     // some files changed again since, or could not be put back; they are in `left`
    Damaged,    // the saved point could not be trusted or read whole; no file was touched
    Committed,  // the build's own commit is in the history: the change stays as it is
  };
  Kind kind = Kind::PutBack;
  std::size_t put_back = 0;  // files restored or removed
  Left left;
  std::size_t kept = 0;                // files not put back whose earlier bytes were kept
  std::optional<std::string> kept_in;  // where those bytes are, project-relative
  std::optional<std::string> thread_id;
  std::optional<std::string> blueprint_id;
};

// Looks for a restore point an interrupted build left and puts its files back, with the rules of
// RestorePoint::put_back: a file is restored only when it still holds exactly what the build
// wrote. A point this installation did not make for this folder, one tracked in the history, or
// one that cannot be read whole is set aside untouched. Logs what it found and removes the point
// (or keeps what could not be put back). Never throws. Call under the project lock, also the one
// other processes see (FolderLock).
std::optional<Interrupted> recover_interrupted_build(const fs::path& root, const PointKey& key);

// When a project is opened: the checks of a build (folder and registry, with `request`'s service,
// project id and folder), then under both project locks the put-back above. Nothing when any check
// fails, when a live build holds the point, or when nothing was there.
std::optional<Interrupted> put_back_on_opening(const BuildRequest& request, const BuildParts& parts);

// The one sentence that tells the founder, or nothing when there is nothing to tell.
std::optional<std::string> interrupted_sentence(const Interrupted& found);

// "What it held before this build is kept in {place} in your project folder." for `count` files.
std::string kept_before_sentence(std::size_t count, std::string_view place);

}  // namespace murn::executor
