/*
 * Runs one HTTP exchange against a deadline and a cancel token, giving true when it completes and
 * false when time runs out. The exchange and the deadline are separate coroutines sharing a Race.
 * The deadline and the token merely ask the exchange to stop; its completion handler records the
 * outcome and wakes the caller. The caller therefore resumes after the exchange has ended, which
 * keeps the referenced session valid throughout.
 */
#include "app/Networking/transfer_deadline.h"

#include <exception>
#include <memory>
#include <optional>

#include "platform/exec/cancellation_error.h"

namespace tolvane {
namespace {

struct Race {
  explicit Race(asio::any_io_executor e) : executor(e), wake(e, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::cancellation_signal stop;
  // Never expires on its own: cancelled when the exchange has ended.
  asio::steady_timer wake;
  // Cancelled when the exchange has ended: the deadline's sleep returns.
  exec::CancelToken ended;
  // Empty while the exchange runs; a null pointer inside means success, any other an exception.
  std::optional<std::exception_ptr> outcome;
  bool timedOut = false;
  void halt() {
    if (!outcome) stop.emit(asio::cancellation_type::terminal);
  }
};

// Plain functions, not lambdas: each coroutine holds its own copies.
asio::awaitable<void> exchange(http::Session& session, http::Request request) { co_await session.send(std::move(request)); }

asio::awaitable<void> deadline(std::shared_ptr<Race> race, std::shared_ptr<exec::Clock> clock, exec::MonotonicTime at) {
  const exec::SleepResult slept = co_await clock->sleepUntil(at, race->ended);
  // The exchange may have ended just as the sleep elapsed, and that is no timeout.
  if (slept != exec::SleepResult::elapsed || race->outcome) co_return;
  race->timedOut = true;
  race->halt();
}

}  // namespace

asio::awaitable<bool> runTransferWithDeadline(http::Session& session, http::Request request,
                                              std::chrono::milliseconds timeout, const exec::CancelToken& cancel,
                                              std::shared_ptr<exec::Clock> clock) {
  const auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  const exec::MonotonicTime at = clock->monotonicNow() + timeout;
  asio::co_spawn(race->executor, exchange(session, std::move(request)),
                 asio::bind_cancellation_slot(race->stop.slot(), [race](std::exception_ptr failure) {
                   // Set before the wake, so the waiting loop finds it.
                   race->outcome = failure;
                   race->ended.cancel();
                   race->wake.cancel();
                 }));
  asio::co_spawn(race->executor, deadline(race, std::move(clock), at), asio::detached);
  // Posting makes halt run on the race's executor, whichever thread cancels.
  const auto registration = cancel.onCancel([race] { asio::post(race->executor, [race] { race->halt(); }); });
  while (!race->outcome) {
    boost::system::error_code ignored;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // The order matters: stopping the exchange can itself produce an exception, so cancellation and
  // then timeout are reported ahead of it.
  if (cancel.isCancelled()) throw exec::CancellationError();
  if (race->timedOut) co_return false;
  if (*race->outcome) std::rethrow_exception(*race->outcome);
  co_return true;
}

}  // namespace tolvane
