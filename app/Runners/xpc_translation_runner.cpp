/*
 * Turns a translation assignment into a checked request for the compute service and the reply into
 * an inline result. On the plain road the input is parsed and validated first, and its character
 * count is kept to be compared with the reply. On the sealed road the runner cannot read the
 * texts, so it checks the reply against fixed bounds and takes the count from it. Both roads
 * answer an unacceptable reply with the contract's malformedResponse.
 */
#include "app/Runners/xpc_translation_runner.h"

#include <cmath>
#include <optional>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_inline_input.h"
#include "app/Execution/sealed_language_contracts.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

constexpr char kTranslationSealedEngine[] = "apple_translate:sealed_xpc_v1";

[[noreturn]] void raiseTranslationMalformed() { contracts::raise(XPCTranslationContractError::malformedResponse); }

}  // namespace

template <>
XPCTranslationRequest XPCTranslationRunner::request(const TaskAssignment& task) {
  // Empty when the inline input gives no object, which is refused here before any field is looked
  // up.
  const std::optional<json::Json> parsed = MediaRunnerIO::inlineObject(task);
  if (!parsed)
    throw RunnerError::executionFailed("input_rejected: apple_translate requires a JSON text payload");
  const json::Json& object = sealed::payloadObjectOr(*parsed);

  XPCTranslationRequest request;
  request.taskID = task.id;
  // A string list under "texts" wins, and "text" or "input" is then not consulted. With neither,
  // the list stays empty and is left to validate().
  if (std::optional<std::vector<std::string>> listed = sealed::stringArray(sealed::member(object, "texts"))) {
    request.texts = std::move(*listed);
  } else if (auto one = sealed::firstString(object, {"text", "input"})) {
    request.texts.push_back(std::move(*one));
  }
  // Runs before validate(), so the checks and the character count see the texts that will really
  // be sent: ["", "Hi"] becomes ["Hi"].
  std::erase_if(request.texts, [](const std::string& t) { return t.empty(); });
  request.sourceLanguage = sealed::firstString(object, {"source_lang", "source_language", "source"}).value_or("");
  request.targetLanguage = sealed::firstString(object, {"target_lang", "target_language", "target"}).value_or("en");
  // Contract errors become the runner's own error, so the caller sees an "input_rejected: " text
  // for every request that fails validation.
  try {
    request.validate();
  } catch (const contracts::ContractError& error) {
    throw RunnerError::executionFailed("input_rejected: " + std::string(error.what()));
  }
  return request;
}

template <>
asio::awaitable<RunnerResult> XPCTranslationRunner::executePlain(TaskAssignment task, Progress progress) {
  const XPCTranslationRequest plain = request(task);
  // Counted before the call, so the reply can be held to a number that the service did not supply.
  const std::int64_t characters = plain.characterCount();
  asio::awaitable<XPCTranslationResponse> calling = callPlain<XPCTranslationResponse>(
      plain, "Starting isolated on-device translation\u2026", job_kinds::kTranslation.plain,
      XPCTranslationContractError::malformedResponse, progress);
  const XPCTranslationResponse response = co_await std::move(calling);
  // A reply for another task, or one that counted different characters, is refused before
  // completion is reported or anything is metered.
  if (response.taskID != task.id || response.characterCount != characters) raiseTranslationMalformed();
  progress(1.0, std::nullopt);

  co_return inlineResult(task, response.durationSeconds, kWorkloadID, response.inlineResultJSON,
                         {{"characters", static_cast<double>(characters)}});
}

template <>
asio::awaitable<RunnerResult> XPCTranslationRunner::executeSealed(TaskAssignment task, Progress progress) {
  // Passed on instead of acted on here, so a task of another workload is dealt with inside the
  // shared sealed road.
  const bool owned = task.type == kWorkloadID;
  // The texts are ciphertext here, so the count cannot be compared with the input and must merely
  // lie between 1 and kMaxCharacters. The isfinite test is needed for infinity, which would pass
  // the >= 0 test.
  const auto matches = [&task](const SealedXPCTranslationResponse& response) {
    return response.taskID == task.id && std::isfinite(response.durationSeconds) && response.durationSeconds >= 0 &&
           response.characterCount >= 1 &&
           response.characterCount <= static_cast<std::int64_t>(XPCTranslationRequest::kMaxCharacters) &&
           response.engineUsed == kTranslationSealedEngine;
  };
  // The checked reply is the sole source for the count, because the runner never holds the plain
  // texts.
  const auto metering = [](const SealedXPCTranslationResponse& response) {
    return std::map<std::string, double>{{"characters", static_cast<double>(response.characterCount)}};
  };
  asio::awaitable<RunnerResult> running = runSealedInline<SealedXPCTranslationRequest, SealedXPCTranslationResponse>(
      task, owned,
      {"translation", kSealedManifestMaxBytes, TrustedDownloadPurpose::sealedWideTextCiphertext,
       kSealedWideTextInputMaxBytes, job_kinds::kTranslation.sealed},
      XPCTranslationContractError::malformedResponse, matches, metering, progress);
  co_return co_await std::move(running);
}

}  // namespace tolvane
