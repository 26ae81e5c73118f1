// The language-model chat runner's small rules: rows per shared batch by
// memory, the worker metrics it records, and the streamed-text poll loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/Execution/chat_contract.h"
#include "app/Execution/execution_progress.h"
#include "app/token_stream.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/exec/task_context.h"

namespace tolvane {

struct MLXChatRunnerSupport {
  static constexpr std::chrono::milliseconds kTextPollInterval{100};

  // Rows one shared chat batch may hold on a machine of this much memory:
  // below 16 GiB 1, below 24 GiB 2, below 48 GiB 4, else 8.
  static std::int64_t batchMaxRows(std::int64_t physicalMemoryBytes) noexcept;

  // "worker_resident_idle_s": 3600 when absent or 3600 and more, 0 when negative.
  static std::int64_t residentIdleMetric(std::optional<std::int64_t> requestedIdleSeconds) noexcept;
  // "worker_resident_hit" and "worker_resident_idle_s".
  static void recordResidency(const exec::TaskContext& context, bool hit,
                              std::optional<std::int64_t> requestedIdleSeconds);

  // The worker's own timings, in the context's phase telemetry.
  static void recordWorkerMetrics(const exec::TaskContext& context, const XPCMLXLLMResponse& response,
                                  std::optional<std::int64_t> requestedIdleSeconds);

  // One question for the text after a cursor; no value when the answer was
  // refused, failed or did not come (it is then asked again).
  using AskText = std::function<asio::awaitable<std::optional<XPCExecutionText>>(std::int64_t after)>;

  // Every kTextPollInterval, asks for the text after the cursor and hands each
  // non-empty chunk to `sink` once, in order, until `token` is cancelled. An
  // answer behind the cursor never reaches the loop (accept() drops it).
  // When `replied` was cancelled before `token` (the reply is in), the loop
  // asks once more at once: the text of the last interval would otherwise
  // never be streamed.
  static asio::awaitable<void> pollText(AskText ask, TokenStream::Sink sink, exec::Clock& clock,
                                        exec::CancelToken token, exec::CancelToken replied = {});
};

}  // namespace tolvane
