// Stand-ins for the preview and streaming tests: a capture buffer with a gate over it, and an
// injector that records every command it gets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korin/audio/speech_gate.hpp"
#include "korin/inject/injector.hpp"

namespace korin::daemon::test {

// A 16 kHz mono capture buffer holding `samples`, and a gate over it.
struct FakeBuffer {
  audio::SharedSamples buffer = audio::make_shared_samples();
  audio::SpeechGate gate;

  explicit FakeBuffer(std::size_t samples = 0, float value = 0.3f) {
    auto made = audio::speech_gate_over(buffer, 16'000, 1, std::chrono::seconds(60));
    if (!made) throw std::runtime_error("speech gate");
    gate = std::move(*made);
    append(samples, value);
  }
  void append(std::size_t samples, float value = 0.3f) {
    std::lock_guard g(buffer->mutex);
    buffer->samples.insert(buffer->samples.end(), samples, value);
  }
};

// Every command as "paste:<text>", "clipboard:<text>", "type:<text>", "snapshot",
// "restore:<text>" or "restore:none", and what each typing or paste does about held modifiers.
// Deliveries fail with `error` when it is set; the first ones answer from `results` instead, in
// order (an empty text: success).
struct RecordingInjector {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<inject::HeldModifiers>> held = std::make_shared<std::vector<inject::HeldModifiers>>();
  std::shared_ptr<inject::Injector> injector;

  explicit RecordingInjector(std::optional<std::string> clipboard = std::nullopt, std::string error = {},
                             std::vector<std::string> results = {}) {
    auto [tx, rx] = channel<inject::InjectCommand>();
    std::thread worker([rx = std::move(rx), clipboard, error, results, m = mutex, l = log, h = held]() mutable {
      auto note = [&](std::string e) {
        std::lock_guard g(*m);
        l->push_back(std::move(e));
      };
      std::size_t delivered = 0;
      auto answer = [&](auto& reply) {
        const std::string& outcome = delivered < results.size() ? results[delivered] : error;
        ++delivered;
        if (outcome.empty()) {
          reply.send({});
        } else {
          reply.send(fail(outcome));
        }
      };
      while (auto cmd = rx.recv()) {
        if (std::holds_alternative<inject::StopWorker>(*cmd)) return;
        const auto held_as = [&](inject::HeldModifiers how) {
          std::lock_guard g(*m);
          h->push_back(how);
        };
        if (auto* t = std::get_if<inject::TypeText>(&*cmd)) held_as(t->held), note("type:" + t->text), answer(t->reply);
        if (auto* p = std::get_if<inject::PasteText>(&*cmd))
          held_as(p->held), note("paste:" + p->text), answer(p->reply);
        if (auto* c = std::get_if<inject::SetClipboard>(&*cmd)) note("clipboard:" + c->text), answer(c->reply);
        if (auto* s = std::get_if<inject::SnapshotClipboard>(&*cmd)) {
          note("snapshot");
          s->reply.send(clipboard ? std::optional(inject::ClipboardSnapshot::of_text(*clipboard)) : std::nullopt);
        }
        if (auto* r = std::get_if<inject::RestoreClipboard>(&*cmd)) {
          note("restore:" + (r->previous ? r->previous->text : "none"));
          r->reply.send({});
        }
        if (auto* f = std::get_if<inject::Preflight>(&*cmd)) f->reply.send({});
      }
    });
    injector = std::make_shared<inject::Injector>(std::move(tx), std::move(worker));
  }
  std::vector<std::string> commands() const {
    std::lock_guard g(*mutex);
    return *log;
  }
  std::vector<inject::HeldModifiers> helds() const {
    std::lock_guard g(*mutex);
    return *held;
  }
};

// The lines that contain any of `needles`, in order.
inline std::vector<std::string> lines_with(const std::vector<std::string>& lines,
                                           std::initializer_list<std::string_view> needles) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    for (auto n : needles) {
      if (l.find(n) != std::string::npos) {
        out.push_back(l);
        break;
      }
    }
  }
  return out;
}

}  // namespace korin::daemon::test
