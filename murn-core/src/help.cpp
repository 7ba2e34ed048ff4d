/*
 * Answers the user interface's help requests: show a note, show the log file, and open a help
 * email. The last two go through state.desktop. Each reply is json null on success, or a fixed
 * failure text; the desktop's own error is sent only to diag.
 */
#include "murn/help.h"

#include <sys/stat.h>

#include "murn/desktop.h"
#include "murn/diag.h"
#include "murn/logging.h"

// The maker's help address is a build setting: -DMURN_HELP_EMAIL="…" replaces it.
#ifndef MURN_HELP_EMAIL
#define MURN_HELP_EMAIL "help@quorvane.com"
#endif

namespace murn {
namespace {

// Percent-encodes every byte except unreserved ASCII, one byte at a time, so multi-byte UTF-8
// becomes several escapes. Example: a space becomes %20 and a newline becomes %0A.
std::string mail_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

// stat follows symbolic links, so a link that points to a regular file counts.
bool is_plain_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view help_address() { return MURN_HELP_EMAIL; }

// The body starts with three newlines, which leaves room for the user's text above the version
// line.
std::string help_mailto(std::string_view version) {
  return "mailto:" + std::string(help_address()) + "?subject=" + mail_encode("MURN help") +
         "&body=" + mail_encode("\n\n\nMURN version " + std::string(version));
}

Reply ui_note(std::string_view message) {
  print_ui_note(message);
  return json(nullptr);
}

// Uses the log file recorded in state when there is one, otherwise the default log path under
// app_data.
Reply reveal_log_file(const DaemonState& state) {
  auto path = state.log_file ? *state.log_file : log_path(state.app_data);
  if (!is_plain_file(path)) return fail("reveal_log_file: no log file");
  if (!state.desktop) return fail("reveal_log_file: open -R failed");
  if (auto shown = state.desktop->reveal(path); !shown) {
    diag(tag::shell, "Show log file: Finder did not open: " + shown.error());
    return fail("reveal_log_file: open -R failed");
  }
  return json(nullptr);
}

Reply open_help_email(const DaemonState& state, std::string_view version) {
  if (!state.desktop) return fail("open_help_email: open failed");
  if (auto opened = state.desktop->open_uri(help_mailto(version)); !opened) {
    diag(tag::shell, "Help email did not open: " + opened.error());
    return fail("open_help_email: open failed");
  }
  return json(nullptr);
}

}  // namespace murn
