// A private Xvfb for tests that need a real X server, and a helper to run X tools on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korin::listener_testing {

class XvfbServer {
 public:
  // Starts Xvfb with the extra arguments (for example "+extension", "RECORD").
  explicit XvfbServer(std::vector<std::string> extra_args = {"+extension", "RECORD"});
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer();

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Runs `command` through the shell with DISPLAY set to this server; its exit status.
  int run(const std::string& command) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace korin::listener_testing
