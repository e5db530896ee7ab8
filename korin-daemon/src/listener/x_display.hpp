// The listener's own X connections: closed with their owner, never inherited by programs the
// daemon starts.
#pragma once

#include <memory>
#include <string>

using Display = struct _XDisplay;

namespace korin::daemon {

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// `name` empty: the environment's display. Null when it cannot be opened.
DisplayPtr open_display(const std::string& name);

}  // namespace korin::daemon
