#include "pass_thread.hpp"

#include "korin/core/thread.hpp"

namespace korin::stt {

PassThread::PassThread() : thread_(spawn_thread("korin-stt-pass", [this] { loop(); })) {}

PassThread::~PassThread() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PassThread::submit(std::function<void()> job) {
  std::unique_lock guard(mutex_);
  // The engine's lock already lets one caller in at a time; the wait keeps the slot safe
  // without relying on that.
  idle_.wait(guard, [this] { return !job_.has_value(); });
  job_ = std::move(job);
  guard.unlock();
  wake_.notify_all();
}

void PassThread::loop() {
  std::unique_lock guard(mutex_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || job_.has_value(); });
    if (!job_) return;  // stopping with nothing in hand
    std::function<void()> job = std::move(*job_);
    guard.unlock();
    job();  // a packaged task: whatever it throws is kept for its caller
    guard.lock();
    job_.reset();
    idle_.notify_all();
  }
}

}  // namespace korin::stt
