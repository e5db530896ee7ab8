#include "listener/x_record_listener.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "korin/core/log.hpp"
#include "listener/hotkey_grabs.hpp"
#include "listener/keymap.hpp"
#include "listener/x_display.hpp"

// X headers last: they define macros (Status, None, Bool) that clash with our names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

namespace korin::daemon {

std::string_view ListenFailure::kind_name() const {
  switch (kind) {
    case ListenFailure::KeyboardError:
      return "KeyboardError";
    case ListenFailure::MissingDisplayError:
      return "MissingDisplayError";
    case ListenFailure::XRecordExtensionError:
      return "XRecordExtensionError";
    case ListenFailure::RecordContextError:
      return "RecordContextError";
    case ListenFailure::RecordContextEnablingError:
      return "RecordContextEnablingError";
  }
  return "KeyboardError";
}

std::string ListenFailure::text() const {
  return fmt::format(
      "X RECORD listen failed: {}. On macOS this usually means Accessibility permission is missing — grant it "
      "under System Settings → Privacy & Security → Accessibility.",
      kind_name());
}

struct XRecordListener::Impl {
  std::string display_name;
  DisplayPtr record;  // blocked inside XRecordEnableContext while running
  DisplayPtr lookup;  // key-symbol lookups from the event callback
  XRecordContext context = 0;
  Keymap keymap;
  ModifierBits modifier_bits;  // what the server's modifier bits mean, read with the keymap
  Handler handler;
  std::function<void()> on_ready;

  ~Impl() {
    if (context != 0 && record) XRecordFreeContext(record.get(), context);
  }

  int xkb_event_base = -1;

  // A keyboard remap (the injector borrows spare key codes while typing) arrives here as
  // an event on the lookup connection, which nothing else reads.
  void refresh_keymap() {
    bool changed = false;
    while (XPending(lookup.get()) > 0) {
      XEvent ev;
      XNextEvent(lookup.get(), &ev);
      changed = keymap_change(ev, xkb_event_base) || changed;
    }
    if (changed) {
      keymap.load(lookup.get());
      modifier_bits = read_modifier_bits(lookup.get(), keymap);
    }
  }

  // The core event's state field: the modifier mask before the event.
  std::optional<std::array<bool, 4>> server_modifiers(const XRecordInterceptData& data) const {
    std::uint16_t mask = 0;
    if (data.data_len * 4 < sizeof(xEvent)) return std::nullopt;
    std::memcpy(&mask, data.data + offsetof(xEvent, u.keyButtonPointer.state), sizeof mask);
    std::array<bool, 4> held{};
    for (std::size_t m = 0; m < held.size(); ++m) {
      // A modifier no key sets cannot be told apart: it counts as held.
      held[m] = modifier_bits.of[m] == 0 || (mask & modifier_bits.of[m]) != 0;
    }
    return held;
  }

  void deliver(XRecordInterceptData* data) {
    if (data->category == XRecordStartOfData) {
      if (on_ready) on_ready();
    } else if (data->category == XRecordFromServer && data->data_len > 0) {
      const int type = data->data[0] & 0x7f;
      KeyEvent event;
      if (type == KeyPress || type == KeyRelease) {
        refresh_keymap();
        event.type = type == KeyPress ? KeyEventType::Press : KeyEventType::Release;
        event.code = data->data[1];
        event.key = keymap.lookup(event.code);
        event.server_modifiers = server_modifiers(*data);
      }
      handler(event);
    }
  }

  static void intercept(XPointer closure, XRecordInterceptData* data) noexcept {
    auto* self = reinterpret_cast<Impl*>(closure);
    std::unique_ptr<XRecordInterceptData, void (*)(XRecordInterceptData*)> owned(data, XRecordFreeData);
    // Nothing may unwind through Xlib's C frames; a failed event is dropped, the next still comes.
    try {
      self->deliver(data);
    } catch (const std::exception& e) {
      log::warn("daemon.hotkey", "key event handler failed", {{"error", e.what()}});
    } catch (...) {
      log::warn("daemon.hotkey", "key event handler failed");
    }
  }
};

XRecordListener::XRecordListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XRecordListener::~XRecordListener() = default;

std::expected<std::unique_ptr<XRecordListener>, ListenFailure> XRecordListener::open(std::string display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display_name = std::move(display_name);
  impl->record = open_display(impl->display_name);
  if (!impl->record) return std::unexpected(ListenFailure::MissingDisplayError);

  impl->lookup = open_display(impl->display_name);
  if (!impl->lookup) return std::unexpected(ListenFailure::KeyboardError);
  impl->xkb_event_base = watch_keymap_changes(impl->lookup.get());
  if (!impl->keymap.load(impl->lookup.get())) return std::unexpected(ListenFailure::KeyboardError);
  impl->modifier_bits = read_modifier_bits(impl->lookup.get(), impl->keymap);

  // Asked by name first: querying a missing extension's version makes Xlib print a warning.
  int opcode = 0, event_base = 0, error_base = 0, major = 0, minor = 0;
  Display* rec = impl->record.get();
  if (!XQueryExtension(rec, "RECORD", &opcode, &event_base, &error_base) || !XRecordQueryVersion(rec, &major, &minor)) {
    return std::unexpected(ListenFailure::XRecordExtensionError);
  }

  std::unique_ptr<XRecordRange, int (*)(void*)> range(XRecordAllocRange(), XFree);
  if (!range) return std::unexpected(ListenFailure::RecordContextError);
  range->device_events.first = KeyPress;
  range->device_events.last = MotionNotify;
  XRecordClientSpec clients = XRecordAllClients;
  XRecordRange* ranges[] = {range.get()};
  impl->context = XRecordCreateContext(rec, 0, &clients, 1, ranges, 1);
  if (impl->context == 0) return std::unexpected(ListenFailure::RecordContextError);
  XSync(rec, False);
  return std::unique_ptr<XRecordListener>(new XRecordListener(std::move(impl)));
}

std::expected<void, ListenFailure> XRecordListener::run(Handler handler, std::function<void()> on_ready) {
  impl_->handler = std::move(handler);
  impl_->on_ready = std::move(on_ready);
  if (!XRecordEnableContext(impl_->record.get(), impl_->context, &Impl::intercept,
                            reinterpret_cast<XPointer>(impl_.get()))) {
    return std::unexpected(ListenFailure::RecordContextEnablingError);
  }
  return {};
}

void XRecordListener::stop() {
  // The recording connection is blocked inside the enable call; disabling must come
  // from another one.
  if (DisplayPtr ctl = open_display(impl_->display_name)) {
    XRecordDisableContext(ctl.get(), impl_->context);
    XSync(ctl.get(), False);
  }
}

}  // namespace korin::daemon
