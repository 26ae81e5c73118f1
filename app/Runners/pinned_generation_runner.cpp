/*
 * Supplies the parts of a generation lane that do not depend on its kind: turning a service stage
 * into a fraction and words, and sending the request while those stages are polled.
 */
#include "app/Runners/pinned_generation_runner.h"

#include "app/Execution/execution_progress.h"
#include "app/Runners/polled_generation_call.h"

namespace tolvane {

std::pair<double, std::string> PinnedGenerationRunner::describeStage(const XPCExecutionProgress& p,
                                                                     std::span<const StageWords> stages,
                                                                     const StageWords& otherwise) {
  // A total of zero counts as no progress, which avoids dividing by zero. With 3 of 4 done, a row
  // starting at 0.2 with span 0.6 gives 0.65.
  const double f = p.total > 0 ? static_cast<double>(p.done) / static_cast<double>(p.total) : 0.0;
  const StageWords* row = &otherwise;
  for (const StageWords& named : stages) {
    if (p.stage == named.stage) {
      row = &named;
      break;
    }
  }
  std::string words(row->words);
  if (row->counted) words += std::to_string(p.done) + " of " + std::to_string(p.total);
  return {row->start + row->span * f, std::move(words)};
}

asio::awaitable<xpc::Message> PinnedGenerationRunner::callPolling(
    std::string taskID, std::string method, std::string requestJSON,
    std::pair<double, std::string> (*describe)(const XPCExecutionProgress&), Progress progress) {
  // The connection slot and the clock are passed by address, so both must outlive the awaited
  // call.
  PolledGenerationCall call{env_.connect,    &job_.connection, jobToken(), &executionContext().clock(),
                            std::move(taskID), describe,         std::move(progress)};
  asio::awaitable<xpc::Message> sent = callPollingProgress(std::move(call), std::move(method), std::move(requestJSON));
  co_return co_await std::move(sent);
}

}  // namespace tolvane
