/*
 * Runs audio normalisation, denoising and speech transcription through calls to an isolated
 * compute worker. For a plain job the code reads the options, resolves the input to a local file,
 * sends a JSON request, checks the reply against the task and builds the result. Normalising and
 * denoising deliver an output file, while a transcript comes back inside the reply. For a sealed
 * job the code here only describes the road: limits, progress texts and callbacks are packed into
 * a SealedRoad value for the base class.
 */
#include "app/Runners/xpc_audio_runners.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/Execution/audio_input_formats.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_audio_processing_contract.h"
#include "app/Execution/sealed_speech_recognition_contract.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "platform/exec/cancellation_error.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The plain output limit is 512 MiB. The sealed output limit below is 4,096 bytes larger, so the
// two are not interchangeable.
constexpr std::int64_t kAudioOutputMaxBytes = 536'870'912;
constexpr std::int64_t kSealedAudioInputMax = 537'001'984;
constexpr std::int64_t kSealedAudioOutputMax = 536'875'008;
constexpr std::int64_t kSealedSpeechInputMax = 524'419'072;
constexpr std::int64_t kSealedSpeechOutputMax = 4'194'432;
// Takes the place of the 1,048,576-byte default in decoded(), because a transcription reply
// carries its whole result JSON inline.
constexpr std::size_t kSpeechReplyMaxBytes = 4'202'496;

// A missing key and a value of the wrong type both give the fallback. A strength sent as the text
// "0.5" therefore counts as absent and becomes 1.0, without an error.
double numberAt(const json::Json& payload, const char* key, double fallback) {
  const auto it = payload.find(key);
  return it != payload.end() && it->is_number() ? it->get<double>() : fallback;
}

// Only the first blob is read. A reply without blobs gives an empty text, which decoded() then
// treats as malformed.
std::string replyText(const xpc::Message& reply) {
  if (reply.blobs.empty()) return {};
  return std::string(reply.blobs[0].begin(), reply.blobs[0].end());
}

template <class Record, class Case>
Record decoded(const std::string& data, Case malformed, std::size_t maximum = 1'048'576) {
  // The size is tested before any parsing. A text of exactly `maximum` bytes still passes.
  if (data.empty() || data.size() > maximum) contracts::raise(malformed);
  return decodedText<Record>(data, malformed);
}

// The sealed road of the audio kinds: their sealed response has the audio's length.
// `malformedRequest` throws for an assignment of the wrong shape (and a
// manifest over 64 KiB).
template <class Sealed, class Request>
XPCVideoRunner::SealedRoad audioRoad(std::string method, std::string engineUsed, std::int64_t inputMaximum,
                                     std::int64_t outputMaximum, std::string contentType, std::string fetching,
                                     std::string starting, std::string uploading, double uploadFraction,
                                     std::function<void()> malformedRequest) {
  // Captures nothing, and the reply callback below holds its own copy, so the returned road does
  // not refer to locals of this call.
  const auto malformed = [] { contracts::raise(Sealed::malformedResponse); };
  // The values are given by position. Neighbours such as the two maxima or the three progress
  // texts have the same type, so swapping them would still compile.
  return {std::move(method), engineUsed, TrustedDownloadPurpose::sealedFileCiphertext, inputMaximum, outputMaximum,
          "sealed-xpc-audio-", std::move(contentType), std::move(fetching), std::move(starting), std::move(uploading),
          uploadFraction, std::move(malformedRequest), [] { contracts::raise(Sealed::invalidInput); },
          malformed,
          XPCVideoRunner::sealedRequest<Request>,
          [malformed](const std::string& reply) {
            const auto response = decoded<sealed::AudioResponse>(reply, Sealed::malformedResponse);
            // The finite test is needed because NaN compares false with both limits and would slip
            // through them. The upper limit is twice kMaxAudioSeconds, and a value exactly on it
            // is accepted.
            if (!std::isfinite(response.audioSeconds) || response.audioSeconds <= 0 ||
                response.audioSeconds > XPCAudioDSPResponse::kMaxAudioSeconds * 2)
              malformed();
            // The audio length becomes the single metric of the sealed result, under the same key
            // the plain jobs use.
            return XPCVideoRunner::SealedReply{response.taskID, response.outputDescriptor, response.durationSeconds,
                                               response.engineUsed,
                                               std::map<std::string, double>{{"audio_seconds", response.audioSeconds}}};
          }};
}

}  // namespace

// ---- normalize and denoise --------------------------------------------------------

XPCAudioDSPRunner::XPCAudioDSPRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                     std::string workloadID, std::shared_ptr<const TrustedDownload> download)
    : XPCVideoRunner(std::move(executor), std::move(connect), std::move(download), std::move(workloadID)) {}

// Absent options become -16.0 and -1.0, and the finished request is then validated as a whole, so
// defaults and given values pass the same test.
XPCAudioNormalizeRequest XPCAudioDSPRunner::normalizeRequest(const TaskAssignment& task) {
  const json::Json payload = MediaRunnerIO::payload(task);
  XPCAudioNormalizeRequest request{task.id, numberAt(payload, "target_lufs", -16.0), numberAt(payload, "true_peak_db", -1.0)};
  try {
    request.validate();
  } catch (const std::exception&) {
    // Replaces the validation error, so the job fails with a text that names the two options
    // instead of the contract's own exception.
    throw RunnerError::executionFailed("input_rejected: audio_normalize has invalid target_lufs or true_peak_db");
  }
  return request;
}

// Works like normalizeRequest(), with 1.0 as the strength when none is given.
XPCAudioDenoiseRequest XPCAudioDSPRunner::denoiseRequest(const TaskAssignment& task) {
  const json::Json payload = MediaRunnerIO::payload(task);
  XPCAudioDenoiseRequest request{task.id, numberAt(payload, "strength", 1.0)};
  try {
    request.validate();
  } catch (const std::exception&) {
    throw RunnerError::executionFailed("input_rejected: accelerate_denoise has invalid strength");
  }
  return request;
}

// Both workloads share one sealed job kind and differ in the engine name: the id audio_normalize
// gives "audio_normalize:sealed_xpc_file_v1".
XPCVideoRunner::SealedRoad XPCAudioDSPRunner::sealedRoad() const {
  return audioRoad<SealedXPCAudioDSPContractError, SealedXPCAudioDSPRequest>(
      std::string(job_kinds::kAudioDSP.sealed), workloadID_ + ":sealed_xpc_file_v1", kSealedAudioInputMax,
      kSealedAudioOutputMax, "audio/mp4", "Fetching sealed audio input\u2026",
      "Processing sealed audio in isolated worker\u2026", "Uploading sealed audio result\u2026", 0.88,
      [] { throw RunnerError::executionFailed("Malformed sealed audio DSP assignment"); });
}

asio::awaitable<RunnerResult> XPCAudioDSPRunner::executePlain(TaskAssignment task, Progress progress) {
  using Error = XPCAudioDSPContractError;
  // Read once, then used to choose the request, the job kind, the progress texts and the result
  // fields, so these choices stay in step.
  const bool normalizing = normalize();
  // Every option is checked before anything is fetched.
  const std::string requestJSON = normalizing ? normalizeRequest(task).encode() : denoiseRequest(task).encode();

  // progress must hold a callable here, because calling an empty std::function throws.
  progress(0.05, std::string("Fetching bounded audio input\u2026"));
  asio::awaitable<fs::path> resolving =
      MediaRunnerIO::localFile(task, TrustedDownloadPurpose::audio, "audio_b64", "audio", downloader(), job_.token);
  const fs::path input = co_await std::move(resolving);

  progress(0.18, std::string(normalizing ? "Normalizing audio in isolated worker\u2026"
                                         : "Denoising audio in isolated worker\u2026"));
  // Shared by the call, the reply check and the delivery, so a bad reply is reported as the same
  // error at each stage.
  const auto malformed = [] { contracts::raise(Error::malformedResponse); };
  asio::awaitable<std::pair<std::string, posix::UniqueFd>> calling =
      call(std::string(normalizing ? job_kinds::kAudioDSP.plain : job_kinds::kAudioDSP.plainAlso), requestJSON, input,
           true, malformed);
  // output owns the descriptor of the worker's file. It is moved into deliverOutput() below and
  // must not be used after that.
  auto [reply, output] = co_await std::move(calling);
  const auto response = decoded<XPCAudioDSPResponse>(reply, Error::malformedResponse);
  response.validate();
  // A well-formed reply can still belong to another job. Both operations use the same response
  // type, so comparing the operation is what stops a denoise reply from answering a normalize
  // task.
  if (response.taskID != task.id || response.operation != workloadID_) malformed();

  // Delivery begins only after the reply has passed its checks. The random UUID keeps the names of
  // two outputs apart.
  asio::awaitable<MediaRunnerIO::Delivery> delivering = deliverOutput(
      task, std::move(output),
      {"xpc-audio-output-" + Uuid::random().uppercase() + ".m4a", "audio/mp4", response.outputBytes,
       kAudioOutputMaxBytes, malformed, 0.88,
       normalizing ? "Delivering normalized audio\u2026" : "Delivering denoised audio\u2026"},
      progress);
  const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);
  json::Json document = {{"object", normalizing ? "audio.normalize.result" : "denoise.result"},
                         {"engine", "accelerate:xpc_v1"}};
  if (normalizing) {
    // These fields are dereferenced without a test, so they must be set by now: five for
    // normalising here, two for denoising below. The operation check above makes the branch match
    // the reply.
    document["input_lufs"] = *response.inputLufs;
    document["output_lufs"] = *response.outputLufs;
    document["gain_applied_db"] = *response.gainAppliedDb;
    document["target_lufs"] = *response.targetLufs;
    document["peak_limited"] = *response.peakLimited;
  } else {
    document["noise_floor_db"] = *response.noiseFloorDb;
    document["strength"] = *response.strength;
  }
  document["format"] = "audio/mp4";
  // This is the length of the audio. response.durationSeconds is a separate value, passed to
  // deliveredResult() below.
  document["duration_seconds"] = response.audioSeconds;
  document["usage"] = {{"audio_seconds", response.audioSeconds}};
  MediaRunnerIO::merge(delivery, document, "audio_b64", "output_uri");
  progress(1.0, std::nullopt);

  co_return MediaRunnerIO::deliveredResult(delivery, task.id, response.durationSeconds, workloadID_, document,
                                           {{"audio_seconds", response.audioSeconds}});
}

// ---- speech transcription ---------------------------------------------------------

XPCSpeechTranscribeRunner::XPCSpeechTranscribeRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                                     std::function<bool()> authorized,
                                                     std::shared_ptr<const TrustedDownload> download)
    : KindRunner(std::move(executor), std::move(connect), std::move(download), kWorkloadID),
      authorized_(std::move(authorized)) {}

// A missing, non-string or blank locale becomes "en-US", and "  de-DE " becomes "de-DE". The form
// of the tag is not examined here; executePlain() validates it with the request.
std::string XPCSpeechTranscribeRunner::locale(const json::Json& payload) {
  const auto it = payload.find("locale");
  if (it == payload.end() || !it->is_string()) return "en-US";
  std::string text = it->get<std::string>();
  // The parameter is unsigned char because std::isspace is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
  // base() of the reverse iterator points just past the last character that is not a space, so
  // exactly the trailing spaces go. A text of spaces alone is already empty at this point.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), space).base(), text.end());
  return text.empty() ? "en-US" : text;
}

std::string XPCSpeechTranscribeRunner::fileExtension(const fs::path& input) {
  // extension() includes the dot: "talk.MP3" gives ".MP3", which becomes "MP3" and then "mp3".
  std::string extension = input.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  // A missing or unsupported extension is not an error; the request then says "m4a".
  return isSupportedAudioExtension(extension) ? extension : "m4a";
}

asio::awaitable<void> XPCSpeechTranscribeRunner::doPrepare(TaskAssignment task) {
  // A task of another type, or one cancelled before it was prepared, is refused before the
  // authorisation is asked for.
  if (task.type != workloadID_ || job_.isCancelled(task.id)) throw RunnerError::notPrepared();
  // A runner built without a callback counts as not authorised, and the first test keeps the empty
  // function from being called. The answer is read at each prepare, so a retry asks again.
  if (!authorized_ || !authorized_()) throw RunnerError::executionFailed(kNotAuthorized);
  // The qualified name runs the base class's version instead of calling this override again.
  co_await XPCVideoRunner::doPrepare(std::move(task));
}

// The engine name is a constant here because the runner has one workload. A malformed assignment
// raises the speech contract's error, where the audio DSP road throws a RunnerError.
XPCVideoRunner::SealedRoad XPCSpeechTranscribeRunner::sealedRoad() const {
  return audioRoad<SealedXPCSpeechTranscribeError, SealedXPCSpeechTranscribeRequest>(
      std::string(job_kinds::kSpeechTranscribe.sealed), kSealedEngineUsed, kSealedSpeechInputMax,
      kSealedSpeechOutputMax, "application/json", "Fetching sealed speech input\u2026",
      "Starting sealed on-device speech worker\u2026", "Uploading sealed transcript\u2026", 0.88,
      [] { contracts::raise(SealedXPCSpeechTranscribeError::malformedRequest); });
}

asio::awaitable<RunnerResult> XPCSpeechTranscribeRunner::executePlain(TaskAssignment task, Progress progress) {
  using Error = XPCSpeechTranscribeContractError;
  const std::string localeID = locale(MediaRunnerIO::payload(task));

  progress(0.05, std::string("Resolving bounded audio input\u2026"));
  asio::awaitable<fs::path> resolving =
      MediaRunnerIO::localFile(task, TrustedDownloadPurpose::audio, "audio_b64", "m4a", downloader(), job_.token);
  const fs::path input = co_await std::move(resolving);

  // The request can be built only after the input is resolved, because the extension comes from
  // the local file's name. An invalid locale is therefore reported after the fetch, unlike the
  // audio DSP options, which are checked before it.
  const XPCSpeechTranscribeRequest request{task.id, localeID, fileExtension(input)};
  try {
    request.validate();
  } catch (const std::exception&) {
    throw RunnerError::executionFailed(
        "input_rejected: speech_transcribe requires a valid locale and AAC, AIFF, CAF, FLAC, M4A, MP3, MP4, or WAV audio");
  }

  progress(0.2, std::string("Starting isolated on-device speech worker\u2026"));
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(job_kinds::kSpeechTranscribe.plain), request.encode(), input);
  const xpc::Message reply = co_await std::move(sent);
  const auto response = decoded<XPCSpeechTranscribeResponse>(replyText(reply), Error::malformedResponse, kSpeechReplyMaxBytes);
  response.validate();
  // A valid transcript for another task must not be returned as this one's result.
  if (response.taskID != task.id) contracts::raise(Error::malformedResponse);
  // A cancel may have arrived while the worker was running, so this check comes before the job is
  // reported as complete.
  checkNotCancelled();
  progress(1.0, std::nullopt);

  co_return inlineResult(task, response.durationSeconds, kEngineUsed, response.inlineResultJSON,
                         {{"audio_seconds", response.audioSeconds}});
}

}  // namespace tolvane
