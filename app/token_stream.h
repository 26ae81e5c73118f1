#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/exec/task_context.h"

namespace tolvane {

// The channel through which generated text leaves a runner while it is being
// generated. The sink is bound in a task's context for one operation; tasks
// started with that context (or one derived from it) see it, other tasks do
// not. The sink must be safe to call from any thread.
struct TokenStream {
  using Sink = std::function<void(std::string_view text)>;

  // `context` with `sink` bound, hiding an outer binding.
  [[nodiscard]] static exec::TaskContext bind(const exec::TaskContext& context, Sink sink);
  // The sink bound in `context`, or null.
  [[nodiscard]] static const Sink* sink(const exec::TaskContext& context);
  // Calls the bound sink once, synchronously, with a non-empty text; does
  // nothing for an empty text or when no sink is bound. Never fails on its own.
  static void emit(const exec::TaskContext& context, std::string_view text);
};

// The text of one job that may be generated more than once (the service died
// and the call is made again) passes to `outer` once. Each attempt starts from
// the beginning of the answer: what it says that was already passed on is
// swallowed, and only what lies beyond goes out, so the streamed text is never
// repeated. An attempt that says something else than what already went out
// (sampling that differs between runs) is muted from there on: what was
// streamed cannot be taken back, and a continuation of a different answer
// would be worse than none. Safe to call from any thread.
class RetriedTextStream {
 public:
  explicit RetriedTextStream(TokenStream::Sink outer) : outer_(std::move(outer)) {}

  // The sink of every attempt.
  void take(std::string_view text);
  // The next text begins a new attempt, from the start of the answer.
  void restart();
  // Every byte passed on so far.
  std::string delivered() const;
  // The current attempt strayed from what was passed on and is muted.
  bool diverged() const;

  // `context` with a stream of this kind bound over its sink, or nothing
  // when no sink is bound.
  static std::shared_ptr<RetriedTextStream> wrap(exec::TaskContext& context);

 private:
  mutable std::mutex mutex_;
  TokenStream::Sink outer_;
  std::string delivered_;
  std::size_t position_ = 0;  // how far the current attempt has come
  bool diverged_ = false;
};

}  // namespace tolvane
