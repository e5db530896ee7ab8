#include "xdo_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <set>

#include "text_keysyms.hpp"

extern "C" {
#include <xdo.h>
}

#include "korin/core/descriptors.hpp"

namespace korin::inject {
namespace {

// Pause between synthesized key events.
constexpr useconds_t kKeyDelayMicros = 12000;

struct XdoDeleter {
  void operator()(xdo_t* xdo) const { xdo_free(xdo); }
};

struct XkbDeleter {
  void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, XkbAllComponentsMask, True); }
};

struct KeyChoice {
  KeyCode code;
  unsigned int modifiers;  // 0 or ShiftMask
};

// A key of the current layout that gives exactly `keysym` in the active group, read the way
// a client translates a key event, so a lower/upper pair never stands in for the keysym.
std::optional<KeyChoice> find_layout_key(Display* display, KeySym keysym, unsigned int group) {
  std::unique_ptr<XkbDescRec, XkbDeleter> xkb(XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd));
  if (!xkb) return std::nullopt;
  for (const unsigned int modifiers : {0U, static_cast<unsigned int>(ShiftMask)}) {
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      unsigned int consumed = 0;
      KeySym got = NoSymbol;
      const auto key = static_cast<KeyCode>(code);
      if (XkbTranslateKeyCode(xkb.get(), key, XkbBuildCoreState(modifiers, group), &consumed, &got) && got == keysym) {
        return KeyChoice{key, modifiers};
      }
    }
  }
  return std::nullopt;
}

// A keycode the layout leaves without any keysym, to bind a missing character to.
std::optional<KeyCode> spare_keycode(Display* display) {
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (map == nullptr) return std::nullopt;
  std::optional<KeyCode> spare;
  for (int code = min_code; code <= max_code && !spare; ++code) {
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
    bool empty = true;
    for (int i = 0; i < per_code; ++i) empty = empty && syms[i] == NoSymbol;
    if (empty) spare = static_cast<KeyCode>(code);
  }
  XFree(map);
  return spare;
}

// The same keysym on both levels: a single keysym with a case pair would be read as its
// lower case without Shift.
void bind_keycode(Display* display, KeyCode code, KeySym keysym) {
  std::array<KeySym, 2> levels{keysym, keysym};
  XChangeKeyboardMapping(display, code, static_cast<int>(levels.size()), levels.data(), 1);
  XSync(display, False);
}

class XdoKeys final : public KeySynthesizer {
 public:
  explicit XdoKeys(std::unique_ptr<xdo_t, XdoDeleter> xdo) : xdo_(std::move(xdo)) {}

  // Leaves no key of ours held down, whatever the last command did.
  ~XdoKeys() override {
    for (const std::string& key : held_) {
      xdo_send_keysequence_window_up(xdo_.get(), CURRENTWINDOW, key.c_str(), kKeyDelayMicros);
    }
  }

  // Characters go by keysym, never through a multibyte decoding in the process locale.
  FacilityStatus type_text(std::string_view text) override {
    for (std::size_t at = 0; at < text.size();) {
      const auto decoded = decode_utf8_char(text, at);
      if (!decoded || !type_keysym(keysym_for_code_point(decoded->code_point))) {
        return std::unexpected("xdo could not type the text");
      }
      at += decoded->length;
    }
    return {};
  }

  FacilityStatus press(std::string_view key) override {
    const std::string owned(key);
    if (xdo_send_keysequence_window_down(xdo_.get(), CURRENTWINDOW, owned.c_str(), kKeyDelayMicros) != XDO_SUCCESS) {
      return std::unexpected(fmt::format("xdo could not press {}", key));
    }
    held_.insert(owned);
    return {};
  }

  FacilityStatus release(std::string_view key) override {
    const std::string owned(key);
    if (xdo_send_keysequence_window_up(xdo_.get(), CURRENTWINDOW, owned.c_str(), kKeyDelayMicros) != XDO_SUCCESS) {
      return std::unexpected(fmt::format("xdo could not release {}", key));
    }
    held_.erase(owned);
    return {};
  }

  FacilityStatus click(std::string_view key) override {
    const std::string owned(key);
    if (xdo_send_keysequence_window(xdo_.get(), CURRENTWINDOW, owned.c_str(), kKeyDelayMicros) != XDO_SUCCESS) {
      return std::unexpected(fmt::format("xdo could not click {}", key));
    }
    return {};
  }

 private:
  bool type_keysym(KeySym keysym) {
    Display* display = xdo_->xdpy;
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    charcodemap_t key{};
    key.symbol = keysym;
    key.group = state.group;
    if (const auto found = find_layout_key(display, keysym, state.group)) {
      key.code = found->code;
      key.modmask = static_cast<int>(found->modifiers);
      return send_key(key);
    }
    const auto spare = spare_keycode(display);
    if (!spare) return false;
    bind_keycode(display, *spare, keysym);
    key.code = *spare;
    const bool sent = send_key(key);
    // The target reads the binding back after the key's events: give it time before it goes.
    usleep(kKeyDelayMicros);
    bind_keycode(display, *spare, NoSymbol);
    return sent;
  }

  // Press and release, with the key's modifiers held around it.
  bool send_key(charcodemap_t& key) {
    int modifiers = 0;
    const bool pressed = xdo_send_keysequence_window_list_do(xdo_.get(), CURRENTWINDOW, &key, 1, True, &modifiers,
                                                             kKeyDelayMicros) == XDO_SUCCESS;
    const bool released = xdo_send_keysequence_window_list_do(xdo_.get(), CURRENTWINDOW, &key, 1, False, &modifiers,
                                                              kKeyDelayMicros) == XDO_SUCCESS;
    return pressed && released;
  }

  std::unique_ptr<xdo_t, XdoDeleter> xdo_;
  std::set<std::string> held_;
};

}  // namespace

std::expected<std::unique_ptr<KeySynthesizer>, std::string> open_xdo_keys() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return std::unexpected("xdo init: DISPLAY is not set");
  }
  std::unique_ptr<xdo_t, XdoDeleter> xdo(xdo_new(nullptr));
  if (!xdo) {
    return std::unexpected(fmt::format("xdo init: cannot open X display \"{}\"", display));
  }
  set_close_on_exec(ConnectionNumber(xdo->xdpy));  // kept from the programs the daemon starts
  return std::make_unique<XdoKeys>(std::move(xdo));
}

}  // namespace korin::inject
