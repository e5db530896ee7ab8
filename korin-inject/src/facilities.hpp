// The two X11 facilities the injector worker drives, behind small interfaces so the
// worker's command logic can also run against scripted stand-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korin/core/error.hpp"
#include "korin/core/key_ledger.hpp"
#include "korin/inject/clipboard_content.hpp"

namespace korin::inject {

// Facility results carry the facility's own error; the worker adds its step prefix.
using FacilityStatus = Status;

class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;
  // Readies the keyboard for the characters of `text`, typed next (and for the keys pressed
  // until finish): what arrives must depend neither on keys the layout lacks nor on a lock
  // key. Typing works without it, only slower and without that promise.
  virtual void prepare(std::string_view /*text*/) {}
  // As prepare() for a shortcut on the key of `key` (a letter): the chord must reach
  // applications that read a shortcut by the key's position and those that read its keysym,
  // whatever the layout. What that takes of the keyboard lasts until end_shortcut().
  virtual void prepare_shortcut(std::string_view key) { prepare(key); }
  // The application has read the shortcut, or will not be waited for any more.
  virtual void end_shortcut() {}
  // The text is done: the user's lock state comes back.
  virtual void finish() {}
  // Modifiers the user holds (a hotkey's, as a rule) must not change the keys sent next: they
  // are let go of; with `wait`, once a short wait for the user to let go has passed.
  virtual void set_modifiers_aside(bool /*wait*/) {}
  // The keys are sent: those set aside that the user still holds on a keyboard go down again.
  virtual void restore_modifiers() {}
  // Types the text into the focused window.
  virtual FacilityStatus type_text(std::string_view text) = 0;
  // Told before each wait of the typing for a spare keycode that may not change yet, how long
  // it is to be; empty: nobody is told.
  using WaitNotice = std::function<void(std::chrono::steady_clock::duration)>;
  virtual void on_wait(WaitNotice /*notice*/) {}
  // One key by X keysym name ("Control_L", "v").
  virtual FacilityStatus press(std::string_view key) = 0;
  virtual FacilityStatus release(std::string_view key) = 0;
  virtual FacilityStatus click(std::string_view key) = 0;
  // When the keyboard mapping next has something to give back to the user; none: nothing.
  virtual std::optional<std::chrono::steady_clock::time_point> tidy_due() const { return std::nullopt; }
  // Gives it back; called between commands, once tidy_due() has passed.
  virtual void tidy() {}
};

// What a snapshot of the clipboard kept, and what it had to leave out.
struct ClipboardReading {
  std::optional<ClipboardSnapshot> kept;  // none: nothing to put back
  std::string not_kept;                   // what was left out and why, said once; empty: nothing
};

// What became of a paste's text by the end of the wait for the target's fetch.
enum class PasteFetch : std::uint8_t {
  Taken,      // the focused window's client fetched it
  NotTaken,   // not by the deadline
  TakenOver,  // another client took the selection over first: the fetch, if any, went to it
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // What the clipboard holds, to be put back after a paste: a text; or every form of a richer
  // content, within bounds on size and time, and beyond them its text alone.
  virtual ClipboardReading snapshot() = 0;
  // Takes the selection with this text; returns once it is owned, not once it is fetched.
  virtual FacilityStatus set_text(std::string text) = 0;
  // Takes it with these forms, each offered exactly as it is.
  virtual FacilityStatus set_forms(std::vector<ClipboardForm> forms) = 0;
  // Called just before the paste chord: notes the client whose window has the focus.
  virtual void expect_paste() = 0;
  // Waits until that client has fetched the text (a text target; TARGETS alone is no paste)
  // since expect_paste(), or until the deadline. Other clients' fetches (a clipboard
  // manager's) never count; another client that takes the selection over before the target
  // fetched ends the wait, since any fetch after that goes to it.
  virtual PasteFetch wait_paste_taken(std::chrono::steady_clock::time_point deadline) = 0;
  // The text that another client, owning the selection now, serves; none when we own it,
  // nobody does, or the owner gives no text in time.
  virtual std::optional<std::string> other_owner_text() = 0;
};

struct Facilities {
  std::unique_ptr<KeySynthesizer> keys;
  std::unique_ptr<Clipboard> clipboard;
};

// Opens the key synthesizer, then the clipboard, on the default display. The error is the
// worker's initialisation text ("xdo init: ...", "clipboard init: ...").
Result<Facilities> open_x11_facilities(std::shared_ptr<KeyLedger> ledger = nullptr);

}  // namespace korin::inject
