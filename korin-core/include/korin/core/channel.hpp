// Unbounded multi-producer, single-consumer channel with time-outs and a select over
// several receivers. Waits block on condition variables; nothing polls.
//
//   auto [tx, rx] = korin::channel<int>();
//   tx.send(1);                      // false once the receiver is gone
//   auto v = rx.recv();              // none once every sender is gone and the queue is empty
//
// Select waits until any of its receivers holds a message or is disconnected:
//
//   korin::Select sel;
//   auto a = sel.add(commands);
//   auto b = sel.add(retries);
//   if (auto i = sel.ready(); i == a) { auto m = commands.try_recv(); ... }
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korin {

enum class RecvError : std::uint8_t {
  Empty,         // try_recv: nothing queued, senders remain
  Timeout,       // recv_for / recv_until: the time ran out, senders remain
  Disconnected,  // nothing queued and every sender is gone
};

namespace detail {

// Shared wake-up of a Select: channels signal it when they gain a message or disconnect.
struct Waker {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;

  void signal() {
    {
      std::lock_guard guard(mutex);
      signalled = true;
    }
    cv.notify_one();
  }
};

struct ChannelBase {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::vector<std::shared_ptr<Waker>> wakers;

  virtual ~ChannelBase() = default;
  virtual bool has_items_locked() const = 0;

  // Under `mutex`: wakes the receiver and every select watching this channel.
  void notify_locked() {
    cv.notify_one();
    for (auto& w : wakers) w->signal();
  }
  bool ready_locked() const { return has_items_locked() || senders == 0; }
};

template <typename T>
struct ChannelState final : ChannelBase {
  std::deque<T> queue;
  bool has_items_locked() const override { return !queue.empty(); }
};

}  // namespace detail

template <typename T>
class Receiver;
class Select;

template <typename T>
class Sender {
 public:
  Sender() = default;  // sends nothing, ever
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`; false when the receiver has gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    std::lock_guard guard(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->notify_locked();
    return true;
  }

  bool valid() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    // Taken out before the lock: when this is the last owner, the state and its mutex must
    // outlive the guard that unlocks it.
    const auto state = std::move(state_);
    if (!state) return;
    std::lock_guard guard(state->mutex);
    if (--state->senders == 0) state->notify_locked();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;  // always disconnected
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a message arrives; none when the channel is disconnected.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock guard(state_->mutex);
    state_->cv.wait(guard, [&] { return state_->ready_locked(); });
    return take_locked();
  }

  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard guard(state_->mutex);
    if (auto v = take_locked()) return std::move(*v);
    return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
  }

  template <typename Clock, typename Duration>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock guard(state_->mutex);
    if (!state_->cv.wait_until(guard, deadline, [&] { return state_->ready_locked(); })) {
      return std::unexpected(RecvError::Timeout);
    }
    if (auto v = take_locked()) return std::move(*v);
    return std::unexpected(RecvError::Disconnected);
  }

  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Messages queued right now.
  std::size_t len() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  friend class Select;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard guard(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  Receiver<T> rx(state);
  Sender<T> tx(state);
  return {std::move(tx), std::move(rx)};
}

// Waits on several receivers of one consumer thread at once. A receiver is ready when it
// holds a message or is disconnected; remove a disconnected receiver you want to ignore,
// else it stays ready for good.
class Select {
 public:
  Select() : waker_(std::make_shared<detail::Waker>()) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select() {
    for (std::size_t i = 0; i < entries_.size(); ++i) remove(i);
  }

  // Registers `rx`, which must outlive its use here; gives its index for ready().
  template <typename T>
  std::size_t add(Receiver<T>& rx) {
    std::shared_ptr<detail::ChannelBase> state = rx.state_;
    if (state) {
      std::lock_guard guard(state->mutex);
      state->wakers.push_back(waker_);
    }
    entries_.push_back(Entry{std::move(state), true});
    return entries_.size() - 1;
  }

  // Stops watching receiver `index`.
  void remove(std::size_t index) {
    Entry& e = entries_.at(index);
    if (!e.active) return;
    e.active = false;
    if (e.state) {
      std::lock_guard guard(e.state->mutex);
      std::erase(e.state->wakers, waker_);
    }
  }

  // Blocks until a watched receiver is ready; gives the lowest ready index. With nothing
  // left to watch, gives none at once.
  std::optional<std::size_t> ready() { return wait(std::nullopt); }

  // As ready(), but gives none when `timeout` passes first.
  template <typename Rep, typename Period>
  std::optional<std::size_t> ready_for(std::chrono::duration<Rep, Period> timeout) {
    return wait(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

 private:
  struct Entry {
    std::shared_ptr<detail::ChannelBase> state;  // null: a default receiver, always disconnected
    bool active;
  };

  std::optional<std::size_t> poll() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (!e.active) continue;
      if (!e.state) return i;
      std::lock_guard guard(e.state->mutex);
      if (e.state->ready_locked()) return i;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (true) {
      {
        // Cleared before polling: a message that lands after the poll sets it again.
        std::lock_guard guard(waker_->mutex);
        waker_->signalled = false;
      }
      if (auto i = poll()) return i;
      if (std::ranges::none_of(entries_, &Entry::active)) return std::nullopt;
      std::unique_lock guard(waker_->mutex);
      auto woken = [&] { return waker_->signalled; };
      if (deadline) {
        if (!waker_->cv.wait_until(guard, *deadline, woken)) return std::nullopt;
      } else {
        waker_->cv.wait(guard, woken);
      }
    }
  }

  std::shared_ptr<detail::Waker> waker_;
  std::vector<Entry> entries_;
};

}  // namespace korin
