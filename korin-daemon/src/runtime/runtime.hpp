// The daemon's asynchronous runtime: an Asio event loop on a few worker threads for sockets
// and timers, and a growing pool of threads for blocking work (Whisper passes, injection).
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace korin::daemon {

// Threads for blocking jobs. A job that never returns keeps its thread; the pool grows
// instead of queueing behind it, so one stuck pass cannot starve later work.
class BlockingPool {
 public:
  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  void submit(std::function<void()> job);

 private:
  // Shared with the threads, so a thread still inside a stuck job outlives the pool safely.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
    bool stopping = false;
  };
  static void worker_loop(std::shared_ptr<State> state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Runtime {
 public:
  // workers == 0: one per available CPU (at least 2).
  explicit Runtime(unsigned workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io() { return io_; }

  // Runs `fn` on the blocking pool; the future carries its result or the exception it threw.
  template <typename F>
  auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    pool_.submit([task] { (*task)(); });
    return fut;
  }

  // Runs `fn` detached on the blocking pool; an escaping exception is logged, never rethrown.
  void spawn_detached(std::string name, std::function<void()> fn);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  BlockingPool pool_;
};


}  // namespace korin::daemon
