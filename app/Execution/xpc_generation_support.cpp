/*
 * Asks a running service for the progress or partial text of one task and treats every failed
 * query as no news. Both queries fill in a message and go through one helper, which races the call
 * against a deadline and returns the first blob of the reply. The polling loop repeats the
 * progress query until its token is cancelled and reports only answers that differ from the last
 * one reported.
 */
#include "app/Execution/xpc_generation_support.h"

#include <string_view>

#include <boost/asio/as_tuple.hpp>

#include "platform/exec/sleep.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

// Cancels `deadline` unless `stop` is cancelled first.
asio::awaitable<void> cancelAfter(exec::Clock& clock, exec::Duration duration, exec::CancelToken stop,
                                  exec::CancelToken deadline) {
  // The sleep watches `stop`, so an early answer wakes it with a result other than elapsed and
  // `deadline` stays untouched.
  asio::awaitable<exec::SleepResult> pause = exec::sleep(clock, duration, stop);
  const exec::SleepResult slept = co_await std::move(pause);
  if (slept == exec::SleepResult::elapsed) deadline.cancel();
}

// The reply's data blob, or none when the call failed, the service answered
// without data or stayed silent past the deadline.
asio::awaitable<std::optional<std::string>> askForData(std::shared_ptr<xpc::Connection> connection,
                                                       std::string method, xpc::Message args, exec::Clock& clock) {
  // Each co_await its own statement: GCC 12 mishandles it inside larger expressions.
  exec::CancelToken deadline;
  exec::CancelToken answered;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Runs detached and may finish after this coroutine has returned, so `clock` must outlive it.
  // The tokens go by value, which relies on copies sharing one cancelled state.
  asio::co_spawn(executor, cancelAfter(clock, XPCGenerationSupport::kQueryDeadline, answered, deadline),
                 asio::detached);
  asio::awaitable<xpc::Message> call = connection->callAsync(std::move(method), std::move(args), deadline);
  // A broken link, a refusal or the deadline all end here as a failure: no news.
  auto [failure, reply] = co_await asio::co_spawn(executor, std::move(call), asio::as_tuple(asio::use_awaitable));
  // Releases the timer now; otherwise each answered query would leave a sleeper behind until its
  // deadline.
  answered.cancel();
  if (failure || reply.blobs.empty()) co_return std::nullopt;
  co_return std::string(reply.blobs[0].begin(), reply.blobs[0].end());
}

}  // namespace

asio::awaitable<std::optional<XPCExecutionProgress>> XPCGenerationSupport::queryProgress(
    std::shared_ptr<xpc::Connection> connection, std::string taskID, exec::Clock& clock) {
  xpc::Message args;
  args.fields["taskID"] = std::move(taskID);
  asio::awaitable<std::optional<std::string>> ask =
      askForData(std::move(connection), "executionProgress:reply:", std::move(args), clock);
  const std::optional<std::string> data = co_await std::move(ask);
  co_return data ? XPCExecutionProgress::accept(*data) : std::nullopt;
}

asio::awaitable<std::optional<XPCExecutionText>> XPCGenerationSupport::queryText(
    std::shared_ptr<xpc::Connection> connection, std::string taskID, std::int64_t after, exec::Clock& clock) {
  xpc::Message args;
  args.fields["taskID"] = std::move(taskID);
  // The same position goes to the service and to accept(), so the reply is judged against what was
  // asked.
  args.fields["after"] = after;
  asio::awaitable<std::optional<std::string>> ask =
      askForData(std::move(connection), "executionText:after:reply:", std::move(args), clock);
  const std::optional<std::string> data = co_await std::move(ask);
  co_return data ? XPCExecutionText::accept(*data, after) : std::nullopt;
}

// Sleeps before each query, so the first report comes one interval after the start at the
// earliest. The token is not passed to the query: a cancel during one ends the loop once that
// query has returned.
asio::awaitable<void> XPCGenerationSupport::pollProgress(std::shared_ptr<xpc::Connection> connection,
                                                         std::string taskID, Describe describe, Progress progress,
                                                         exec::Clock& clock, exec::CancelToken token) {
  std::optional<XPCExecutionProgress> lastReported;
  while (!token.isCancelled()) {
    // An interrupted sleep ends the loop just below.
    asio::awaitable<exec::SleepResult> pause = exec::sleep(clock, kProgressInterval, token);
    co_await std::move(pause);
    if (token.isCancelled()) break;
    asio::awaitable<std::optional<XPCExecutionProgress>> query = queryProgress(connection, taskID, clock);
    const std::optional<XPCExecutionProgress> answer = co_await std::move(query);
    // A missing answer leaves `lastReported` alone, so the sequence A, none, A is reported once,
    // while A, B, A is reported three times.
    if (answer && answer != lastReported) {
      auto [fraction, message] = describe(*answer);
      progress(fraction, std::move(message));
      lastReported = answer;
    }
  }
}

}  // namespace tolvane
