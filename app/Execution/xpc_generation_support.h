#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/Execution/execution_progress.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane::xpc {
class Connection;
}

namespace tolvane {

// Asking the compute service how far a running request has got, and for the
// text it has streamed so far. Every failure of a question (a broken link, a
// refusal, an oversized or out-of-range answer, no answer before the
// deadline) counts as "no news": polling never fails the request it watches.
struct XPCGenerationSupport {
  static constexpr std::chrono::seconds kProgressInterval{5};
  // How long one question may wait for the service.
  static constexpr std::chrono::seconds kQueryDeadline{30};

  // A service stage mapped to the runner's own fraction and wording.
  using Describe = std::function<std::pair<double, std::string>(const XPCExecutionProgress&)>;
  using Progress = std::function<void(double fraction, std::optional<std::string> message)>;

  static asio::awaitable<std::optional<XPCExecutionProgress>> queryProgress(
      std::shared_ptr<xpc::Connection> connection, std::string taskID, exec::Clock& clock);

  // The text after `after` (a cursor of the service's own), with the cursor
  // to ask from next time.
  static asio::awaitable<std::optional<XPCExecutionText>> queryText(std::shared_ptr<xpc::Connection> connection,
                                                                     std::string taskID, std::int64_t after,
                                                                     exec::Clock& clock);

  // Asks every kProgressInterval (plus the answer's time) until `token` is
  // cancelled, and reports each answer that differs from the last reported
  // one. A question already waiting is not cut short by the cancellation; its
  // answer is still reported before the loop ends. Start it right before the
  // execute request and cancel it once that request has ended.
  static asio::awaitable<void> pollProgress(std::shared_ptr<xpc::Connection> connection, std::string taskID,
                                            Describe describe, Progress progress, exec::Clock& clock,
                                            exec::CancelToken token);
};

}  // namespace tolvane
