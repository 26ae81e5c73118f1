// The decoding loop of one chat row of a batch: one model step per hold of the
// batch's fair step lock, then detokenising, model stop strings, tool-call
// separation and request stop sequences outside the lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "compute-service/LanguageModel/fair_step_lock.h"
#include "compute-service/LanguageModel/runtime.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::exec {
class Clock;
}

namespace tolvane::lm {

// The iterator ended before reaching its maximum token count: the
// generation's "producer stopped early" (code 2 of its domain).
class ProducerCancelled : public DomainError {
 public:
  ProducerCancelled()
      : DomainError(error_domain::kInvalidCompletion, 2,
                    "The model stopped producing tokens before the generation completed.") {}
};

struct BatchRow {
  std::unique_ptr<TokenIterator> iterator;
};

enum class StopReason { stop = 0, length = 1 };

struct RowOutcome {
  std::string text;
  std::vector<ToolCall> toolCalls;
  std::int64_t completionTokens = 0;
  StopReason stopReason = StopReason::stop;
  bool matchedStopSequence = false;
  std::optional<std::chrono::system_clock::time_point> firstTokenAt;
  std::int64_t rowsMax = 1;
  std::int64_t rowsSum = 0;
  std::int64_t rowsSamples = 0;
};

struct RowDecodeRequest {
  BatchRow& row;
  const Tokenizer& tokenizer;
  const ModelConfiguration& configuration;
  std::set<TokenID> stopTokenIDs;
  std::unique_ptr<ToolCallProcessor> toolCalls;
  std::vector<std::string> stopSequences;
  FairStepLock& stepLock;
  BatchRowCounter& rows;
  const exec::Clock& clock;  // stamps the first token
  std::function<void(const std::string&)> onText;  // may be empty
  std::stop_token cancel;
};

// Throws exec::CancellationError once `cancel` fires (at the step lock too:
// a cancelled row waits for no step); text produced so far is discarded.
RowOutcome decodeBatchRow(RowDecodeRequest request);

// The configuration's EOS ids, the tokenizer's EOS id and every extra EOS
// token string the tokenizer knows.
std::set<TokenID> rowStopTokenIDs(const Tokenizer& tokenizer, const ModelConfiguration& configuration);

}  // namespace tolvane::lm
