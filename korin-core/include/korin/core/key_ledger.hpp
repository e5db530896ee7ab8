// The daemon's own key events told apart from the user's, for the one X display the hotkey
// listener records and the key synthesizer types into.
//
// The synthesizer notes each key event just before it sends it; the listener hands over every
// key event the server recorded, in the server's order, and learns whether it was one of ours.
// Our events come back in the order we sent them, interleaved with the user's, so a recorded
// event that matches the oldest noted one is that one. Identity is by key code and edge, never
// by time: the recorded stream carries no device and reaches the listener later than the
// synthesizer's clock.
//
// The server keeps one down state per key whichever device pressed it, and drops what would not
// change it: a press of a key that is down (the user's Shift when we press Shift too) and a
// release of a key that is up. The ledger follows that state from the recorded events, and
// judges each noted event by the state it will meet, as those noted before it leave it: one
// that would change nothing may have been dropped and is passed over on the way to a later
// match; the auto-repeated presses of a held key go to whoever pressed it. Once we release a key
// the user holds, the server counts it as up and drops the user's own release of it: so a
// recorded release ends the user's hold, whoever it is credited to. Only a key we set aside for
// our keys, to put it back after them, stays held meanwhile; the synthesizer then either puts
// it back or, the user's hands having left it, says so.
//
// The ledger also carries what the two sides must agree on while keys are synthesized: which
// keys the user holds (from the user's recorded events alone), and the listener's passive
// grabs, which must not take the keys the synthesizer types.
#pragma once

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>

namespace korin {

class KeyLedger {
 public:
  using Clock = std::chrono::steady_clock;
  using Keycode = std::uint8_t;
  enum class Edge : std::uint8_t { Press, Release };
  using GrabLift = std::function<void(std::span<const Keycode>)>;
  using GrabRestore = std::function<void()>;

  // --- the key synthesizer (the injector thread) ---

  // An event about to be sent; not kept while no listener records, as nothing would take it back.
  // `for_user`: the release that sets a key the user holds aside for our keys, or the press
  // that puts it back after them; the user's hold of the key goes on.
  void note_sent(Keycode code, Edge edge, bool for_user = false);
  // The user let go of a key we set aside (the server dropped that release): the hold ends, and
  // the listener hears of it as of the user's release.
  void user_let_go(Keycode code);
  // The newest noted event with this code and edge did not go out after all.
  void withdraw(Keycode code, Edge edge);
  // Whether a listener hands over the recorded events; without one nothing is known of the user.
  bool listening() const;
  // The user holds the key down, as far as the recorded events tell.
  bool user_holds(Keycode code) const;
  // Waits until the user holds none of `codes`, or the deadline; true when none is held.
  bool wait_user_released(std::span<const Keycode> codes, Clock::time_point deadline) const;
  // The listener's grabs on these keys are lifted until restore_grabs(): our own presses would
  // otherwise activate them and never reach the focused window. Meanwhile no hotkey repeats
  // either: a repeat activates a grab, which takes whatever reaches the server until it ends.
  void lift_grabs(std::span<const Keycode> codes);
  void restore_grabs();

  // --- the hotkey listener ---

  enum class Verdict : std::uint8_t {
    Users,
    Ours,
    OursEndingTheUsersHold,  // a release of ours, of a key the user held: it ends as theirs would
  };
  using LetGo = std::function<void(Keycode)>;

  void set_listening(bool on);
  // One recorded key event, in the server's order.
  Verdict judge_recorded(Keycode code, Edge edge);
  // The same; true when it was one the synthesizer sent.
  bool take_recorded(Keycode code, Edge edge) { return judge_recorded(code, edge) != Verdict::Users; }
  // How the listener's grabs are lifted and set again; empty functions: it holds none.
  void set_grab_control(GrabLift lift, GrabRestore restore);
  // What hears of user_let_go(), on the synthesizer's thread; empty: nothing does.
  void set_let_go(LetGo let_go);

 private:
  struct Noted {
    Keycode code;
    Edge edge;
    bool for_user;
    Clock::time_point at;
  };
  struct Match {
    bool ours = false;
    bool for_user = false;
  };

  // Whether the key's recorded event came from us; updates the server's key state.
  Match identify(Keycode code, Edge edge);

  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  std::deque<Noted> noted_;
  std::bitset<256> user_held_;
  std::bitset<256> down_;       // the server's key state, as the recorded events tell
  std::bitset<256> down_ours_;  // ...and which of those keys we pressed
  bool listening_ = false;

  std::mutex grab_mutex_;  // held while grabs change, never together with mutex_
  GrabLift lift_;
  GrabRestore restore_;
  std::mutex let_go_mutex_;  // held while the listener hears of a let-go, never with mutex_
  LetGo let_go_;
};

}  // namespace korin
