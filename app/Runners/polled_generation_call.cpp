#include "app/Runners/polled_generation_call.h"

namespace tolvane {

asio::awaitable<xpc::Message> callPollingProgress(PolledGenerationCall call, std::string method,
                                                  std::string requestJSON) {
  xpc::Message args;
  args.blobs.emplace_back(requestJSON.begin(), requestJSON.end());
  exec::CancelToken polling = call.token.child();
  const auto live = std::make_shared<bool>(true);
  const auto stopPolling = [&polling, &live] {
    *live = false;
    polling.cancel();
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto startPolling = [&](const std::shared_ptr<xpc::Connection>& connection) {
    XPCGenerationSupport::Progress report = [live, progress = call.progress](double fraction,
                                                                               std::optional<std::string> text) {
      if (*live) progress(fraction, text);
    };
    asio::co_spawn(executor,
                   XPCGenerationSupport::pollProgress(connection, call.taskID, call.describe, std::move(report),
                                                      *call.clock, polling),
                   asio::detached);
  };
  xpc::Message reply;
  try {
    asio::awaitable<xpc::Message> sent =
        XPCRunnerConnection::call(call.connect, *call.live, std::move(method), std::move(args), call.token, startPolling);
    reply = co_await std::move(sent);
  } catch (...) {
    stopPolling();
    throw;
  }
  stopPolling();
  co_return reply;
}

}  // namespace tolvane
