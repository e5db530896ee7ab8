// GLib's asynchronous calls driven on a main context of the calling thread's own, all under
// one deadline, so a peer that prompts the user or does not answer cannot hold the caller.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korin::daemon {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Lives on one thread, whose default main context it is for its lifetime: each call's reply
// is delivered there and nowhere else. A call still unanswered at the deadline is cancelled
// and left behind; nothing runs this context once the loop is gone, and each call's result
// slot is shared with its callback, so a reply that comes later touches nothing freed.
class DeadlineLoop {
 public:
  // `start(cancellable, callback, user_data)`: begins one asynchronous call.
  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

  explicit DeadlineLoop(std::chrono::milliseconds bound);
  ~DeadlineLoop();
  DeadlineLoop(const DeadlineLoop&) = delete;
  DeadlineLoop& operator=(const DeadlineLoop&) = delete;

  // Starts a call and runs the context until it answers: its result, for the call's finish
  // function. None when the deadline passes first, and at once for every call after that.
  std::optional<GObjectPtr<GAsyncResult>> await(const Start& start);

  bool expired() const { return expired_; }
  std::chrono::milliseconds bound() const { return bound_; }

 private:
  struct Slot;
  static void on_ready(GObject* source, GAsyncResult* result, gpointer data);

  // Iterates until `slot` holds a result or `flag` is set by a timer.
  void run(const Slot& slot, const bool& flag);

  std::chrono::milliseconds bound_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_;
  bool expired_ = false;
};

}  // namespace korin::daemon
