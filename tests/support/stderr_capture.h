// Sends standard error (where the logger writes) to a temporary file for the lifetime of the
// object, so a test can read what was logged.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kibo::test {

class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/kibo-stderr-test-XXXXXX";
    file_fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_fd_ = dup(STDERR_FILENO);
    dup2(file_fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    close(file_fd_);
    unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Gives standard error back and returns everything written to it meanwhile.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    if (saved_fd_ >= 0) {
      dup2(saved_fd_, STDERR_FILENO);
      close(saved_fd_);
      saved_fd_ = -1;
    }
  }
  int file_fd_ = -1;
  int saved_fd_ = -1;
  std::string path_;
};

}  // namespace kibo::test
