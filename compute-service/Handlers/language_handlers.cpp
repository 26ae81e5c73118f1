/*
 * Builds the plain and sealed kinds for language identification and translation. A plain kind
 * decodes a request and passes it to the worker; a sealed kind first turns the decrypted input
 * into that same plain request, runs the same worker, and hands the result JSON to
 * `inlineSealedWork` for the sealed reply. Both translation kinds share `translationResponse`, so
 * their replies are checked and counted alike.
 */
#include "compute-service/Handlers/language_handlers.h"

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_language_contracts.h"
#include "compute-service/Handlers/inline_kinds.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/reply_error.h"
#include "compute-service/Language/natural_language_worker.h"
#include "compute-service/Language/translation_worker.h"

namespace tolvane::handlers {
namespace {

using language::SystemNaturalLanguageWorker;
using language::SystemTranslationWorker;

// The description is looked up by the same domain and code that the error carries, so the two
// cannot disagree.
[[noreturn]] void raiseUnsupported() {
  const int code = static_cast<int>(ComputeServiceError::unsupportedRunner);
  throw DomainError(kComputeServiceErrorDomain, code, genericErrorDescription(kComputeServiceErrorDomain, code));
}

// Takes the result by value so that its JSON can be moved out. The character count comes from the
// request, not from the worker, and `validate` runs last, once the fields set here are in place.
XPCTranslationResponse translationResponse(const XPCTranslationRequest& request,
                                           SystemTranslationWorker::Result result) {
  XPCTranslationResponse response;
  response.taskID = request.taskID;
  response.inlineResultJSON = std::move(result.inlineResultJSON);
  response.durationSeconds = result.durationSeconds;
  response.characterCount = request.characterCount();
  response.validate();
  return response;
}

}  // namespace

PlainKind languageDetectionKind() {
  return inlineRequestKind<XPCNaturalLanguageRequest>(
      decodeCheckedRequest<XPCNaturalLanguageRequest>,
      [](const XPCNaturalLanguageRequest& request, const JobContext& context) {
        // The job's cancel check and clock go into the worker, so a long detection can notice that
        // its job was cancelled.
        return SystemNaturalLanguageWorker::executeLanguageDetection(request, cancelCheck(context), context.clock());
      });
}

SealedKind sealedNaturalLanguageKind() {
  return inlineSealedKind<SealedNaturalLanguageInput, SealedXPCNaturalLanguageRequest,
                          SealedXPCNaturalLanguageContractError>(
      [](const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context) {
        // The input is parsed before the workload is tested, so input that cannot be parsed is
        // reported as such even for a workload that is not served.
        const XPCNaturalLanguageRequest plain = SealedNaturalLanguageInput::request(input.plaintext, manifest);
        // Only identification has a library here; the admitted "nl_ner" and
        // "nl_sentiment" are not served.
        if (manifest.workloadID != "nl_langdetect") raiseUnsupported();
        XPCNaturalLanguageResponse result =
            SystemNaturalLanguageWorker::executeLanguageDetection(plain, cancelCheck(context), context.clock());
        // The callback sets the reply fields that belong to this kind. It copies the count and the
        // metering because `result` is local, and neither is touched by moving the JSON out in the
        // same call.
        return inlineSealedWork<SealedXPCNaturalLanguageResponse>(
            manifest, std::move(result.inlineResultJSON), result.durationSeconds,
            [texts = result.textCount, metering = result.metering](auto& response) {
              response.textCount = texts;
              response.metering = metering;
            });
      });
}

PlainKind translationKind(std::filesystem::path modes) {
  return inlineRequestKind<XPCTranslationRequest>(
      XPCTranslationRequest::decode,
      [translate = onResource<SystemTranslationWorker>(std::move(modes))](const XPCTranslationRequest& request,
                                                                          const JobContext& context) {
        return translationResponse(request, translate(request, context));
      });
}

SealedKind sealedTranslationKind(std::filesystem::path modes) {
  return inlineSealedKind<SealedTranslationInput, SealedXPCTranslationRequest, SealedXPCTranslationContractError>(
      [translate = onResource<SystemTranslationWorker>(std::move(modes))](
          const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context) {
        // The manifest's task id goes into the plain request, from which `translationResponse`
        // copies it into the response.
        const XPCTranslationRequest plain = SealedTranslationInput::request(input.plaintext, manifest.taskID);
        XPCTranslationResponse result = translationResponse(plain, translate(plain, context));
        return inlineSealedWork<SealedXPCTranslationResponse>(
            manifest, std::move(result.inlineResultJSON), result.durationSeconds,
            [characters = result.characterCount](auto& response) { response.characterCount = characters; });
      });
}

}  // namespace tolvane::handlers
