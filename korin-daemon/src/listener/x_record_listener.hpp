// Recording of every key and pointer device event of an X display through the RECORD
// extension, delivered on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "listener/hotkey_bindings.hpp"

namespace korin::daemon {

// Why the listener could not start.
struct ListenFailure {
  // In the order of the start-up steps.
  enum Kind : std::uint8_t {
    KeyboardError,
    MissingDisplayError,
    XRecordExtensionError,
    RecordContextError,
    RecordContextEnablingError,
  };
  Kind kind;

  ListenFailure(Kind k) : kind(k) {}  // implicit: each kind names one failure

  // "MissingDisplayError" and the like.
  std::string_view kind_name() const;
  // The error text shown in the warning line and log field.
  std::string text() const;

  bool operator==(const ListenFailure&) const = default;
};

class XRecordListener {
 public:
  using Handler = std::function<void(const KeyEvent&)>;

  // Opens the recording and key-lookup connections to `display_name` (empty: the
  // environment's display), checks for RECORD and creates the record context.
  static std::expected<std::unique_ptr<XRecordListener>, ListenFailure> open(std::string display_name = {});

  XRecordListener(const XRecordListener&) = delete;
  XRecordListener& operator=(const XRecordListener&) = delete;
  ~XRecordListener();

  // Enables recording and hands each event to `handler` on this thread; returns only when
  // recording is disabled (stop()) or enabling fails. `on_ready` runs once recording is live.
  std::expected<void, ListenFailure> run(Handler handler, std::function<void()> on_ready = {});

  // Ends a running run() from any other thread, over a connection of its own.
  void stop();

 private:
  struct Impl;
  explicit XRecordListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korin::daemon
