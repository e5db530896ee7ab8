// Scripted stand-ins for the key synthesizer and the clipboard: every operation is logged in
// order, and any operation can be told to fail on chosen calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "facilities.hpp"

namespace korin::inject::testing {

struct Script {
  std::mutex mutex;
  std::vector<std::string> log;
  std::optional<std::string> clipboard;
  // Operation name ("type", "press", "release", "click", "read", "set") to 1-based calls that fail.
  std::map<std::string, std::set<int>> failures;
  std::map<std::string, int> calls;
  // Runs on the worker thread inside type_text, before the text is logged.
  std::function<void(std::string_view)> on_type;
  std::uint64_t fetches = 0;
  int fetch_waits = 0;
  bool target_fetches = true;  // what a wait for the paste target's fetch ends with
  // When the keys have something to give back to the keyboard (tidy() clears it).
  std::optional<std::chrono::steady_clock::time_point> tidy_due;

  std::vector<std::string> snapshot_log() {
    std::lock_guard lock(mutex);
    return log;
  }

  // Logs "op arg" and answers whether this call of `op` fails.
  FacilityStatus step(const std::string& op, std::string_view arg) {
    std::lock_guard lock(mutex);
    log.push_back(arg.empty() ? op : op + " " + std::string(arg));
    if (failures[op].contains(++calls[op])) return std::unexpected(op + " broke");
    return {};
  }
};

class FakeKeys final : public KeySynthesizer {
 public:
  explicit FakeKeys(std::shared_ptr<Script> script) : s_(std::move(script)) {}
  ~FakeKeys() override {
    std::lock_guard lock(s_->mutex);
    s_->log.emplace_back("keys closed");
  }
  void prepare(std::string_view text) override { (void)s_->step("prepare", text); }
  void finish() override { (void)s_->step("finish", ""); }
  std::optional<std::chrono::steady_clock::time_point> tidy_due() const override {
    std::lock_guard lock(s_->mutex);
    return s_->tidy_due;
  }
  void tidy() override {
    (void)s_->step("tidy", "");
    std::lock_guard lock(s_->mutex);
    s_->tidy_due.reset();
  }
  FacilityStatus type_text(std::string_view text) override {
    if (s_->on_type) s_->on_type(text);
    return s_->step("type", text);
  }
  FacilityStatus press(std::string_view key) override { return s_->step("press", key); }
  FacilityStatus release(std::string_view key) override { return s_->step("release", key); }
  FacilityStatus click(std::string_view key) override { return s_->step("click", key); }

 private:
  std::shared_ptr<Script> s_;
};

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<Script> script) : s_(std::move(script)) {}
  ~FakeClipboard() override {
    std::lock_guard lock(s_->mutex);
    s_->log.emplace_back("clipboard closed");
  }
  std::expected<std::string, std::string> read_text() override {
    if (auto ok = s_->step("read", ""); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(s_->mutex);
    if (!s_->clipboard) return std::unexpected("empty");
    return *s_->clipboard;
  }
  FacilityStatus set_text(std::string text) override {
    auto ok = s_->step("set", text);
    if (ok) {
      std::lock_guard lock(s_->mutex);
      s_->clipboard = std::move(text);
    }
    return ok;
  }
  std::uint64_t fetch_count() const override {
    std::lock_guard lock(s_->mutex);
    return s_->fetches;
  }
  bool wait_fetch_after(std::uint64_t, std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(s_->mutex);
    ++s_->fetch_waits;
    return s_->target_fetches;
  }

 private:
  std::shared_ptr<Script> s_;
};

inline std::function<std::expected<Facilities, std::string>()> fake_opener(std::shared_ptr<Script> script) {
  return [script]() -> std::expected<Facilities, std::string> {
    return Facilities{std::make_unique<FakeKeys>(script), std::make_unique<FakeClipboard>(script)};
  };
}

}  // namespace korin::inject::testing
