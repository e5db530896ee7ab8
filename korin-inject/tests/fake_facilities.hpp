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
  std::optional<std::string> clipboard;  // a text the clipboard holds
  std::vector<ClipboardForm> forms;      // or these forms
  std::string not_kept;                  // what a snapshot says it left out
  // Operation name ("type", "press", "release", "click", "read", "set") to 1-based calls that fail.
  std::map<std::string, std::set<int>> failures;
  std::map<std::string, int> calls;
  // Runs on the worker thread inside type_text, before the text is logged.
  std::function<void(std::string_view)> on_type;
  // Whom the keys tell of a wait for a spare keycode, while a text is typed.
  KeySynthesizer::WaitNotice wait_notice;
  int fetch_waits = 0;
  PasteFetch fetch = PasteFetch::Taken;  // what a wait for the paste target's fetch ends with
  // With TakenOver: what the new owner then serves (none: no text).
  std::optional<std::string> taken_over_with;
  // When the keys have something to give back to the keyboard (tidy() clears it).
  std::optional<std::chrono::steady_clock::time_point> tidy_due;
  // The held modifiers set aside ("aside", "aside waiting") and back ("back"), each with how
  // many operations the log held then.
  std::vector<std::pair<std::string, std::size_t>> modifiers;
  // A shortcut readied ("shortcut v") and ended ("end after N waits": the waits for a fetch so
  // far), each with how many operations the log held then. Readied, it is logged as "prepare".
  std::vector<std::pair<std::string, std::size_t>> shortcut;

  std::vector<std::string> snapshot_log() {
    std::lock_guard lock(mutex);
    return log;
  }

  // Logs "op arg" and answers whether this call of `op` fails.
  FacilityStatus step(const std::string& op, std::string_view arg) {
    std::lock_guard lock(mutex);
    log.push_back(arg.empty() ? op : op + " " + std::string(arg));
    if (failures[op].contains(++calls[op])) return fail(op + " broke");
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
  void prepare_shortcut(std::string_view key) override {
    note("shortcut " + std::string(key));
    prepare(key);
  }
  void end_shortcut() override {
    std::lock_guard lock(s_->mutex);
    s_->shortcut.emplace_back("end after " + std::to_string(s_->fetch_waits) + " waits", s_->log.size());
  }
  void finish() override { (void)s_->step("finish", ""); }
  void set_modifiers_aside(bool wait) override { note(wait ? "aside waiting" : "aside"); }
  void restore_modifiers() override { note("back"); }
  std::optional<std::chrono::steady_clock::time_point> tidy_due() const override {
    std::lock_guard lock(s_->mutex);
    return s_->tidy_due;
  }
  void tidy() override {
    (void)s_->step("tidy", "");
    std::lock_guard lock(s_->mutex);
    s_->tidy_due.reset();
  }
  void on_wait(WaitNotice notice) override {
    std::lock_guard lock(s_->mutex);
    s_->wait_notice = std::move(notice);
  }
  FacilityStatus type_text(std::string_view text) override {
    if (s_->on_type) s_->on_type(text);
    return s_->step("type", text);
  }
  FacilityStatus press(std::string_view key) override { return s_->step("press", key); }
  FacilityStatus release(std::string_view key) override { return s_->step("release", key); }
  FacilityStatus click(std::string_view key) override { return s_->step("click", key); }

 private:
  void note(std::string what) {
    std::lock_guard lock(s_->mutex);
    auto& notes = what.starts_with("shortcut") ? s_->shortcut : s_->modifiers;
    notes.emplace_back(std::move(what), s_->log.size());
  }

  std::shared_ptr<Script> s_;
};

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<Script> script) : s_(std::move(script)) {}
  ~FakeClipboard() override {
    std::lock_guard lock(s_->mutex);
    s_->log.emplace_back("clipboard closed");
  }
  ClipboardReading snapshot() override {
    if (auto ok = s_->step("read", ""); !ok) return {};
    std::lock_guard lock(s_->mutex);
    ClipboardReading reading{std::nullopt, s_->not_kept};
    if (!s_->forms.empty()) {
      reading.kept = ClipboardSnapshot{{}, s_->forms};
    } else if (s_->clipboard) {
      reading.kept = ClipboardSnapshot::of_text(*s_->clipboard);
    }
    return reading;
  }
  FacilityStatus set_text(std::string text) override {
    auto ok = s_->step("set", text);
    if (ok) {
      std::lock_guard lock(s_->mutex);
      s_->clipboard = std::move(text);
      s_->forms.clear();
    }
    return ok;
  }
  FacilityStatus set_forms(std::vector<ClipboardForm> forms) override {
    std::string targets;
    for (const auto& form : forms) targets += (targets.empty() ? "" : " ") + form.target;
    auto ok = s_->step("set forms", targets);
    if (ok) {
      std::lock_guard lock(s_->mutex);
      s_->clipboard.reset();
      s_->forms = std::move(forms);
    }
    return ok;
  }
  void expect_paste() override {}
  PasteFetch wait_paste_taken(std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(s_->mutex);
    ++s_->fetch_waits;
    if (s_->fetch == PasteFetch::TakenOver) {
      s_->clipboard = s_->taken_over_with;
      s_->forms.clear();
    }
    return s_->fetch;
  }
  std::optional<std::string> other_owner_text() override {
    (void)s_->step("read other owner", "");
    std::lock_guard lock(s_->mutex);
    return s_->fetch == PasteFetch::TakenOver ? s_->clipboard : std::nullopt;
  }

 private:
  std::shared_ptr<Script> s_;
};

inline std::function<Result<Facilities>()> fake_opener(std::shared_ptr<Script> script) {
  return [script]() -> Result<Facilities> {
    return Facilities{std::make_unique<FakeKeys>(script), std::make_unique<FakeClipboard>(script)};
  };
}

}  // namespace korin::inject::testing
