/*
 * Reads and changes the X keyboard through one-shot server requests and keeps no state between
 * calls. Lending a key takes three steps: plan_lend tries the change on a private copy of the map,
 * set_first_level makes it on the server, and first_level tells later whether it still stands. Key
 * states, whether from the core keyboard or from single devices, all end up as sets indexed by
 * keycode. The note is a root window property, and its owners are known by child windows of the
 * root.
 */
#include "x_keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/keysym.h>

#include <cstring>
#include <memory>
#include <set>

namespace korin::inject {
namespace {

// Where the note lives, and the type that says its format: a value of any other type (one an
// older injector wrote) is not ours to read.
constexpr const char* kNoteProperty = "_KORIN_BOUND_KEYCODES";
constexpr const char* kNoteType = "_KORIN_KEYBOARD_NOTE";
// Counted in 32-bit units, as XGetWindowProperty takes its length; a longer value is read only up
// to here.
constexpr long kNoteMaxLongs = 256 * 5 * 16;

KeySet bits_of(const char (&keys)[32]) {
  KeySet out;
  for (unsigned code = 0; code < 256; ++code) {
    // One bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4.
    if ((static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1U) out.set(code);
  }
  return out;
}

bool is_lock(KeySym keysym) {
  switch (keysym) {
    case XK_Caps_Lock:
    case XK_Shift_Lock:
    case XK_Num_Lock:
    case XK_Scroll_Lock:
    case XK_ISO_Lock:
    case XK_ISO_Level3_Lock:
    case XK_ISO_Level5_Lock:
    case XK_ISO_Group_Lock:
      return true;
    default:
      return false;
  }
}

bool xtest_device(Display* display, XDevice* device, Atom marker) {
  // No such atom on the server means that no device can carry the property.
  if (marker == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool got = XGetDeviceProperty(display, device, marker, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                      &after, &data) == Success &&
                   data != nullptr && count == 1 && format == 8 && data[0] != 0;
  if (data != nullptr) XFree(data);
  return got;
}

// XKB names fill a fixed field padded with NULs, and one that takes the whole field has no
// terminator, so the length is bounded by the field.
std::string_view name_of(const char (&name)[XkbKeyNameLength]) { return {name, strnlen(name, XkbKeyNameLength)}; }

// The group of the key that `group` selects, as the server picks it for a group the key lacks.
std::optional<unsigned> effective_group(XkbDescPtr desc, unsigned code, unsigned group) {
  const unsigned groups = XkbKeyNumGroups(desc, code);
  if (groups == 0) return std::nullopt;
  if (group < groups) return group;
  const unsigned char info = XkbKeyGroupInfo(desc, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbRedirectIntoRange: {
      const unsigned to = XkbOutOfRangeGroupNumber(info);
      // A redirect to a group the key lacks as well falls to its first.
      return to < groups ? to : 0;
    }
    case XkbClampIntoRange:
      return groups - 1;
    default:
      // Wraps round: group 3 on a key with two groups gives 1, while group 2 gives 0.
      return group % groups;
  }
}

// The key's symbols and types, from the server; none outside its keycodes.
XkbDescOwner key_map(Display* display, unsigned code) {
  XkbDescOwner desc(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  // The range check comes before any use of the map, since the XKB macros index its arrays by
  // keycode unchecked.
  if (!desc || desc->map == nullptr || code < desc->min_key_code || code > desc->max_key_code) return nullptr;
  return desc;
}

}  // namespace

void XkbDescFree::operator()(_XkbDesc* desc) const { XkbFreeKeyboard(desc, XkbAllComponentsMask, True); }

std::optional<unsigned> key_named(Display* display, std::string_view name) {
  // No map parts are asked for: this gives the keycode range, and XkbGetNames then fills in the
  // names.
  XkbDescOwner desc(XkbGetMap(display, 0, XkbUseCoreKbd));
  if (!desc || XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, desc.get()) != Success ||
      desc->names == nullptr || desc->names->keys == nullptr) {
    return std::nullopt;
  }
  const auto* names = desc->names;
  const auto code_of = [&](std::string_view wanted) -> std::optional<unsigned> {
    // The counter is wider than a KeyCode, which could never pass a maximum of 255.
    for (unsigned code = desc->min_key_code; code <= desc->max_key_code; ++code) {
      if (name_of(names->keys[code].name) == wanted) return code;
    }
    return std::nullopt;
  };
  // Real names go before aliases; an alias is followed one step, to the key that bears its real
  // name.
  if (const auto code = code_of(name)) return code;
  for (int i = 0; names->key_aliases != nullptr && i < names->num_key_aliases; ++i) {
    if (name_of(names->key_aliases[i].alias) == name) return code_of(name_of(names->key_aliases[i].real));
  }
  return std::nullopt;
}

std::optional<LentKey> plan_lend(Display* display, unsigned code, unsigned group, KeysymValue keysym) {
  const auto desc = key_map(display, code);
  if (!desc) return std::nullopt;
  const auto own = effective_group(desc.get(), code, group);
  if (!own) return std::nullopt;
  KeySym& first = XkbKeySymEntry(desc.get(), code, 0, *own);
  // Keeps the original keysym before the copy is overwritten through the reference; giving the key
  // back depends on it.
  const LentKey planned{code, *own, first, keysym};
  // What a client reads of Control and the key once it is lent, on a copy of the description.
  first = keysym;
  unsigned int consumed = 0;
  KeySym got = NoSymbol;
  // Translates with the caller's group, not the key's own, so the out-of-range rule applies as it
  // would for a client. If the key's type sends Control to another level, a different keysym comes
  // back and the key is not lent.
  if (!XkbTranslateKeyCode(desc.get(), static_cast<KeyCode>(code), XkbBuildCoreState(ControlMask, group), &consumed,
                           &got) ||
      got != keysym) {
    return std::nullopt;
  }
  return planned;
}

std::optional<KeysymValue> first_level(Display* display, unsigned code, unsigned group) {
  const auto desc = key_map(display, code);
  // Here the group is one of the key's own, as plan_lend returned it, so one out of range is
  // refused rather than mapped to another.
  if (!desc || group >= XkbKeyNumGroups(desc.get(), code)) return std::nullopt;
  return XkbKeySymEntry(desc.get(), code, 0, group);
}

void set_first_level(Display* display, unsigned code, unsigned group, KeysymValue keysym) {
  const auto desc = key_map(display, code);
  if (!desc || group >= XkbKeyNumGroups(desc.get(), code)) return;
  // Changes one entry of a freshly read map and sends back that key's symbols, so its other levels
  // go out as they were read. The key synthesizer calls this with the server grabbed, which keeps
  // other clients from changing the key between the read and the write.
  XkbKeySymEntry(desc.get(), code, 0, group) = keysym;
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = static_cast<KeyCode>(code);
  changes.num_key_syms = 1;
  XkbChangeMap(display, desc.get(), &changes);
}

KeySet keys_down(Display* display) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return bits_of(keys);
}

KeySet modifier_keys(Display* display) {
  KeySet out;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return out;
  for (int row = 0; row < 8; ++row) {
    if (row == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      // The table has one row per modifier, each max_keypermod long: with 4 per row, Control (row
      // 2) starts at entry 8. Unused entries are 0.
      const KeyCode code = map->modifiermap[row * map->max_keypermod + i];
      // Skipping the Lock row is not enough, as Num Lock usually sits in one of the Mod rows; it
      // is told by its keysym.
      if (code != 0 && !is_lock(XkbKeycodeToKeysym(display, code, 0, 0))) out.set(code);
    }
  }
  XFreeModifiermap(map);
  return out;
}

KeySet keys_down_on_keyboards(Display* display) {
  KeySet out;
  int opcode = 0;
  int event_base = 0;
  int error_base = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) return out;
  int count = 0;
  std::unique_ptr<XDeviceInfo, decltype(&XFreeDeviceList)> devices(XListInputDevices(display, &count),
                                                                   &XFreeDeviceList);
  if (!devices) return out;
  // Looks the atom up without creating it; None makes xtest_device answer false for each device.
  const Atom marker = XInternAtom(display, "XTEST Device", True);
  for (int i = 0; i < count; ++i) {
    // The core keyboard is listed with another use; its state merges the devices, XTest's
    // included, and would hide who holds a key.
    if (devices.get()[i].use != IsXExtensionKeyboard) continue;
    XDevice* device = XOpenDevice(display, devices.get()[i].id);
    if (device == nullptr) continue;  // gone since the list
    // An XTest device gets no state but still goes on to XCloseDevice below.
    XDeviceState* state = xtest_device(display, device, marker) ? nullptr : XQueryDeviceState(display, device);
    if (state != nullptr) {
      auto* cls = reinterpret_cast<unsigned char*>(state->data);
      for (int c = 0; c < state->num_classes; ++c) {
        const auto* any = reinterpret_cast<XInputClass*>(cls);
        if (any->c_class == KeyClass) out |= bits_of(reinterpret_cast<XKeyState*>(cls)->keys);
        // Class records vary in size and lie end to end, each giving its length in bytes; a zero
        // would keep the pointer on the same record.
        if (any->length == 0) break;
        cls += any->length;
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(display, device);
  }
  return out;
}

KeySet auto_repeating(Display* display) {
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  return bits_of(state.auto_repeats);
}

void set_auto_repeat(Display* display, unsigned code, bool on) {
  XKeyboardControl control{};
  control.key = static_cast<int>(code);
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  // KBKey limits the change to this key; without it the mode would apply to the whole keyboard.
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
  // Freed only after parsing, because the span points into this buffer, and freed even when the
  // value was not ours.
  if (data != nullptr) XFree(data);
  return out;
}

void write_note(Display* display, const std::vector<NoteEntry>& entries) {
  const Atom property = XInternAtom(display, kNoteProperty, False);
  // With nothing left to note, the property goes away altogether instead of staying as an empty
  // value.
  if (entries.empty()) {
    XDeleteProperty(display, DefaultRootWindow(display), property);
    return;
  }
  const auto values = format_note(entries);
  // Format 32 makes Xlib read an array of C longs, whatever their size, and the count is in
  // elements, not bytes.
  XChangeProperty(display, DefaultRootWindow(display), property, XInternAtom(display, kNoteType, False), 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
}

std::function<bool(OwnerId)> live_owners(Display* display) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  // A snapshot shared by all copies of the returned function: windows created or destroyed
  // afterwards do not show in it, so it should be taken and used under the same server grab, as
  // transact does.
  auto live = std::make_shared<std::set<OwnerId>>();
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0 && children != nullptr) {
    live->insert(children, children + count);
  }
  if (children != nullptr) XFree(children);
  return [live](OwnerId owner) { return live->contains(owner); };
}

OwnerId create_owner_window(Display* display) {
  XSetWindowAttributes attributes{};
  // A direct child of the root, where live_owners looks. An InputOnly window must have border
  // width and depth 0, or the server refuses it.
  return XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                       &attributes);
}

}  // namespace korin::inject
