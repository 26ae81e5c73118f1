#include "app/Networking/transfer_deadline.h"

#include <exception>
#include <memory>
#include <optional>

#include "platform/exec/cancellation_error.h"

namespace tolvane {

asio::awaitable<bool> runTransferWithDeadline(http::Session& session, http::Request request,
                                      std::chrono::milliseconds timeout, const exec::CancelToken& cancel) {
  struct Race {
    explicit Race(asio::any_io_executor e) : executor(e), wake(e, asio::steady_timer::time_point::max()), deadline(e) {}
    asio::any_io_executor executor;
    asio::cancellation_signal stop;
    asio::steady_timer wake;
    asio::steady_timer deadline;
    std::optional<std::exception_ptr> outcome;
    bool timedOut = false;
    void halt() {
      if (!outcome) stop.emit(asio::cancellation_type::terminal);
    }
  };
  const auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  const auto transfer = [](http::Session& s, http::Request r) -> asio::awaitable<void> { co_await s.send(std::move(r)); };
  asio::co_spawn(race->executor, transfer(session, std::move(request)),
                 asio::bind_cancellation_slot(race->stop.slot(), [race](std::exception_ptr failure) {
                   race->outcome = failure;
                   race->deadline.cancel();
                   race->wake.cancel();
                 }));
  race->deadline.expires_after(timeout);
  race->deadline.async_wait([race](boost::system::error_code ec) {
    if (ec || race->outcome) return;
    race->timedOut = true;
    race->halt();
  });
  const auto registration = cancel.onCancel([race] { asio::post(race->executor, [race] { race->halt(); }); });
  while (!race->outcome) {
    boost::system::error_code ignored;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (cancel.isCancelled()) throw exec::CancellationError();
  if (race->timedOut) co_return false;
  if (*race->outcome) std::rethrow_exception(*race->outcome);
  co_return true;
}

}  // namespace tolvane
