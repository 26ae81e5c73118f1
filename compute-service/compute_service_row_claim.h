// What the chat-row entry needs of a connection's request object, on the
// object's strand (where the entry runs). A chat row
// is admitted by its binding to the process's chat batch, not by
// claimExecution (which refuses provisional claims), so the entry reads the
// claim before it binds and marks the request started only after the gate
// has accepted the row.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "compute-service/process_gate.h"

namespace tolvane {

class ComputeService;

class ComputeServiceRowClaim {
 public:
  // The claim token of a connection that may still start a request: a token
  // is held, the caller's connection is live, no request has started and the
  // lifecycle is open. Nothing otherwise (the entry answers busy).
  static std::optional<ClaimToken> pending(ComputeService& service);

  // After a successful binding: the claim must still
  // be `token`, with no request started and the lifecycle open; then the
  // request is marked started as a batch row with its idle time (the model
  // is kept after the batch when it is above 0) and its text task id, and
  // `row` starts on the job pool. False when the claim changed meanwhile:
  // nothing is started and the caller retires the process.
  static bool begin(ComputeService& service, ClaimToken token, exec::Duration residentIdle, std::string textTaskID,
                    std::function<void(std::stop_token)> row);
};

}  // namespace tolvane
