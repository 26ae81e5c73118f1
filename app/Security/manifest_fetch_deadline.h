// Bounds one fetch of the signed model manifest, so a slow control plane
// gives a prompt, typed failure instead of a hanging download or admission.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/exec/race.h"
#include "platform/exec/sleep.h"

namespace tolvane {

class ManifestFetchDeadline {
 public:
  static constexpr exec::Duration kMaximumTimeout = std::chrono::seconds(10);

  class Failure : public DomainError {
   public:
    enum class Kind { timedOut, invalidTimeout };
    static constexpr const auto& kDomain = error_domain::kManifestFetchDeadline;
    explicit Failure(Kind kind)
        : DomainError(kDomain, static_cast<int>(kind),
                      kind == Kind::timedOut ? "manifest fetch timed out" : "manifest fetch timeout is invalid"),
          kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  // Runs `operation(CancelToken&)` (an awaitable) against a timer of `timeout`
  // on `clock`. A timeout not above 0 or above 10 s throws invalidTimeout
  // without starting anything. The first to finish
  // decides: the operation's value or error, or timedOut; the other side is
  // cancelled. Cancelling `token` cancels both sides.
  template <class Operation>
  static auto run(std::shared_ptr<exec::Clock> clock, exec::Duration timeout, exec::CancelToken token,
                  Operation operation) -> asio::awaitable<exec::detail::FactoryValue<Operation>> {
    if (timeout <= exec::Duration::zero() || timeout > kMaximumTimeout) throw Failure(Failure::Kind::invalidTimeout);
    const exec::Duration duration = timeout;
    // Named locals, not temporaries of the co_await expression: GCC 12 may
    // destroy such temporaries twice, and may let a lambda in a coroutine
    // template capture the caller's argument instead of the frame's copy.
    std::shared_ptr<exec::Clock> timerClock = clock;
    auto timer = [timerClock, duration](exec::CancelToken& side) { return expire(timerClock, duration, side); };
    auto racing = exec::race(std::move(token), std::move(operation), std::move(timer));
    auto outcome = co_await std::move(racing);
    co_return std::get<0>(std::move(outcome));
  }

 private:
  static asio::awaitable<void> expire(std::shared_ptr<exec::Clock> clock, exec::Duration duration,
                                      exec::CancelToken token) {
    const exec::SleepResult slept = co_await exec::sleep(*clock, duration, token);
    raise(slept);
  }
  static void raise(exec::SleepResult slept) {
    if (slept == exec::SleepResult::elapsed) throw Failure(Failure::Kind::timedOut);
    throw exec::CancellationError();
  }
};

}  // namespace tolvane
