// The one thread on which an engine's whisper.cpp work runs.
//
// whisper.cpp computes with an OpenMP team that belongs to the thread starting the pass.
// Passes are asked for from many threads (the blocking pool, the preview and phrase
// threads), and each new caller would bring a team of its own: more compute threads than
// CPUs, all spinning against each other, and allocator arenas filled on every one of them.
// Handing every pass and state change to one long-lived thread keeps one team and one arena.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace korin::stt {

class PassThread {
 public:
  PassThread();
  ~PassThread();  // finishes the work in hand, then joins
  PassThread(const PassThread&) = delete;
  PassThread& operator=(const PassThread&) = delete;

  // Runs `work` on the thread and waits for it however long it takes; what it returns or
  // throws comes back to the caller. The caller's own locks stay held meanwhile, so a
  // retained or cancelled pass keeps exactly the hold it had on the caller's thread.
  template <class F>
  std::invoke_result_t<F&> run(F&& work) {
    using R = std::invoke_result_t<F&>;
    // Shared with the job, so the thread never touches a task its caller has already dropped.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    std::future<R> done = task->get_future();
    submit([task] { (*task)(); });
    return done.get();
  }

 private:
  void submit(std::function<void()> job);
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::function<void()>> job_;  // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::condition_variable idle_;
  std::thread thread_;
};

}  // namespace korin::stt
