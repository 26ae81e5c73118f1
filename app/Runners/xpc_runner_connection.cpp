/*
 * Manages the job a service runner holds and carries its calls, each on a connection opened for
 * that call. A call publishes its connection through `live`, which lets cancel() and teardown()
 * reach the service while the reply is awaited. The state has no lock, so calls must come from the
 * runner's strand.
 */
#include "app/Runners/xpc_runner_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/xpc/connection.h"

namespace tolvane {

void ServiceRunnerJob::accept(TaskAssignment next) {
  token = exec::CancelToken();
  task = std::move(next);
}

// The id is stored even when another task or none is held. The message goes out before the token
// is cancelled, because ending the wait makes call() invalidate the connection.
void ServiceRunnerJob::cancel(const std::string& taskID) {
  cancelled.insert(taskID);
  if (!task || task->id != taskID) return;
  if (connection) XPCRunnerConnection::sendCancel(*connection, taskID);
  token.cancel();
}

// The cancel message needs the connection still open, and erasing the id needs the task still
// held, hence this order. Once erased, the same id can be prepared again.
void ServiceRunnerJob::teardown() {
  if (task && connection) XPCRunnerConnection::sendCancel(*connection, task->id);
  if (connection) connection->invalidate();
  connection.reset();
  if (task) cancelled.erase(task->id);
  task.reset();
}

}  // namespace tolvane

namespace tolvane::XPCRunnerConnection {

asio::awaitable<std::shared_ptr<xpc::Connection>> open(ComputeServiceConnector connect) {
  // The connector is this coroutine's own copy, alive for the whole wait.
  asio::awaitable<std::shared_ptr<xpc::Connection>> opening = connect();
  co_return co_await std::move(opening);
}

asio::awaitable<xpc::Message> call(ComputeServiceConnector connect, std::shared_ptr<xpc::Connection>& live,
                                   std::string method, xpc::Message args, exec::CancelToken cancel,
                                   std::function<void(const std::shared_ptr<xpc::Connection>&)> onOpen) {
  asio::awaitable<std::shared_ptr<xpc::Connection>> opening = open(std::move(connect));
  const std::shared_ptr<xpc::Connection> connection = co_await std::move(opening);
  live = connection;
  if (onOpen) onOpen(connection);
  // The error is kept until the connection is invalidated, so success and failure share one
  // cleanup path.
  std::exception_ptr failure;
  xpc::Message reply;
  try {
    reply = co_await connection->callAsync(std::move(method), std::move(args), cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  connection->invalidate();
  if (live == connection) live.reset();
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

asio::awaitable<std::optional<std::string>> request(ComputeServiceConnector connect, std::string method,
                                                    std::string requestJSON, exec::CancelToken cancel,
                                                    std::shared_ptr<xpc::Connection>& live) {
  cancel.checkCancellation();
  xpc::Message args;
  args.blobs.emplace_back(requestJSON.begin(), requestJSON.end());
  asio::awaitable<xpc::Message> sent = call(std::move(connect), live, std::move(method), std::move(args), cancel);
  const xpc::Message reply = co_await std::move(sent);
  // A reply whose first blob is empty yields an empty string, not nullopt.
  if (reply.blobs.empty()) co_return std::nullopt;
  co_return std::string(reply.blobs[0].begin(), reply.blobs[0].end());
}

void sendCancel(xpc::Connection& connection, const std::string& taskID) {
  xpc::Message message;
  message.fields["taskID"] = taskID;
  connection.sendOneWay("cancel:", std::move(message));
}

}  // namespace tolvane::XPCRunnerConnection
