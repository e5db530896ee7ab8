#include "x_keyboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <set>

namespace korin::inject {
namespace {

// Where the note lives, and the type that says its format: a value of any other type (one an
// older injector wrote) is not ours to read.
constexpr const char* kNoteProperty = "_KORIN_BOUND_KEYCODES";
constexpr const char* kNoteType = "_KORIN_KEYBOARD_NOTE";
constexpr long kNoteMaxLongs = 256 * 5 * 16;

KeySet bits_of(const char (&keys)[32]) {
  KeySet out;
  for (unsigned code = 0; code < 256; ++code) {
    if ((static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1U) out.set(code);
  }
  return out;
}

}  // namespace

KeySet auto_repeating(Display* display) {
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  return bits_of(state.auto_repeats);
}

void set_auto_repeat(Display* display, unsigned code, bool on) {
  XKeyboardControl control{};
  control.key = static_cast<int>(code);
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
}

std::vector<NoteEntry> read_note(Display* display) {
  const Atom property = XInternAtom(display, kNoteProperty, False);
  const Atom note_type = XInternAtom(display, kNoteType, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<NoteEntry> out;
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, kNoteMaxLongs, False, note_type, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && type == note_type && format == 32) {
    const auto* values = reinterpret_cast<const long*>(data);  // format 32 comes as long
    out = parse_note(std::span(values, count));
  }
  if (data != nullptr) XFree(data);
  return out;
}

void write_note(Display* display, const std::vector<NoteEntry>& entries) {
  const Atom property = XInternAtom(display, kNoteProperty, False);
  if (entries.empty()) {
    XDeleteProperty(display, DefaultRootWindow(display), property);
    return;
  }
  const auto values = format_note(entries);
  XChangeProperty(display, DefaultRootWindow(display), property, XInternAtom(display, kNoteType, False), 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
}

std::function<bool(OwnerId)> live_owners(Display* display) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  auto live = std::make_shared<std::set<OwnerId>>();
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0 && children != nullptr) {
    live->insert(children, children + count);
  }
  if (children != nullptr) XFree(children);
  return [live](OwnerId owner) { return live->contains(owner); };
}

OwnerId create_owner_window(Display* display) {
  XSetWindowAttributes attributes{};
  return XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                       &attributes);
}

}  // namespace korin::inject
