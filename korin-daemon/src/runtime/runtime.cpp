/*
 * Runs handlers on a fixed set of threads that all sit in the same event loop, and blocking jobs
 * on detached threads that are started on demand. The pool's queue, idle count and stop flag live
 * in one shared state under one mutex, which both submit and the worker loop take.
 */
#include "runtime/runtime.hpp"

#include <algorithm>

#include "korin/core/cpus.hpp"
#include "korin/core/log.hpp"
#include "korin/core/thread.hpp"

namespace korin::daemon {

BlockingPool::~BlockingPool() {
  {
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard guard(state_->mutex);
  state_->jobs.push_back(std::move(job));
  // A notified thread counts as idle until it wakes, so the whole queue is compared: with one idle
  // thread, a second quick submit sees 2 > 1 and starts another.
  if (state_->jobs.size() > state_->idle) {
    // Detached: a job may hang for good (a stuck device call); nobody waits for it at exit.
    spawn_thread("korin-blocking", [s = state_] { worker_loop(s); }).detach();
  } else {
    state_->cv.notify_one();
  }
}

void BlockingPool::worker_loop(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mutex);
  while (true) {
    ++s->idle;
    s->cv.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
    --s->idle;
    // Tested before the queue, so jobs still waiting at the stop are dropped unrun.
    if (s->stopping) return;
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    job();
    // Destroys the job's captures while the mutex is free; their destructors may take time or
    // submit again.
    job = nullptr;
    lock.lock();
  }
}

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = std::max(2u, available_parallelism().value_or(0));
  for (unsigned i = 0; i < workers; ++i) {
    workers_.push_back(spawn_thread("korin-runtime", [this] {
      // An exception leaves run() without stopping the loop, so the thread can simply enter it
      // again.
      while (true) {
        try {
          io_.run();
          return;
        } catch (...) {
          log::error("daemon.runtime", "task panicked", {{"error", exception_text(std::current_exception())}});
        }
      }
    }));
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
}

void Runtime::spawn_detached(std::string name, std::function<void()> fn) {
  pool_.submit([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log::error("daemon.runtime", "task panicked", {{"task", name}, {"error", exception_text(std::current_exception())}});
    }
  });
}

}  // namespace korin::daemon
