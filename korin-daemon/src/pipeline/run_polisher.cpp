/*
 * Supplies the polisher of a run and makes its calls under a time budget. One builder slot for the
 * whole process, guarded by one mutex, decides whether build_polisher calls an installed builder
 * or creates the Ollama client. race_polisher_call runs a call as a blocking task and shares a
 * cancel flag with it.
 */
#include "pipeline/run_polisher.hpp"

#include <atomic>
#include <mutex>

#include "korin/core/cancel_flag.hpp"
#include "korin/polish/chat.hpp"

namespace korin::daemon {

namespace {

std::mutex& builder_mutex() {
  static std::mutex m;
  return m;
}

ChatPolisherBuilder& builder_slot() {
  static ChatPolisherBuilder builder;
  return builder;
}

}  // namespace

void set_chat_polisher_builder(ChatPolisherBuilder builder) {
  std::lock_guard guard(builder_mutex());
  builder_slot() = std::move(builder);
}

PolisherInit build_polisher(std::string_view endpoint, std::string_view model, std::string_view system_prompt,
                            std::chrono::milliseconds timeout) {
  ChatPolisherBuilder builder;
  {
    // The builder is copied under the lock and called after its release, so a slow one holds up no
    // other caller and one that installs a builder itself does not deadlock.
    std::lock_guard guard(builder_mutex());
    builder = builder_slot();
  }
  if (builder) return builder(endpoint, model, system_prompt, timeout);
  auto built = polish::OllamaPolisher::create(
      polish::PolishConfig{std::string(endpoint), std::string(model), std::string(system_prompt), timeout});
  if (!built) return std::unexpected(to_error(built.error()));
  return LabeledPolisher{std::move(*built), std::string(model)};
}

PolisherOutcome race_polisher_call(Runtime& runtime, const SharedPolisher& polisher, PolisherCall call,
                                   Transcript input, std::chrono::milliseconds budget) {
  // Shared ownership, because after an overrun the task may outlive this function; it also holds
  // its own polisher reference and input.
  CancelFlag abandoned = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime.spawn_blocking([polisher, call, abandoned, input = std::move(input)] {
    return call == PolisherCall::Translate ? polisher->translate(input, abandoned) : polisher->polish(input, abandoned);
  });
  const std::string_view stage = call == PolisherCall::Translate ? "translate" : "polish";
  auto raced = stage_outcome(with_stage_budget(budget, stage, std::move(task)));
  if (std::holds_alternative<StageOverrun>(raced)) abandoned->store(true);
  return raced;
}

PolisherInit require_warm_polisher(const std::optional<LabeledPolisher>& warm, std::string_view absent) {
  // An optional that holds a null polisher counts as absent too.
  if (warm && warm->polisher) return *warm;
  return fail(std::string(absent));
}

}  // namespace korin::daemon
