/*
 * Runs speech synthesis as a plain and a sealed job kind, both through `speakSystem`. The plain
 * kind puts the result document into its response. The sealed kind writes that document to a file
 * in the private scratch directory and leaves behind a function that completes the reply.
 */
#include "compute-service/Handlers/system_speech_handlers.h"

#include "app/Execution/sealed_speech_synthesis_contract.h"
#include "compute-service/Handlers/inline_kinds.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/SystemSpeech/system_speech_worker.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/unicode/unicode.h"

namespace tolvane::handlers {
namespace {

constexpr char kSealedSpeechEngine[] = "avspeech_tts:sealed_xpc_file_v1";

SystemSpeechSynthesisWorker::Result speakSystem(const XPCSpeechSynthesisRequest& request, const JobContext& context) {
  // Reads the stop token afresh on each call, so a stop requested during synthesis is seen. It
  // holds `context` by reference and must not be kept beyond this call.
  const std::function<bool()> cancelled = [&context] { return context.stopToken().stop_requested(); };
  return SystemSpeechSynthesisWorker::execute(request, context.clock(), cancelled);
}

// Counts what a reader sees as characters, not bytes: "e" with a combining accent is three bytes
// in UTF-8 but counts as 1.
std::int64_t characters(const std::string& text) { return static_cast<std::int64_t>(unicode::graphemeCount(text)); }

}  // namespace

PlainKind speechSynthesisKind() {
  return requestKind<XPCSpeechSynthesisRequest>(
      PlainKind{}, XPCSpeechSynthesisRequest::decode,
      [](const XPCSpeechSynthesisRequest& request, const std::vector<JobInput>&, const JobContext& context) {
        const SystemSpeechSynthesisWorker::Result result = speakSystem(request, context);
        XPCSpeechSynthesisResponse response;
        response.taskID = request.taskID;
        response.inlineResultJSON = result.inlineResultJSON;
        response.durationSeconds = result.durationSeconds;
        response.characterCount = characters(request.text);
        // Checked before encoding, so an invalid response ends the job with an error and is never
        // sent.
        response.validate();
        return JobResult{response.encode(), std::nullopt};
      });
}

SealedKind sealedSpeechSynthesisKind() {
  // The synthesised file goes back as the reply's file.
  SealedKind kind =
      inlineSealedKind<SealedSpeechSynthesisInput, SealedXPCSpeechSynthesisRequest, SealedXPCSpeechSynthesisContractError>(
          [](const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context) {
            // The task ID comes from the manifest, not from the decrypted text.
            const XPCSpeechSynthesisRequest plain = SealedSpeechSynthesisInput::request(input.plaintext, manifest.taskID);
            const SystemSpeechSynthesisWorker::Result result = speakSystem(plain, context);
            SealedWork work;
            work.resultFile =
                SealedSpeechSynthesisInput::resultFile(result.inlineResultJSON, ComputeServicePrivateScratch::directory());
            // The character count is worked out now and held by value, because `plain` is gone
            // once this function returns.
            work.respond = sealedFileReply<SealedXPCSpeechSynthesisResponse>(
                manifest.taskID, result.durationSeconds, kSealedSpeechEngine,
                [count = characters(plain.text)](auto& response) { response.characterCount = count; });
            return work;
          });
  // Has to agree with the work above, which sets a result file.
  kind.fileReply = true;
  return kind;
}

}  // namespace tolvane::handlers
