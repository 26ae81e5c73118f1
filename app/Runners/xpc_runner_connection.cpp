#include "app/Runners/xpc_runner_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/xpc/connection.h"

namespace tolvane::XPCRunnerConnection {
namespace {

asio::thread_pool& connectPool() {
  static auto* const pool = new asio::thread_pool(2);
  return *pool;
}

// A plain function, not a lambda: the connector is the coroutine's own copy.
asio::awaitable<std::shared_ptr<xpc::Connection>> connectOnPool(ComputeServiceConnector connect) {
  co_return connect();
}

}  // namespace

asio::awaitable<std::shared_ptr<xpc::Connection>> open(ComputeServiceConnector connect) {
  co_return co_await asio::co_spawn(connectPool().get_executor(), connectOnPool(std::move(connect)),
                                    asio::use_awaitable);
}

void sendCancel(xpc::Connection& connection, const std::string& taskID) {
  xpc::Message message;
  message.fields["taskID"] = taskID;
  connection.sendOneWay("cancel:", std::move(message));
}

}  // namespace tolvane::XPCRunnerConnection
