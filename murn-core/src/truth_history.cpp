/*
 * Records decision files kept under a project's .murn/truth/decisions folder in that project's git
 * history, one file per commit, with a composed message, then reads each commit back and takes it
 * out again when it does not match. save_created and save_changed find the project from the file's
 * path, pick and build a message, and then, under the project lock, call save_after_locked. That
 * function checks the path, the repository state and an optional build binding, commits through
 * executor, and runs verify. Results are HistorySave values carrying a refusal code and a reason
 * sentence, which the daemon handlers at the end attach to their answers under "history".
 * Repositories are opened only at the project folder itself, never searched for upward.
 */
#include "murn/truth_history.h"

#include <git2.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "murn/chat.h"
#include "murn/diag.h"
#include "murn/files.h"
#include "murn/founder.h"
#include "murn/history.h"
#include "murn/project_lock.h"
#include "murn/sentences.h"
#include "murn/text.h"
#include "git_internal.h"

namespace murn::truth_history {

namespace detail {
// Empty unless something assigns it; save_after_locked calls it only when set, after the commit
// and before the read-back.
std::function<void()> before_verify;
}

namespace {

using git::Owned;
using Repository = executor::Repository;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Diff = Owned<git_diff, git_diff_free>;

// The git mode of a regular, non-executable file; verify refuses a saved file with any other mode,
// such as 0100755.
constexpr std::uint32_t ordinary_mode = 0100644;

// The repository whose work folder is exactly `project`; no search upward.
Repository open_exactly(const fs::path& project) {
  git::ensure_init();
  git_repository* raw = nullptr;
  // Because of NO_SEARCH, a project folder without its own repository yields nullptr instead of an
  // enclosing repository; the error is cleared so later error texts are not stale.
  if (git_repository_open_ext(&raw, project.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return nullptr;
  }
  return Repository(raw);
}

// HEAD is resolved to an id first; an unborn branch with no commits fails here, so callers get
// nullptr and treat the history as empty.
Commit head_commit(git_repository* repo) {
  git_oid id;
  if (git_reference_name_to_id(&id, repo, "HEAD") != 0) {
    git_error_clear();
    return nullptr;
  }
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &id) != 0) {
    git_error_clear();
    return nullptr;
  }
  return Commit(raw);
}

std::string oid_text(const git_oid& id) {
  // GIT_OID_HEXSZ hex characters plus one byte for the terminating NUL that git_oid_tostr writes.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

// Splits on '/' and drops empty pieces, so "a//b/" and "/a/b" both give {"a","b"} and an empty
// path gives none; comparing these lists lets verify match paths despite doubled or trailing
// slashes.
std::vector<std::string> parts(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The blob at `relative` in the tree of `commit`; none when it is not there or is no blob.
std::optional<std::string> blob_at(git_repository* repo, git_commit* commit, std::string_view relative) {
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, commit) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Tree tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree.get(), std::string(relative).c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  TreeEntry entry(entry_raw);
  // A folder or other non-blob entry at the path gives none, not some content.
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
  git_blob* blob_raw = nullptr;
  if (git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry.get())) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Blob blob(blob_raw);
  const char* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  // The size is given explicitly because blob content may contain NUL bytes and has no terminator.
  return std::string(data, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// True when HEAD's tree has any entry at the path, file or folder; false when there is no HEAD
// commit at all.
bool head_holds(git_repository* repo, std::string_view relative) {
  Commit head = head_commit(repo);
  if (!head) return false;
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, head.get()) != 0) {
    git_error_clear();
    return false;
  }
  Tree tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree.get(), std::string(relative).c_str()) != 0) {
    git_error_clear();
    return false;
  }
  // Only the entry's existence matters, so it is freed at once.
  git_tree_entry_free(entry_raw);
  return true;
}

// Accepts both letter cases; an empty string passes, so callers check the length first.
bool hex_only(std::string_view s) {
  for (unsigned char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool counted_build(const std::optional<std::string>& build) {
  // E.g. "a1b2c3d" counts, while "a1b2c3" (too short) and "main" (not hex) do not; only a counted
  // build is named in a note's message.
  return build && build->size() >= 7 && hex_only(*build);
}

bool no_identity(git_repository* repo) { return !executor::can_sign(repo) && !founder::given_name(); }

std::string message_of(git_commit* commit) {
  const char* raw = git_commit_message_raw(commit);
  // A null raw message becomes "", so the comparisons in verify and build_is_just_saved work on
  // every commit.
  return raw ? raw : "";
}

}  // namespace

// Every key is always written, absent optionals as JSON null, so answers keep the same shape
// whether or not anything was saved.
ordered_json to_json(const HistorySave& save) {
  auto or_null = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(); };
  ordered_json o;
  o["saved"] = save.saved;
  o["commit"] = or_null(save.commit);
  o["code"] = or_null(save.code);
  o["reason"] = or_null(save.reason);
  return o;
}

HistorySave not_saved(std::string_view code) {
  namespace r = sentences::records;
  static const std::pair<std::string_view, std::string_view> reasons[] = {
      {"no_folder", r::history_no_folder},     {"other", r::history_other},
      {"linked", r::history_linked},           {"edited", r::history_edited},
      {"nested", r::history_nested},           {"no_name", r::history_no_name},
      {"mid_change", r::history_mid_change},   {"detached", r::history_detached},
      {"busy", r::history_busy},               {"ignored", r::history_ignored},
      {"build_moved", r::history_build_moved}, {"not_exact", r::history_not_exact},
      {"not_ordinary", r::history_not_ordinary}, {"unconfirmed", r::history_unconfirmed},
  };
  HistorySave save;
  save.code = std::string(code);
  // The reason starts as "" rather than absent, so a code not in the table still shows an empty
  // string, not null.
  save.reason = std::string();
  // The whole table is scanned; a code with no row keeps the empty reason.
  for (const auto& [c, reason] : reasons) {
    if (c == code) save.reason = std::string(reason);
  }
  return save;
}

// ---- messages ----

std::optional<std::string> token(std::string_view text) {
  // Gives the trimmed text only when every byte is an ASCII letter, digit or one of - _ . : +;
  // e.g. " dec-12 " gives "dec-12", while "dec 12" or any text with a newline gives none. This
  // keeps the trailer lines it goes into from splitting.
  if (!text::valid_utf8(text)) return std::nullopt;
  std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  for (unsigned char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':' || c == '+';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

std::string one_line(std::string_view title) {
  // A NUL would end the commit message there; an override would show another title than the saved one.
  std::string joined = text::plain(title);
  // Titles of up to 100 code points pass whole; a 150-code-point title is cut to 97, trailing
  // space is trimmed, and "..." is added, giving at most 100.
  if (text::code_points(joined) <= 100) return joined;
  std::string cut(text::trim_end(text::first_code_points(joined, 97)));
  return cut + "...";
}

// Every kind gives a subject line, a blank line, a body sentence, a blank line, then "Key: value"
// trailers; values that fail token are left out of the trailers.
std::string message(const MessageFor& what) {
  std::string out;
  if (const auto* d = std::get_if<MessageFor::Decision>(&what.what)) {
    auto time = token(d->confirmed_at);
    // A confirmation time that fails token appears as "an unknown time" and gets no
    // MURN-Confirmed-At trailer.
    out = "Your decision: " + one_line(d->title) + "\n\nYou confirmed this decision with your yes at " +
          (time ? *time : "an unknown time") + ". MURN saved it here on its own.\n\n";
    if (auto id = token(d->id)) out += "MURN-Decision: " + *id + "\n";
    if (time) out += "MURN-Confirmed-At: " + *time + "\n";
  } else if (const auto* n = std::get_if<MessageFor::Note>(&what.what)) {
    // The build is named only when counted_build accepts it, in both the body wording and the
    // MURN-Build trailer.
    bool counted = counted_build(n->build);
    out = "MURN's note, not your decision: " + one_line(n->title) + "\n\nMURN noted this choice from " +
          (counted ? "the build saved just before this" : "a build") +
          ". It is MURN's note, not your decision, and it is saved here on its own.\n\n";
    if (auto id = token(n->id)) out += "MURN-Note: " + *id + "\n";
    if (counted) out += "MURN-Build: " + *n->build + "\n";
  } else {
    const auto& c = std::get<MessageFor::Change>(what.what);
    // An unusable status is shown as "changed"; only "archived" switches the heading to the
    // removal or withdrawal wording.
    std::string word = token(c.status).value_or("changed");
    bool archived = word == "archived";
    std::string heading = c.note ? (archived ? "MURN's note removed" : "MURN's note changed")
                                 : (archived ? "Decision withdrawn" : "Decision changed");
    out = heading + ": " + one_line(c.title) + "\n\nIts status is now " + word +
          ". MURN saved this change here on its own.\n\n";
    if (auto id = token(c.id)) out += std::string(c.note ? "MURN-Note-Change" : "MURN-Decision-Change") + ": " + *id + "\n";
    out += "MURN-Status: " + word + "\n";
  }
  return out;
}

// ---- where the file is ----

std::optional<Located> locate(std::string_view path) {
  // Accepts only <project>/.murn/truth/decisions/<name>.json with a UTF-8 name longer than
  // ".json"; e.g. "/p/.murn/truth/decisions/d1.json" gives project "/p" and relative
  // ".murn/truth/decisions/d1.json".
  fs::path file{std::string(path)};
  std::string name = file.filename().string();
  if (!text::valid_utf8(name) || name.size() < 6 || !name.ends_with(".json")) return std::nullopt;
  fs::path decisions = file.parent_path();
  fs::path truth = decisions.parent_path();
  fs::path murn = truth.parent_path();
  if (decisions.filename() != "decisions" || truth.filename() != "truth" || murn.filename() != ".murn") {
    return std::nullopt;
  }
  // A path that begins at .murn, with no folder above it, names no project and is refused.
  if (!murn.has_parent_path()) return std::nullopt;
  return Located{murn.parent_path(), ".murn/truth/decisions/" + name};
}

bool in_history(const fs::path& project, std::string_view relative) {
  Repository repo = open_exactly(project);
  // False both when no repository sits exactly at the project and when HEAD does not yet hold the
  // file.
  return repo && head_holds(repo.get(), relative);
}

bool lock_held(git_repository* repo) { return executor::held_lock(repo).has_value(); }

// ---- the build binding ----

bool build_is_just_saved(const fs::path& project, std::string_view build,
                         const std::optional<std::string>& previous_head) {
  Repository repo = open_exactly(project);
  if (!repo || !previous_head) return false;
  // Only a full 40-character id is accepted here, although counted_build accepts ids as short as
  // 7.
  if (build.size() != GIT_OID_HEXSZ || !hex_only(build)) return false;
  git_oid build_id, head_id;
  if (git_oid_fromstrn(&build_id, build.data(), build.size()) != 0 ||
      git_oid_fromstr(&head_id, previous_head->c_str()) != 0) {
    git_error_clear();
    return false;
  }
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo.get(), &build_id) != 0) {
    git_error_clear();
    return false;
  }
  Commit built(raw);
  if (!message_of(built.get()).starts_with("executor: ")) return false;
  if (git_oid_equal(&build_id, &head_id)) return true;

  // Only the build's own receipt may have been saved on top of it.
  if (git_commit_lookup(&raw, repo.get(), &head_id) != 0) {
    git_error_clear();
    return false;
  }
  Commit head(raw);
  if (git_commit_parentcount(head.get()) != 1 || !git_oid_equal(git_commit_parent_id(head.get(), 0), &build_id)) {
    return false;
  }
  if (!message_of(head.get()).starts_with("receipt: ")) return false;
  git_tree *from_raw = nullptr, *to_raw = nullptr;
  bool trees = git_commit_tree(&from_raw, built.get()) == 0 && git_commit_tree(&to_raw, head.get()) == 0;
  // Both trees are wrapped before the check so that whichever one was fetched is freed when the
  // other failed.
  Tree from(from_raw), to(to_raw);
  if (!trees) {
    git_error_clear();
    return false;
  }
  git_diff* diff_raw = nullptr;
  if (git_diff_tree_to_tree(&diff_raw, repo.get(), from.get(), to.get(), nullptr) != 0) {
    git_error_clear();
    return false;
  }
  Diff diff(diff_raw);
  if (git_diff_num_deltas(diff.get()) != 1) return false;
  const git_diff_delta* d = git_diff_get_delta(diff.get(), 0);
  if (d->status != GIT_DELTA_ADDED || !d->new_file.path) return false;
  auto added = parts(d->new_file.path);
  // More than two pieces means a file below the receipts folder, not an entry named .murn/receipts
  // itself.
  return added.size() > 2 && added[0] == ".murn" && added[1] == "receipts";
}

// ---- the read-back ----

Status verify(const fs::path& project, std::string_view commit_id, const std::optional<std::string>& previous_head,
              std::string_view relative, std::string_view bytes, std::string_view message) {
  // Checks, in order: the commit is HEAD, its message is byte-equal to what was written, it sits
  // on previous_head (or on at most one parent when there was none), it differs from its parent by
  // exactly one change, at this path, with the ordinary mode and these exact bytes. The first
  // check that fails gives the error text.
  Repository repo = open_exactly(project);
  if (!repo) return fail("no history");
  git_oid id;
  if (commit_id.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, commit_id.data(), commit_id.size()) != 0) {
    git_error_clear();
    return fail("not a save id");
  }
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo.get(), &id) != 0) {
    git_error_clear();
    return fail("the save is not there");
  }
  Commit commit(raw);
  git_oid head;
  // Also cleared when the lookup worked but HEAD is elsewhere; clearing with no error pending does
  // no harm.
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") != 0 || !git_oid_equal(&head, &id)) {
    git_error_clear();
    return fail("the history is not on this save");
  }
  std::string written = message_of(commit.get());
  if (!text::valid_utf8(written) || written != message) return fail("the message is not the one MURN wrote");
  unsigned parents = git_commit_parentcount(commit.get());
  if (previous_head) {
    git_oid before;
    bool same = parents == 1 && git_oid_fromstr(&before, previous_head->c_str()) == 0 &&
                git_oid_equal(git_commit_parent_id(commit.get(), 0), &before);
    // Cleared in every case, since git_oid_fromstr may have failed on a malformed previous_head.
    git_error_clear();
    if (!same) return fail("it is not on the save that was there before");
  } else if (parents > 1) {
    return fail("it sits on more than one save");
  }

  // Stays empty for a commit with no parent; the diff then compares against an empty tree, so the
  // commit must hold this one file alone.
  Tree parent_tree;
  if (parents == 1) {
    git_commit* parent_raw = nullptr;
    if (git_commit_parent(&parent_raw, commit.get(), 0) != 0) return fail(git::last_error_text());
    Commit parent(parent_raw);
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, parent.get()) != 0) return fail(git::last_error_text());
    parent_tree.reset(tree_raw);
  }
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, commit.get()) != 0) return fail(git::last_error_text());
  Tree tree(tree_raw);
  git_diff* diff_raw = nullptr;
  if (git_diff_tree_to_tree(&diff_raw, repo.get(), parent_tree.get(), tree.get(), nullptr) != 0) {
    return fail(git::last_error_text());
  }
  Diff diff(diff_raw);
  std::size_t changes = git_diff_num_deltas(diff.get());
  if (changes != 1) return fail("it holds " + std::to_string(changes) + " changes, not one");
  const git_diff_delta* d = git_diff_get_delta(diff.get(), 0);
  // Comparing parts lets doubled or trailing slashes in relative still match the path git reports.
  if (!d->new_file.path || parts(d->new_file.path) != parts(relative)) return fail("it holds another file");
  if (d->new_file.mode != ordinary_mode) return fail("the file is not an ordinary file");
  git_blob* blob_raw = nullptr;
  if (git_blob_lookup(&blob_raw, repo.get(), &d->new_file.id) != 0) return fail(git::last_error_text());
  Blob blob(blob_raw);
  std::string_view stored(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                          static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  if (stored != bytes) return fail("the file holds other bytes");
  return {};
}

// ---- taking a save back out ----

namespace {

// The index entry of `relative` as `commit` holds it: that blob, or no entry.
bool index_as_in(git_repository* repo, git_commit* commit, std::string_view relative) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) != 0) return false;
  Owned<git_index, git_index_free> index(raw);
  std::string path(relative);
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, commit) != 0) return false;
  Tree tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree.get(), path.c_str()) == 0) {
    TreeEntry entry(entry_raw);
    git_index_entry restored{};
    // The entry borrows path's buffer, which stays alive through git_index_add.
    restored.path = path.c_str();
    restored.mode = git_tree_entry_filemode(entry.get());
    git_oid_cpy(&restored.id, git_tree_entry_id(entry.get()));
    if (git_index_add(index.get(), &restored) != 0) return false;
  } else {
    git_error_clear();
    if (git_index_get_bypath(index.get(), path.c_str(), 0) && git_index_remove_bypath(index.get(), path.c_str()) != 0) {
      return false;
    }
  }
  return git_index_write(index.get()) == 0;
}

}  // namespace

// Moves the current branch from commit_id back to its single parent, only when HEAD is a branch
// pointing exactly at commit_id, then makes the index match the parent for relative. Returns true
// once the branch has moved, even when the index step fails.
bool take_back(const fs::path& project, std::string_view commit_id, std::string_view relative) {
  Repository repo = open_exactly(project);
  if (!repo) return false;
  git_oid id;
  if (commit_id.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, commit_id.data(), commit_id.size()) != 0) {
    git_error_clear();
    return false;
  }
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo.get()) != 0) {
    git_error_clear();
    return false;
  }
  Owned<git_reference, git_reference_free> head(head_raw);
  const git_oid* at = git_reference_target(head.get());
  if (!git_reference_is_branch(head.get()) || !at || !git_oid_equal(at, &id)) return false;
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo.get(), &id) != 0) {
    git_error_clear();
    return false;
  }
  Commit commit(raw);
  // A root commit or a merge has no single earlier state to return to, so both are refused; raw is
  // reused for the parent.
  if (git_commit_parentcount(commit.get()) != 1 || git_commit_parent(&raw, commit.get(), 0) != 0) {
    git_error_clear();
    return false;
  }
  Commit parent(raw);
  // Compare-and-swap: a branch another program moved meanwhile is left as it is.
  git_reference* moved = nullptr;
  if (git_reference_create_matching(&moved, repo.get(), git_reference_name(head.get()), git_commit_id(parent.get()),
                                    1, &id, "MURN: a save that did not read back taken out") != 0) {
    git_error_clear();
    return false;
  }
  git_reference_free(moved);
  if (!index_as_in(repo.get(), parent.get(), relative)) {
    // The branch is back where it was; only the founder's index still holds the file as saved.
    git_error_clear();
  }
  return true;
}

// ---- one save ----

namespace {

// Walks the path from the project folder without following links. Gives the refusal code, or
// none when the last piece is a regular file.
std::optional<std::string_view> walk(const fs::path& project, std::string_view relative) {
  auto pieces = parts(relative);
  fs::path at = project;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    at /= pieces[i];
    struct stat st{};
    // A missing piece or any lstat failure gives "other"; a link is checked before the type, so a
    // link to a regular file is still refused as "linked".
    if (::lstat(at.c_str(), &st) != 0) return "other";
    if (S_ISLNK(st.st_mode)) return "linked";
    bool last = i + 1 == pieces.size();
    if (!last && !S_ISDIR(st.st_mode)) return "other";
    if (last && !S_ISREG(st.st_mode)) return "other";
  }
  return std::nullopt;
}

// The repository checks before a commit; the refusal code, or none. Sets the previous head.
std::optional<std::string_view> refusal(git_repository* repo, std::string_view relative,
                                        std::optional<std::string>& previous_head) {
  // Checks run in this order and the first match wins: bare, a merge or similar in progress,
  // detached HEAD, held lock, an ignored path HEAD does not yet hold, then missing identity.
  if (git_repository_is_bare(repo)) return "other";
  if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE) return "mid_change";
  // A negative result is an error; it is cleared and not counted as detached.
  int detached = git_repository_head_detached(repo);
  git_error_clear();
  if (detached == 1) return "detached";
  if (lock_held(repo)) return "busy";
  // Ignore rules do not affect files git already tracks, so the check applies only to a file not
  // in HEAD.
  if (!head_holds(repo, relative)) {
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repo, std::string(relative).c_str()) == 0 && ignored) return "ignored";
    git_error_clear();
  }
  if (no_identity(repo)) return "no_name";
  // With no commit yet, previous_head stays empty.
  if (Commit head = head_commit(repo)) previous_head = oid_text(*git_commit_id(head.get()));
  return std::nullopt;
}

// Keeps the text before the first colon so the diagnostic names the kind of error without its
// details; text with no colon is kept whole.
std::string_view kind_of(std::string_view error) {
  auto colon = error.find(':');
  return colon == std::string_view::npos ? error : error.substr(0, colon);
}

// busy and no_name come from the error's prefix or, when the repository opens, from checking the
// lock and identity again now. The prefixes for nested, already saved, not exact and not ordinary
// win over both; anything else is "other".
HistorySave after_failed_commit(const fs::path& project, const std::string& e) {
  bool busy = e.starts_with(executor::history_busy_prefix);
  bool no_name = e.starts_with(executor::no_git_name_prefix);
  if (Repository repo = open_exactly(project)) {
    busy = busy || lock_held(repo.get());
    no_name = no_name || no_identity(repo.get());
  }
  diag(tag::history, "a decision file could not be saved to the project's history (busy: " +
                         std::string(busy ? "true" : "false") + ", no name: " + (no_name ? "true" : "false") +
                         ", kind: " + std::string(kind_of(e)) + ")");
  if (e.starts_with(executor::inside_another_prefix)) return not_saved("nested");
  if (e.starts_with(executor::already_saved_prefix)) {
    HistorySave already;
    // "already_saved" has no row in not_saved's table, so this result has a code and a null
    // reason.
    already.code = "already_saved";
    return already;
  }
  if (e.starts_with(executor::not_exactly_one_prefix)) return not_saved("not_exact");
  if (e.starts_with(executor::not_ordinary_prefix)) return not_saved("not_ordinary");
  if (busy) return not_saved("busy");
  if (no_name) return not_saved("no_name");
  return not_saved("other");
}

}  // namespace

// The steps must run in this order under the project lock the callers hold: walk the path, read
// the file, run the repository checks that capture previous_head, test the build binding against
// that head, commit, then read back. A failed read-back tries take_back; the commit id is kept
// only when the branch could not be moved.
HistorySave save_after_locked(const fs::path& project, std::string_view relative, std::string_view message,
                              const std::optional<std::string>& build) {
  if (auto code = walk(project, relative)) return not_saved(*code);
  // Reading is limited to 1 << 30 bytes, 1 GiB.
  auto bytes = read_file(project / std::string(relative), std::size_t(1) << 30);
  if (!bytes) return not_saved("other");

  std::optional<std::string> previous_head;
  {
    executor::HistoryAt at = executor::history_at(project);
    if (at.inside_another()) return not_saved("nested");
    if (at.unreadable()) return not_saved("other");
    // With no history yet, only the identity is checked, and previous_head stays empty.
    if (at.no_history()) {
      if (no_identity(nullptr)) return not_saved("no_name");
    } else if (auto code = refusal(at.here()->repo.get(), relative, previous_head)) {
      return not_saved(*code);
    }
  }
  // The binding is tested against the head captured just above, so a build that some later save
  // has moved past is refused as "build_moved".
  if (build && !build_is_just_saved(project, *build, previous_head)) return not_saved("build_moved");

  auto made = executor::commit_one_file(message, relative, *bytes, project);
  if (!made) return after_failed_commit(project, made.error());

  if (detail::before_verify) detail::before_verify();
  if (auto checked = verify(project, made->id, previous_head, relative, *bytes, message); !checked) {
    diag(tag::history, "the save of " + std::string(relative) + " did not read back as expected: " + checked.error());
    HistorySave unconfirmed = not_saved("unconfirmed");
    if (take_back(project, made->id, relative)) {
      diag(tag::history, "the save of " + std::string(relative) + " was taken back out of the history");
    } else {
      // The commit stands on the branch; the answer names it so it can be found again.
      unconfirmed.commit = made->id;
    }
    return unconfirmed;
  }
  HistorySave saved;
  saved.saved = true;
  saved.commit = made->id;
  if (made->index_updated) {
    diag(tag::history, std::string(relative) + " saved on its own as " + made->id);
  } else {
    diag(tag::history, std::string(relative) + " saved on its own as " + made->id +
                           ", but its index could not be brought up to date");
    // The commit read back correctly, so the save counts; the code only reports that the index
    // lags.
    saved.code = "index_behind";
  }
  return saved;
}

// Only notes (status "noted") and active decisions with a confirmation are saved; any other draft
// is refused as "other" before the lock is taken.
HistorySave save_created(std::string_view path, const truth::DecisionDraft& draft,
                         const std::optional<std::string>& build) {
  auto located = locate(path);
  if (!located) return not_saved("no_folder");
  const fs::path& folder = located->project;

  // The id is the file name with every trailing ".json" removed, so "d1.json.json" gives "d1".
  std::string id = located->relative.substr(located->relative.rfind('/') + 1);
  while (id.ends_with(".json")) id.resize(id.size() - 5);

  MessageFor what;
  std::optional<std::string> bound;
  if (draft.status == "noted") {
    what.what = MessageFor::Note{build, id, draft.title};
    // Only notes carry the build binding; decisions are saved without one.
    bound = build;
  } else if (draft.status == "active" && draft.confirmation) {
    what.what = MessageFor::Decision{id, draft.title, draft.confirmation->replied_at};
  } else {
    return not_saved("other");
  }
  std::string text = message(what);
  return project_lock::with_project_lock(
      folder, [&] { return save_after_locked(folder, located->relative, text, bound); });
}

// None means there is nothing to record: the file lies outside a project layout or HEAD does not
// hold it yet. Otherwise the file on disk must equal HEAD's copy in everything but "status", or
// the save is refused as "edited", so each commit records a status change and nothing else.
std::optional<HistorySave> save_changed(const truth::DecisionPromoteResponse& response) {
  auto located = locate(response.path);
  if (!located) return std::nullopt;
  const fs::path& folder = located->project;
  if (!in_history(folder, located->relative)) return std::nullopt;

  auto current_text = read_file(folder / located->relative, std::size_t(1) << 30);
  std::optional<json> current;
  if (current_text) {
    if (auto parsed = parse_strict(*current_text)) current = std::move(*parsed);
  }
  std::string title;
  // The title comes from the current file and stays empty when it is missing or not a string.
  if (current && current->is_object()) {
    auto t = current->find("title");
    if (t != current->end() && t->is_string()) title = t->get<std::string>();
  }

  std::optional<json> committed;
  if (Repository repo = open_exactly(folder)) {
    if (Commit head = head_commit(repo.get())) {
      if (auto bytes = blob_at(repo.get(), head.get(), located->relative)) {
        if (auto parsed = parse_strict(*bytes)) committed = std::move(*parsed);
      }
    }
  }
  if (!current || !committed || !current->is_object() || !committed->is_object()) return not_saved("edited");
  auto status = current->find("status");
  // Copying the current status into the committed copy, or erasing it when absent, makes the next
  // comparison ignore status alone; e.g. committed {"title":"A","status":"noted"} and current
  // {"title":"A","status":"archived"} compare equal.
  if (status != current->end()) (*committed)["status"] = *status;
  else committed->erase("status");
  if (*committed != *current) return not_saved("edited");

  MessageFor what;
  // Marked as a note when the previous status was "noted", so archiving a note is worded as a
  // removed note.
  what.what = MessageFor::Change{response.previous_status == "noted", response.id, title, response.status};
  std::string text = message(what);
  return project_lock::with_project_lock(
      folder, [&] { return save_after_locked(folder, located->relative, text, std::nullopt); });
}

}  // namespace murn::truth_history

namespace murn {

namespace {

ordered_json with_history(ordered_json answer, const std::optional<truth_history::HistorySave>& save) {
  // A missing save result is written as null, so "history" is always present in the answer.
  answer["history"] = save ? truth_history::to_json(*save) : ordered_json();
  return answer;
}

}  // namespace

Reply truth_create_decision(const DaemonState& state, const std::string& project_id,
                            const truth::DecisionDraft& draft, const std::optional<std::string>& build_save) {
  // The decision is created first; if creation fails, nothing is saved, and a refused save never
  // fails the reply.
  auto created = truth::create_decision(daemon_target(state), project_id, draft);
  if (!created) return fail(created.error());
  // The folder comes from the path the service answered; the project list is not asked.
  auto save = truth_history::save_created(created->path, draft, build_save);
  return with_history(truth::to_json(*created), save);
}

Reply truth_promote_decision(const DaemonState& state, const std::string& project_id,
                             const std::string& decision_id, const std::string& status) {
  auto changed = truth::promote_decision(daemon_target(state), project_id, decision_id, status);
  if (!changed) return fail(changed.error());
  // When save_changed gives none, the answer carries "history": null.
  return with_history(truth::to_json(*changed), truth_history::save_changed(*changed));
}

}  // namespace murn
