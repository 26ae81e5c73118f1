/*
 * Turns a transcription or subtitle request into a response that carries a JSON document. Both
 * execute methods follow one path: validate the request, note the wall time, run the shared step,
 * build the document, fill in the response and validate that too. The helpers shared and
 * documentText are templates over the contract's error type, so the same failure is raised in the
 * terms of whichever worker ran. The two resultDocument methods depend on their arguments alone;
 * they apply the caps on segments and cues and turn a negative audio length into 0.
 */
#include "compute-service/Whisper/whisper_workers.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "packages/whisper/whisper_subtitles.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"

namespace tolvane::whisper {
namespace {

// 4 * 1,024 * 1,024 bytes; a document of exactly this size still passes.
constexpr std::size_t kMaximumDocumentBytes = 4'194'304;

// The shared step, its invalidManifest turned into the worker's own.
template <class Error>
WhisperSupportResult shared(const std::string& manifest, const std::string& modelID, std::string_view workloadID,
                            const std::string& taskID, const std::filesystem::path& input, bool retains,
                            const WhisperWorkerDependencies& deps, const exec::CancelToken* cancel) {
  try {
    return WhisperWorkerSupport::transcribe(manifest, modelID, std::string(workloadID), taskID, input, retains, deps,
                                            cancel);
  } catch (const WhisperSupportError& e) {
    // Two kinds are translated into the contract's errors. A timedOut is rethrown as the same
    // object, and exceptions of other types, such as the decoder's, pass by this handler.
    if (e.kind() == WhisperSupportError::Kind::invalidManifest) contracts::raise(Error::invalidManifest);
    if (e.kind() == WhisperSupportError::Kind::unsupportedModel) contracts::raise(Error::invalidModel);
    throw;
  }
}

// The compact document, held to 4 MiB of valid UTF-8.
template <class Error>
std::string documentText(const json::Json& document) {
  std::string text;
  try {
    // Text that is not valid UTF-8 shows up only here, when the document is written out. It is
    // raised as the same error as an oversized document, so the error alone does not tell the two
    // apart.
    text = json::dump(document);
  } catch (const json::JsonError& e) {
    if (e.kind() == json::JsonError::Kind::wrongType) contracts::raise(Error::resultTooLarge);  // not UTF-8
    throw;
  }
  // Counts bytes of the finished text, not characters, so the JSON punctuation and escapes count
  // as well.
  if (text.size() > kMaximumDocumentBytes) contracts::raise(Error::resultTooLarge);
  return text;
}

double secondsSince(const exec::Clock& clock, exec::WallTime start) {
  // The wall clock can be set back during a job: a start of 12:00:05 and an end of 12:00:03 would
  // give -2 s, which becomes 0.
  return std::max(0.0, std::chrono::duration<double>(clock.wallNow() - start).count());
}

}  // namespace

std::string SystemWhisperWorker::resultDocument(const WhisperTranscript& transcript, const std::string& modelID) {
  json::Json segments = json::Json::array();
  // Only the segment list is cut. With 2,001 segments the document lists the first 500, while
  // "text" still holds the whole transcript.
  const std::size_t count = std::min(transcript.segments.size(), kMaximumSegments);
  for (std::size_t i = 0; i < count; ++i) {
    const WhisperSegment& s = transcript.segments[i];
    segments.push_back({{"text", s.text}, {"start_seconds", s.start}, {"end_seconds", s.end}});
  }
  const json::Json document = {{"object", kObject},
                               {"text", transcript.text},
                               {"model", modelID},
                               {"engine", kEngine},
                               {"segments", std::move(segments)},
                               {"language", transcript.language},
                               {"usage", {{"audio_seconds", std::max(transcript.audioSeconds, 0.0)}}}};
  return documentText<XPCWhisperContractError>(document);
}

XPCWhisperResponse SystemWhisperWorker::execute(const XPCWhisperRequest& request, const std::filesystem::path& input,
                                                bool retainsResidentModel, const WhisperWorkerDependencies& deps,
                                                const exec::CancelToken* cancel) {
  request.validate();
  // Taken after validation, so the duration covers the shared step and the building of the
  // document, but not the request check.
  const exec::WallTime start = deps.clock->wallNow();
  const WhisperSupportResult result =
      shared<XPCWhisperContractError>(request.signedManifestJSON, request.modelID, kWorkloadID, request.taskID, input,
                                      retainsResidentModel, deps, cancel);
  XPCWhisperResponse response;
  response.taskID = request.taskID;
  response.modelID = request.modelID;
  // Built before the duration is read, so that its cost is counted.
  response.inlineResultJSON = resultDocument(result.transcript, request.modelID);
  response.durationSeconds = secondsSince(*deps.clock, start);
  // The same clamp as in the document, so both report the same audio length.
  response.audioSeconds = std::max(result.transcript.audioSeconds, 0.0);
  response.residentHit = result.residentHit;
  // A response that breaks its own contract raises here and is not returned.
  response.validate();
  return response;
}

std::string SystemWhisperSubtitleWorker::resultDocument(const WhisperTranscript& transcript, const std::string& modelID,
                                                        const std::string& subtitleFormat) {
  const double audioSeconds = std::max(transcript.audioSeconds, 0.0);
  std::vector<SubtitleCue> cues;
  const std::size_t count = std::min(transcript.segments.size(), kMaximumCues);
  for (std::size_t i = 0; i < count; ++i)
    cues.push_back({transcript.segments[i].start, transcript.segments[i].end, transcript.segments[i].text});
  // Text without segments becomes one cue from 0 to the audio's end, or to 1 s if the audio is
  // shorter, so 0.4 s of audio gives a cue of 0 to 1 s. With neither segments nor text the cue
  // list stays empty.
  if (transcript.segments.empty() && !transcript.text.empty())
    cues.push_back({0.0, std::max(audioSeconds, 1.0), transcript.text});
  // cue_count is the number after the cap, while cues_truncated looks at the segments before it:
  // 2,000 segments give 2,000 and false, 2,001 give 2,000 and true.
  const json::Json document = {{"object", kObject},
                               {"engine", SystemWhisperWorker::kEngine},
                               {"format", subtitleFormat},
                               {"model", modelID},
                               {"subtitles", formatSubtitles(cues, subtitleFormat)},
                               {"cue_count", cues.size()},
                               {"cues_truncated", transcript.segments.size() > kMaximumCues},
                               {"usage", {{"audio_seconds", audioSeconds}}}};
  return documentText<XPCWhisperSubtitleContractError>(document);
}

XPCWhisperSubtitleResponse SystemWhisperSubtitleWorker::execute(const XPCWhisperSubtitleRequest& request,
                                                                const std::filesystem::path& input,
                                                                bool retainsResidentModel,
                                                                const WhisperWorkerDependencies& deps,
                                                                const exec::CancelToken* cancel) {
  request.validate();
  const exec::WallTime start = deps.clock->wallNow();
  const WhisperSupportResult result =
      shared<XPCWhisperSubtitleContractError>(request.signedManifestJSON, request.modelID, kWorkloadID,
                                              request.taskID, input, retainsResidentModel, deps, cancel);
  // The shared step does not pass a cancellation on to the engine, so a request cancelled during
  // transcription is noticed here, before any subtitles are formatted. A newly loaded engine that
  // was to be retained is already in the store by then and stays there.
  if (cancel != nullptr) cancel->checkCancellation();
  XPCWhisperSubtitleResponse response;
  response.taskID = request.taskID;
  response.modelID = request.modelID;
  response.format = request.format;
  // Uses the format string exactly as the request gave it, the same one echoed in the response.
  response.inlineResultJSON = resultDocument(result.transcript, request.modelID, request.format);
  response.durationSeconds = secondsSince(*deps.clock, start);
  response.audioSeconds = std::max(result.transcript.audioSeconds, 0.0);
  response.residentHit = result.residentHit;
  response.validate();
  return response;
}

}  // namespace tolvane::whisper
