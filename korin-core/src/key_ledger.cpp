#include "korin/core/key_ledger.hpp"

#include <algorithm>

namespace korin {
namespace {

// A noted event that has not come back in this long never will (a send the server refused):
// forgotten, so it cannot swallow a user's event much later.
constexpr auto kForgetAfter = std::chrono::seconds(10);

}  // namespace

void KeyLedger::note_sent(Keycode code, Edge edge, bool for_user) {
  std::lock_guard lock(mutex_);
  if (!listening_) return;  // nothing would take it back
  noted_.push_back({code, edge, for_user, Clock::now()});
}

void KeyLedger::user_let_go(Keycode code) {
  {
    std::lock_guard lock(mutex_);
    if (!user_held_.test(code)) return;
    user_held_.reset(code);
  }
  released_.notify_all();
  std::lock_guard lock(let_go_mutex_);
  if (let_go_) let_go_(code);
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

KeyLedger::Verdict KeyLedger::judge_recorded(Keycode code, Edge edge) {
  std::unique_lock lock(mutex_);
  const Match match = identify(code, edge);
  const bool was_held = user_held_.test(code);
  Verdict verdict = Verdict::Ours;
  if (!match.ours) {
    verdict = Verdict::Users;
    user_held_.set(code, edge == Edge::Press);
  } else if (edge == Edge::Release && !match.for_user && was_held) {
    // The user's own release of the key will be dropped.
    verdict = Verdict::OursEndingTheUsersHold;
    user_held_.reset(code);
  }
  const bool ended = was_held && !user_held_.test(code);
  lock.unlock();
  if (ended) released_.notify_all();
  return verdict;
}

KeyLedger::Match KeyLedger::identify(Keycode code, Edge edge) {
  const auto now = Clock::now();
  while (!noted_.empty() && now - noted_.front().at > kForgetAfter) noted_.pop_front();

  const bool press = edge == Edge::Press;
  // The server passes on no other press of a key that is down: this is its auto-repeat.
  if (press && down_.test(code)) return {down_ours_.test(code), false};

  // Ours come back in the order they were sent. One that would change nothing in the state it
  // meets may have been dropped, and is passed over; the state it meets is the state now, as
  // those passed over before it changed nothing. The first that would change something is the
  // next of ours to come.
  Match match;
  for (std::size_t i = 0; i < noted_.size(); ++i) {
    const Noted& n = noted_[i];
    if (down_.test(n.code) == (n.edge == Edge::Press)) continue;
    if (n.code == code && n.edge == edge) {
      match = {true, n.for_user};
      noted_.erase(noted_.begin(), noted_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    break;
  }
  down_.set(code, press);
  down_ours_.set(code, press && match.ours);
  return match;
}

void KeyLedger::set_grab_control(GrabLift lift, GrabRestore restore) {
  std::lock_guard lock(grab_mutex_);
  lift_ = std::move(lift);
  restore_ = std::move(restore);
}

void KeyLedger::set_let_go(LetGo let_go) {
  std::lock_guard lock(let_go_mutex_);
  let_go_ = std::move(let_go);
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
