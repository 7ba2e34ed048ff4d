// A build's restore point kept on disk from just before the first file is written until the build
// ends: a build whose process dies in between leaves it behind, and the next build or opening of
// the project puts the files back from it first.
//
// It lives where only this installation writes, in the project's folder of build state in the
// application-data folder (project_lock.h), beside the lock that guards it: no clone, archive or
// project test can plant, change or block it. Older versions kept it in the project's
// ".murn/restore-point"; such a point is still put back when it carries this installation's seal
// for the folder, and left alone when the project's history holds it.
//
// The point folder holds "manifest.json" (what each file held before, by hash, what the build wrote,
// and the history state it was made on), its seal "manifest.mac" and one file per held file's
// earlier bytes. It is written under a temporary name, synced and renamed into place, so it is
// either whole or absent; it is read back as untrusted input. A point that is not put back is never
// deleted: it is set aside under a name of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murn/executor.h"
#include "murn/project_lock.h"
#include "murn/result.h"
#include "murn/signing.h"

namespace murn::executor {

// Where older versions kept the point, inside the project.
inline constexpr std::string_view kLegacyRestorePoint = ".murn/restore-point";
// Where the earlier bytes of files a put-back could not restore are moved, one folder per put-back.
inline constexpr std::string_view kNotPutBack = ".murn/not-put-back";

// Where one project's build state is: the project folder (canonical, as given when it cannot be
// resolved) and its folder of build state.
struct BuildState {
  fs::path root;
  fs::path folder;
};
BuildState build_state_of(const fs::path& app_data, const fs::path& root);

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
// back yet. Call holding the project's FolderLock.
Status save_restore_point(const RestorePoint& point, const BuildState& state, const PointOwner& owner,
                          const PointKey& key);

// Removes the saved restore point: renamed away first, so it is gone at once, then deleted.
void drop_restore_point(const BuildState& state);

// What was found of an earlier build of the project that never ended.
struct Interrupted {
  enum class Kind {
    PutBack,    // every file it wrote is as it was before it
    Partly,     // some files changed again since, or could not be put back; they are in `left`
    Damaged,    // the saved point could not be trusted or read whole; no file was touched
    Committed,  // the build's own commit is in the history: the change stays as it is
    Stale,      // the history moved on since the point was made: no file was touched
  };
  Kind kind = Kind::PutBack;
  std::size_t put_back = 0;  // files restored or removed
  Left left;
  std::size_t kept = 0;                // files not put back whose earlier bytes were kept
  std::optional<std::string> kept_in;  // where those bytes are: project-relative, or absolute outside it
  std::optional<std::string> thread_id;
  std::optional<std::string> blueprint_id;
};

// Looks for a restore point an interrupted build left and puts its files back, with the rules of
// RestorePoint::put_back: a file is restored only when it still holds exactly what the build
// wrote, and only while the history is where the point found it (no commit since of another build
// or of a held file). A point this installation did not make for this folder, or one that cannot
// be read whole, is set aside untouched; one the history holds (in the project, as older versions
// kept it) is left where it is. What a cut-short put-back or keeping left is finished or removed
// first. A point whose build's own commit is in the history is dropped once `on_committed` (which
// adopts that build's receipt) has run. Logs what it found. Never throws. Call holding the
// project's FolderLock.
std::optional<Interrupted> recover_interrupted_build(const BuildState& state, const PointKey& key,
                                                     const std::function<void()>& on_committed = {});

// Whether there could be anything to put back: a folder of build state or a point where older
// versions kept it. Reads only.
bool may_hold_a_point(const BuildState& state);

// One build's hold on its project: the lock other processes see and the restore point saved under
// it. The point goes before the lock: dropped (however the build ends), the point is removed
// first, so no other process ever finds a live build's point unlocked.
class ProjectHold {
 public:
  ProjectHold(BuildState state, PointKey key) : state_(std::move(state)), key_(key) {}
  ProjectHold(ProjectHold&& other) noexcept;
  ProjectHold& operator=(ProjectHold&&) = delete;
  ProjectHold(const ProjectHold&) = delete;
  ProjectHold& operator=(const ProjectHold&) = delete;
  ~ProjectHold() { drop(); }

  project_lock::FolderLock::Taken try_take() { return lock_.try_take(state_.folder); }
  bool held() const { return lock_.held(); }
  const BuildState& state() const { return state_; }

  std::optional<Interrupted> recover(const std::function<void()>& on_committed = {}) {
    return recover_interrupted_build(state_, key_, on_committed);
  }
  Status save(const RestorePoint& point, const PointOwner& owner);
  // Once the build has ended there is nothing left to put back.
  void drop();
  // After a put-back that left files unrestored: their earlier bytes go where the founder is told
  // (see Interrupted::kept_in), never lost. That place, or empty when none of them had bytes.
  std::string keep_unrestored(const std::vector<std::string>& paths);

 private:
  BuildState state_;
  PointKey key_;
  project_lock::FolderLock lock_;
  bool saved_ = false;
  std::vector<std::pair<std::string, bool>> held_;  // the saved point's paths, and whether each had bytes
  std::string suffix_;
};

// When a project is opened: the checks of a build (the folder, and the registry, which must be read
// and must hold this folder for `request`'s project id), then under both project locks the put-back
// above; the receipts of a build committed before it ended are adopted. Nothing when any check
// fails, when a live build holds the point, or when nothing was there; nothing is written when the
// project was never built here.
std::optional<Interrupted> put_back_on_opening(const BuildRequest& request, const BuildParts& parts);

// The one sentence that tells the founder, or nothing when there is nothing to tell.
std::optional<std::string> interrupted_sentence(const Interrupted& found);
// That sentence with the build it is about, or nothing.
std::optional<PutBackNote> put_back_note(const Interrupted& found);

// "What it held before this build is kept in {place} in your project folder." for `count` files;
// an absolute place is outside the project folder and named as it is.
std::string kept_before_sentence(std::size_t count, std::string_view place);

namespace detail {
// Called just before a saved point is removed, so tests can look at the lock around it.
extern std::function<void()> before_point_drop;
}  // namespace detail

}  // namespace murn::executor
