// libgit2 helpers shared by the core's git users: the set-up, owning pointers, the last error's
// text, and reading one configuration value.
#pragma once

#include <git2.h>

#include <memory>
#include <optional>
#include <string>

namespace murn::git {

template <class T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

// libgit2's global set-up, done once for the process before the first call.
inline void ensure_init() {
  static const int ready = git_libgit2_init();
  (void)ready;
}

// libgit2's message for the call that just failed.
inline std::string last_error_text() {
  const git_error* e = git_error_last();
  return e && e->message && *e->message ? e->message : "unknown git error";
}

// The value as set at any level; nullopt when missing or unreadable (the error is cleared).
inline std::optional<std::string> config_string(git_config* cfg, const char* key) {
  git_buf buf = GIT_BUF_INIT;
  if (git_config_get_string_buf(&buf, cfg, key) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::string value(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  return value;
}

}  // namespace murn::git
