#include "korin/core/key_ledger.hpp"

#include <algorithm>

namespace korin {
namespace {

// A noted event that has not come back in this long never will (a send the server refused):
// forgotten, so it cannot swallow a user's event much later.
constexpr auto kForgetAfter = std::chrono::seconds(10);

}  // namespace

void KeyLedger::note_sent(Keycode code, Edge edge) {
  std::lock_guard lock(mutex_);
  if (!listening_) return;  // nothing would take it back
  noted_.push_back({code, edge, Clock::now()});
}

void KeyLedger::withdraw(Keycode code, Edge edge) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(noted_.rbegin(), noted_.rend(), [&](const Noted& n) { return n.code == code && n.edge == edge; });
  if (it != noted_.rend()) noted_.erase(std::next(it).base());
}

bool KeyLedger::listening() const {
  std::lock_guard lock(mutex_);
  return listening_;
}

bool KeyLedger::user_holds(Keycode code) const {
  std::lock_guard lock(mutex_);
  return user_held_.test(code);
}

bool KeyLedger::wait_user_released(std::span<const Keycode> codes, Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return released_.wait_until(
      lock, deadline, [&] { return std::ranges::none_of(codes, [&](Keycode code) { return user_held_.test(code); }); });
}

void KeyLedger::set_listening(bool on) {
  std::lock_guard lock(mutex_);
  listening_ = on;
  if (!on) noted_.clear();
}

bool KeyLedger::take_recorded(Keycode code, Edge edge) {
  std::unique_lock lock(mutex_);
  const bool ours = identify(code, edge);
  if (ours) return true;
  const bool was_held = user_held_.test(code);
  user_held_.set(code, edge == Edge::Press);
  lock.unlock();
  if (was_held && edge == Edge::Release) released_.notify_all();
  return false;
}

bool KeyLedger::identify(Keycode code, Edge edge) {
  const auto now = Clock::now();
  while (!noted_.empty() && now - noted_.front().at > kForgetAfter) noted_.pop_front();

  // Those of ours the server took before this event met it in the state it is in now: one that
  // would change nothing in it may have been dropped.
  for (Noted& n : noted_) {
    if (down_.test(n.code) == (n.edge == Edge::Press)) n.may_be_dropped = true;
  }
  const bool press = edge == Edge::Press;
  // The server passes on no other press of a key that is down: this is its auto-repeat.
  if (press && down_.test(code)) return down_ours_.test(code);

  // Ours come back in the order they were sent; only those the server may have dropped may be
  // passed over on the way to a match.
  bool ours = false;
  for (std::size_t i = 0; i < noted_.size(); ++i) {
    const Noted& n = noted_[i];
    if (n.code == code && n.edge == edge) {
      noted_.erase(noted_.begin(), noted_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      ours = true;
      break;
    }
    if (!n.may_be_dropped) break;
  }
  down_.set(code, press);
  down_ours_.set(code, press && ours);
  return ours;
}

void KeyLedger::set_grab_control(GrabLift lift, GrabRestore restore) {
  std::lock_guard lock(grab_mutex_);
  lift_ = std::move(lift);
  restore_ = std::move(restore);
}

void KeyLedger::lift_grabs(std::span<const Keycode> codes) {
  std::lock_guard lock(grab_mutex_);
  if (lift_) lift_(codes);
}

void KeyLedger::restore_grabs() {
  std::lock_guard lock(grab_mutex_);
  if (restore_) restore_();
}

}  // namespace korin
