// Drives one injector from JSON lines on standard input and answers each with one JSON line:
//   {"op":"inject","mode":"clipboard","text":"hi","restore":true,"cancelled":false,
//    "held_modifiers":"set-aside"|"await-release"}
//   {"op":"preflight","mode":"keystroke"}   {"op":"snapshot"}   {"op":"restore","previous":"x"|null}
// A snapshot of more than a text answers with its forms' targets.
//   {"op":"drop"} stops the injector; the process then ends at end of input.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "korin/inject/injector.hpp"

namespace {

using korin::PipelineError;
using korin::inject::InjectMode;
using nlohmann::json;

// dump() without an indent escapes line breaks inside strings, so a reply stays on one line. The
// flush is needed because stdout to a pipe is buffered, and a driver waiting for its answer would
// hang.
void answer(const json& reply) {
  std::fputs((reply.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

json error_json(const PipelineError& error) {
  return {{"ok", false},
          {"stage", std::string(error.stage)},
          {"message", error.message},
          {"display", error.text()}};
}

// Reports success or failure only; a value in the result is dropped.
template <typename T>
json status_json(const korin::PipelineResult<T>& result) {
  if (!result) return error_json(result.error());
  return {{"ok", true}};
}

// A missing or unknown mode falls back to pasting instead of being reported.
InjectMode mode_of(const json& request) {
  return korin::inject::parse_inject_mode(request.value("mode", "")).value_or(InjectMode::ClipboardPaste);
}

}  // namespace

int main() {
  auto created = korin::inject::Injector::create();
  if (!created) {
    answer(error_json(created.error()));
    return 1;
  }
  // Moved, not copied, so that `created` keeps no second handle that would hold the injector alive
  // past a drop.
  std::shared_ptr<korin::inject::Injector> injector = std::move(*created);
  answer({{"ready", true}});

  std::string line;
  while (std::getline(std::cin, line)) {
    // Each line must be a JSON object with a string `op`; a blank line makes parse throw, which
    // ends the process.
    const json request = json::parse(line);
    const std::string op = request.at("op");
    if (op == "drop") {
      // The destructor joins the worker, so the answer goes out only once that thread has ended. A
      // repeated drop resets an empty pointer and answers ok again.
      injector.reset();
      answer({{"ok", true}});
    } else if (!injector) {
      // Stands before the other operations because they all dereference the injector.
      answer({{"ok", false}, {"stage", "probe"}, {"message", "injector dropped"}});
    } else if (op == "inject") {
      korin::inject::CancelFlag cancel;
      // The flag is already set when the call starts; without it the pointer stays null, meaning
      // no flag.
      if (request.value("cancelled", false)) cancel = std::make_shared<std::atomic<bool>>(true);
      const auto held = request.value("held_modifiers", "") == "await-release"
                            ? korin::inject::HeldModifiers::AwaitRelease
                            : korin::inject::HeldModifiers::SetAside;
      answer(status_json(injector->inject_cancellable(mode_of(request), request.value("text", ""),
                                                      request.value("restore", false), cancel, {}, held)));
    } else if (op == "preflight") {
      answer(status_json(injector->preflight(mode_of(request))));
    } else if (op == "snapshot") {
      auto snapshot = injector->snapshot_clipboard();
      if (!snapshot) {
        answer(error_json(snapshot.error()));
      } else if (*snapshot && !(*snapshot)->text_only()) {
        // Only target names are sent: a form's data may be binary, and dump() throws on strings
        // that are not UTF-8.
        json forms = json::array();
        for (const auto& form : (*snapshot)->forms) forms.push_back(form.target);
        answer({{"ok", true}, {"text", nullptr}, {"forms", forms}});
      } else {
        // A null text without `forms` means nothing was kept; with `forms`, as above, it means
        // richer content.
        answer({{"ok", true}, {"text", *snapshot ? json((*snapshot)->text) : json(nullptr)}});
      }
    } else if (op == "restore") {
      // Stays empty for an absent or null `previous`, which leaves the clipboard alone; an empty
      // string still counts as a snapshot.
      std::optional<korin::inject::ClipboardSnapshot> previous;
      if (request.contains("previous") && !request["previous"].is_null()) {
        previous = korin::inject::ClipboardSnapshot::of_text(request["previous"]);
      }
      answer(status_json(injector->restore_clipboard(previous)));
    } else {
      answer({{"ok", false}, {"stage", "probe"}, {"message", "unknown op " + op}});
    }
  }
  return 0;
}
