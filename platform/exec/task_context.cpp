/*
 * Derives contexts by copying one and replacing a single part, so the source stays unchanged.
 */
#include "platform/exec/task_context.h"

#include "platform/exec/sleep.h"

namespace tolvane::exec {

// A null clock is replaced here because `clock()` dereferences the pointer unchecked.
TaskContext::TaskContext(std::shared_ptr<Clock> clock, CancelToken token)
    : clock_(clock ? std::move(clock) : systemClock()), token_(std::move(token)) {}

TaskContext TaskContext::child() const { return withToken(token_.child()); }

TaskContext TaskContext::withToken(CancelToken token) const {
  TaskContext copy = *this;
  copy.token_ = std::move(token);
  return copy;
}

const void* TaskContext::find(std::type_index type) const {
  // Newer bindings sit in front, so the first match hides older ones of its type.
  for (const Binding* binding = bindings_.get(); binding != nullptr; binding = binding->next.get()) {
    if (binding->type == type) return binding->value.get();
  }
  return nullptr;
}

asio::awaitable<SleepResult> TaskContext::sleep(Duration duration) const {
  // The qualifier is needed: inside the class, plain `sleep` names this member.
  co_return co_await exec::sleep(*clock_, duration, token_);
}

}  // namespace tolvane::exec
