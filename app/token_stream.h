#pragma once

#include <functional>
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

}  // namespace tolvane
