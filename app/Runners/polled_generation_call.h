// The generation runners' one request to the compute service: sent on a
// connection of its own while the service's stage reports are polled and
// passed on as the runner's progress. A question still waiting when the
// request ends is answered into nothing.
#pragma once

#include <memory>
#include <string>

#include "app/Execution/xpc_generation_support.h"
#include "app/Runners/xpc_runner_connection.h"

namespace tolvane {

struct PolledGenerationCall {
  ComputeServiceConnector connect;
  std::shared_ptr<xpc::Connection>* live = nullptr;  // the runner's connection in flight
  exec::CancelToken token;                            // the job's
  exec::Clock* clock = nullptr;
  std::string taskID;
  XPCGenerationSupport::Describe describe;
  XPCGenerationSupport::Progress progress;
};

// The reply as the service gave it; the call's errors pass unchanged.
asio::awaitable<xpc::Message> callPollingProgress(PolledGenerationCall call, std::string method,
                                                  std::string requestJSON);

}  // namespace tolvane
