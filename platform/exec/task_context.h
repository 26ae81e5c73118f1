#pragma once

#include <memory>
#include <typeindex>
#include <utility>

#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane::exec {

// What a task carries down to everything it calls: its cancellation token, its
// clock, and values bound for its scope (token sinks, phase telemetry...).
// Passed explicitly; a context is immutable and cheap to copy. A value bound
// with `with` is seen by the derived context and every context derived from
// it, never by the one it was derived from, so a binding ends with its scope.
class TaskContext {
 public:
  explicit TaskContext(std::shared_ptr<Clock> clock = systemClock(), CancelToken token = CancelToken());

  [[nodiscard]] Clock& clock() const noexcept { return *clock_; }
  [[nodiscard]] const std::shared_ptr<Clock>& sharedClock() const noexcept { return clock_; }
  [[nodiscard]] const CancelToken& token() const noexcept { return token_; }

  [[nodiscard]] bool isCancelled() const noexcept { return token_.isCancelled(); }
  // Throws CancellationError when the task is cancelled.
  void checkCancellation() const { token_.checkCancellation(); }

  // For a child task: same clock and bindings, a child token.
  [[nodiscard]] TaskContext child() const;
  // The same context with another token (for a task cancelled on its own terms).
  [[nodiscard]] TaskContext withToken(CancelToken token) const;

  // The same context with `value` bound under its type, hiding an outer binding
  // of the same type.
  template <class T>
  [[nodiscard]] TaskContext with(T value) const {
    TaskContext copy = *this;
    copy.bindings_ = std::make_shared<const Binding>(
        Binding{typeid(T), std::make_shared<const T>(std::move(value)), bindings_});
    return copy;
  }

  // The innermost value bound under type T, or null.
  template <class T>
  [[nodiscard]] const T* get() const {
    return static_cast<const T*>(find(typeid(T)));
  }

  // Sleeps on the context's clock with its token.
  asio::awaitable<SleepResult> sleep(Duration duration) const;

 private:
  struct Binding {
    std::type_index type;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Binding> next;
  };
  const void* find(std::type_index type) const;

  std::shared_ptr<Clock> clock_;
  CancelToken token_;
  std::shared_ptr<const Binding> bindings_;
};

}  // namespace tolvane::exec
