// Sends descriptor 2 into a temporary file for the scope of the object, so log lines can be read.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace murn::testing {

class CaptureStderr {
 public:
  CaptureStderr() {
    file_ = ::tmpfile();
    saved_ = ::dup(2);
    ::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~CaptureStderr() {
    restore();
    ::fclose(file_);
  }
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Everything written so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  void restore() {
    if (saved_ < 0) return;
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace murn::testing
