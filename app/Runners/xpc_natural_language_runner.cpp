/*
 * Runs text-analysis tasks in the compute service, in plain or sealed form. operation() turns a
 * workload id into a row of label, service method, engine tag and metering key. The plain path
 * sends by that row and holds the reply against it, while the sealed path only asks whether a row
 * exists. In both, the checks cover the task id, the engine tag and a single metering entry.
 */
#include "app/Runners/xpc_natural_language_runner.h"

#include <cmath>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_language_contracts.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/nl_runner_io.h"
#include "app/Runners/runner_error.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

[[noreturn]] void raiseNLMalformed() { contracts::raise(XPCNaturalLanguageContractError::malformedResponse); }

// Exactly one entry, finite and not negative (negative zero passes).
bool meteringValid(const std::map<std::string, double>& metering) {
  // executePlain() reads begin()->first right after this check, so an empty map has to fail here.
  if (metering.size() != 1) return false;
  for (const auto& [key, value] : metering)
    if (!std::isfinite(value) || value < 0) return false;
  return true;
}

}  // namespace

std::optional<XPCNaturalLanguageRunner::Operation> XPCNaturalLanguageRunner::operation(std::string_view workloadID) {
  if (workloadID == "nl_langdetect")
    return Operation{"language", job_kinds::kNaturalLanguage.plain,
                     XPCNaturalLanguageResponse::kLanguageDetectionEngine, "texts"};
  if (workloadID == "nl_ner")
    return Operation{"entity-recognition", job_kinds::kNamedEntityRecognition.plain,
                     XPCNaturalLanguageResponse::kNamedEntityEngine, "tokens_in"};
  if (workloadID == "nl_sentiment")
    return Operation{"sentiment", job_kinds::kSentiment.plain, XPCNaturalLanguageResponse::kSentimentEngine,
                     "characters"};
  return std::nullopt;
}

asio::awaitable<RunnerResult> XPCNaturalLanguageRunner::executePlain(TaskAssignment task, Progress progress) {
  const std::optional<Operation> op = operation(task.type);
  if (!op) throw RunnerError::executionFailed("Unsupported isolated NaturalLanguage runtime");

  progress(0.05, std::string("Reading text\u2026"));
  const XPCNaturalLanguageRequest request{task.id, NLRunnerIO::texts(task)};
  // Validation comes before the request is encoded, so a list that breaks the contract never
  // starts a worker.
  request.validate();
  progress(0.15, "Starting isolated " + std::string(op->label) + " worker\u2026");
  asio::awaitable<std::optional<std::string>> sent = requestInline(std::string(op->method), request.encode());
  const auto response = decodeInlineReply<XPCNaturalLanguageResponse>(
      co_await std::move(sent), XPCNaturalLanguageContractError::malformedResponse);
  // The order matters: meteringValid() must pass before begin() is dereferenced. A reply for
  // "nl_ner" metered under "characters" instead of "tokens_in" is refused.
  if (response.taskID != task.id || response.textCount != static_cast<std::int64_t>(request.inputs.size()) ||
      response.engineUsed != op->engine || !meteringValid(response.metering) ||
      response.metering.begin()->first != op->meteringKey)
    raiseNLMalformed();
  progress(1.0, std::nullopt);

  co_return inlineResult(task, response.durationSeconds, response.engineUsed, response.inlineResultJSON,
                         response.metering);
}

asio::awaitable<RunnerResult> XPCNaturalLanguageRunner::executeSealed(TaskAssignment task, Progress progress) {
  const bool owned = operation(task.type).has_value();
  const auto matches = [&task](const SealedXPCNaturalLanguageResponse& response) {
    // The expected tag is built from the workload id, so "nl_ner" must come back as
    // "nl_ner:sealed_xpc_v1".
    return response.taskID == task.id && response.engineUsed == task.type + ":sealed_xpc_v1" &&
           meteringValid(response.metering);
  };
  // All three workloads share one sealed job kind here, unlike the plain path with its method for
  // each. The matches lambda refers to this frame's task, which stays alive because the run is
  // awaited before returning.
  asio::awaitable<RunnerResult> running =
      runSealedInline<SealedXPCNaturalLanguageRequest, SealedXPCNaturalLanguageResponse>(
          task, owned,
          {"language", kSealedManifestMaxBytes, TrustedDownloadPurpose::sealedCiphertext, kSealedTextInputMaxBytes,
           job_kinds::kNaturalLanguage.sealed},
          XPCNaturalLanguageContractError::malformedResponse, matches,
          [](const SealedXPCNaturalLanguageResponse& response) { return response.metering; }, progress);
  co_return co_await std::move(running);
}

}  // namespace tolvane
