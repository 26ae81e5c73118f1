#include "app/Runners/pinned_generation_runner.h"

#include "app/Runners/polled_generation_call.h"

namespace tolvane {

asio::awaitable<xpc::Message> PinnedGenerationRunner::callPolling(
    std::string taskID, std::string method, std::string requestJSON,
    std::pair<double, std::string> (*describe)(const XPCExecutionProgress&), Progress progress) {
  PolledGenerationCall call{env_.connect,    &job_.connection, jobToken(), &executionContext().clock(),
                            std::move(taskID), describe,         std::move(progress)};
  asio::awaitable<xpc::Message> sent = callPollingProgress(std::move(call), std::move(method), std::move(requestJSON));
  co_return co_await std::move(sent);
}

}  // namespace tolvane
