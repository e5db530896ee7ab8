#include "recovery/glib_deadline.hpp"

#include <utility>

namespace korin::daemon {

namespace {

// How long a cancelled call gets to wind down, so that its objects are released when the
// cancellation is handled on our side alone (a peer that has stopped answering).
constexpr guint kGraceMs = 250;

gboolean set_flag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

GSource* attach_timer(GMainContext* context, guint ms, bool& flag) {
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(source, set_flag, &flag, nullptr);
  g_source_attach(source, context);
  return source;
}

void drop_timer(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

}  // namespace

struct DeadlineLoop::Slot {
  GAsyncResult* result = nullptr;
  ~Slot() {
    if (result) g_object_unref(result);
  }
};

// The callback owns one reference to the slot: a reply after the caller gave up lands in a
// slot nobody reads, and is released with it.
void DeadlineLoop::on_ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Slot>*>(data);
  (*holder)->result = G_ASYNC_RESULT(g_object_ref(result));
  delete holder;
}

DeadlineLoop::DeadlineLoop(std::chrono::milliseconds bound)
    : bound_(bound), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
  g_main_context_push_thread_default(context_);
  timer_ = attach_timer(context_, static_cast<guint>(bound.count()), expired_);
}

DeadlineLoop::~DeadlineLoop() {
  drop_timer(timer_);
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  // What was released on this context (a proxy's signal subscriptions, for one) frees its data
  // in callbacks queued here: run them, or that data is lost with the context.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void DeadlineLoop::run(const Slot& slot, const bool& flag) {
  while (!slot.result && !flag) g_main_context_iteration(context_, TRUE);
}

std::optional<GObjectPtr<GAsyncResult>> DeadlineLoop::await(const Start& start) {
  if (expired_) return std::nullopt;
  auto slot = std::make_shared<Slot>();
  start(cancellable_, on_ready, new std::shared_ptr<Slot>(slot));
  run(*slot, expired_);
  if (!slot->result) {
    g_cancellable_cancel(cancellable_);
    bool grace_over = false;
    GSource* grace = attach_timer(context_, kGraceMs, grace_over);
    run(*slot, grace_over);
    drop_timer(grace);
    return std::nullopt;
  }
  return GObjectPtr<GAsyncResult>(std::exchange(slot->result, nullptr));
}

}  // namespace korin::daemon
