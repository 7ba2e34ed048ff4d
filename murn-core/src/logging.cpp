/*
 * Sends the process's standard output and error into a per-app log file, and marks each launch
 * with a timestamped header. The log is rotated once it grows past a size limit. The file also
 * formats text for logs by quoting and escaping it, and shortens long UI notes before passing them
 * to diag. redirect_output_to_log builds on log_path and launch_header, and the path form of
 * quoted hands off to the string-view form.
 */
#include "murn/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "murn/diag.h"
#include "murn/files.h"

namespace murn {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::filesystem::path log_path(const std::filesystem::path& app_data) { return app_data / "logs" / "murn.log"; }

// The leading newline keeps the banner on its own line even when the previous session's last write
// ended without one.
std::string launch_header() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("\n=== MURN session started ") + stamp + " ===\n";
}

Result<std::filesystem::path> redirect_output_to_log(const std::filesystem::path& app_data) {
  if (auto made = ensure_private_dir(app_data / "logs"); !made) return fail(made.error());
  auto path = log_path(app_data);
  struct stat st{};
  // Only one older generation is kept: a log over log_rotate_bytes is renamed to murn.log.1, and
  // POSIX rename replaces any earlier .1. A failed stat or rename leaves output appending to the
  // current file.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > log_rotate_bytes) {
    auto older = path;
    older += ".1";
    (void)::rename(path.c_str(), older.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  // After dup2, descriptors 1 and 2 refer to the log, so the opened descriptor is closed at the
  // end; the duplicates do not carry O_CLOEXEC.
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  std::string header = launch_header();
  const char* p = header.data();
  std::size_t left = header.size();
  // Writes interrupted by a signal are retried. An error or a zero-byte write ends the loop, which
  // can leave the header partly written.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

std::string quoted(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(path.native())); }

void print_ui_note(std::string_view message) {
  if (message.size() > ui_note_max_bytes) {
    // message[cut] is in range here because the message is longer than ui_note_max_bytes.
    std::size_t cut = ui_note_max_bytes;
    // Back up over UTF-8 continuation bytes so the line ends on a whole character.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    std::string line(message.substr(0, cut));
    line += " … (cut at ";
    line += std::to_string(ui_note_max_bytes);
    line += " of ";
    line += std::to_string(message.size());
    line += " bytes)";
    diag(tag::ui, line);
    return;
  }
  diag(tag::ui, message);
}

}  // namespace murn
