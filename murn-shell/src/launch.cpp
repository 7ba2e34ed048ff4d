/*
 * Starts a helper program through GLib's asynchronous spawn and turns spawn failures into the
 * error kinds callers compare against.
 */
#include "launch.h"

#include <glib.h>

namespace murn::shell {

Status launch_detached(const std::vector<std::string>& argv) {
  // g_spawn_async wants a null-terminated char* array; the pointers borrow argv's strings, which
  // outlive the call.
  std::vector<char*> av;
  av.reserve(argv.size() + 1);
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  GError* err = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself, so nothing is left behind.
  gboolean ok = g_spawn_async(nullptr, av.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr, &err);
  if (ok) return {};
  std::string kind = "Other";
  if (err && err->domain == G_SPAWN_ERROR) {
    if (err->code == G_SPAWN_ERROR_NOENT || err->code == G_SPAWN_ERROR_NOTDIR) kind = "NotFound";
    if (err->code == G_SPAWN_ERROR_ACCES || err->code == G_SPAWN_ERROR_PERM) kind = "PermissionDenied";
  }
  g_clear_error(&err);
  return fail(kind);
}

}  // namespace murn::shell
