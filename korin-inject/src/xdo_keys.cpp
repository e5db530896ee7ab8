#include "xdo_keys.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <set>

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

class XdoKeys final : public KeySynthesizer {
 public:
  explicit XdoKeys(std::unique_ptr<xdo_t, XdoDeleter> xdo) : xdo_(std::move(xdo)) {}

  // Leaves no key of ours held down, whatever the last command did.
  ~XdoKeys() override {
    for (const std::string& key : held_) {
      xdo_send_keysequence_window_up(xdo_.get(), CURRENTWINDOW, key.c_str(), kKeyDelayMicros);
    }
  }

  FacilityStatus type_text(std::string_view text) override {
    const std::string owned(text);
    if (xdo_enter_text_window(xdo_.get(), CURRENTWINDOW, owned.c_str(), kKeyDelayMicros) != XDO_SUCCESS) {
      return std::unexpected("xdo could not type the text");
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
