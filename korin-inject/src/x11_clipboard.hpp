// The CLIPBOARD selection over Xlib: a hidden window of our own owns it and serves it on a
// thread of its own (korin-clipboard), so a paste is answered while the injector sleeps. Each
// request is answered with what was ours at the time it names, and the focused window's own
// fetch of our text is what tells that a paste was taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "clipboard_snapshot.hpp"
#include "facilities.hpp"

namespace korin::inject {

struct ClipboardOptions {
  // Contents above this size go out in INCR chunks of this size (never above the server's limit).
  std::size_t incr_chunk = 256 * 1024;
  // How long a read waits for another owner's answer, also between INCR chunks.
  std::chrono::milliseconds read_timeout{1000};
  // What a snapshot of another owner's content may take.
  SnapshotBounds snapshot;
};

Result<std::unique_ptr<Clipboard>> open_x11_clipboard(ClipboardOptions options = {});

}  // namespace korin::inject
