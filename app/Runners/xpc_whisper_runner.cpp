/*
 * Turns one audio task into a transcript or subtitles through the compute service. doExecute
 * settles the model id and the subtitle format, has the model authorised, and only then branches
 * on whether the task is sealed. The plain road sends the audio with a typed request and checks
 * the reply against it; the sealed road sends ciphertext with two manifests, checks the reply's
 * record and uploads the output bytes. Both jobs run through the same code: values_ supplies their
 * texts and method names, and its subtitle flag picks the plain request type and the error family.
 */
#include "app/Runners/xpc_whisper_runner.h"

#include <algorithm>
#include <cmath>

#include "app/Execution/audio_input_formats.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_whisper_contract.h"
#include "app/Execution/whisper_contract.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_steps.h"
#include "app/Runners/sealed_result.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The reply's bound: escaping may widen each byte of the inline document
// (at most 4 MiB) to six characters.
constexpr std::size_t kReplyMaxBytes = 6 * kAudioResultMaxBytes + 65'536;

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF, which a plain char can hold for bytes from 0x80 up.
std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A missing key and a value that is not text give the same nullopt, so {"format": 3} is treated as
// if no format had been given.
std::optional<std::string> textAt(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// NaN and both infinities fail; zero passes. Used on figures that go into the result and its
// metering.
bool finiteNonNegative(double value) { return std::isfinite(value) && value >= 0; }

// A reply without blobs becomes empty text, which checkedReply then rejects, so the plain road
// needs no blob test of its own.
std::string replyData(const xpc::Message& reply) {
  if (reply.blobs.empty()) return {};
  return std::string(reply.blobs[0].begin(), reply.blobs[0].end());
}

// The plain reply decoded and checked against the request; any fault is the
// contract's malformed response.
template <class Response, class Request>
Response checkedReply(const std::string& data, const Request& request, const std::function<void()>& malformed) {
  // malformed has to throw: the lines after each call take the check as passed. With a 4 MiB
  // document the limit is 6 * 4,194,304 + 65,536 = 25,231,360 bytes.
  if (data.empty() || data.size() > kReplyMaxBytes) malformed();
  auto response = RunnerSteps::decodedText<Response>(data, malformed);
  // The contract's own check raises its own case, which passes on unchanged.
  response.validate();
  // A well-formed reply about another task or model is still refused, so one job's transcript
  // cannot be returned as another's.
  if (response.taskID != request.taskID || response.modelID != request.modelID) malformed();
  return response;
}

}  // namespace

// values_ copies only pointers and string views, so the texts behind them must outlive the runner;
// the two constructors below pass literals and named constants.
XPCWhisperRunnerBase::XPCWhisperRunnerBase(asio::any_io_executor executor, XPCRunnerEnvironment environment,
                                           WhisperRunnerValues values)
    : XPCRunnerFrame(std::move(executor), std::move(environment)), values_(values) {}

std::string XPCWhisperRunnerBase::manifestModelID(const std::optional<std::string>& requestedModelID,
                                                  const std::optional<std::string>& payloadHint) {
  // Both candidates are examined, not just the first one present: a requested
  // "whisper-large-v3-turbo" with the hint "base" still throws, naming "base". Whatever passes,
  // the result is the same constant id.
  for (const std::optional<std::string>& candidate : {requestedModelID, payloadHint}) {
    if (!candidate || candidate->empty() || *candidate == kWhisperModelID) continue;
    throw RunnerError::modelLoadFailed("Whisper model " + *candidate + " has no signed MLX snapshot inventory");
  }
  return std::string(kWhisperModelID);
}

// "a.WAV" yields ".WAV", loses its dot and becomes "wav". A name without an extension, or with an
// unsupported one, is not an error: it is labelled "m4a" whatever the file holds.
std::string XPCWhisperRunnerBase::fileExtension(const fs::path& input) {
  std::string extension = input.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  extension = lowerCased(std::move(extension));
  return isSupportedAudioExtension(extension) ? extension : "m4a";
}

std::string XPCWhisperRunnerBase::subtitleFormat(const json::Json& payload) {
  // The lower-cased form is what enters the request and what the reply's format is compared with
  // later, so "VTT" is asked for and expected back as "vtt".
  const std::string format = lowerCased(textAt(payload, "format").value_or("srt"));
  if (format != "srt" && format != "vtt")
    throw RunnerError::executionFailed("input_rejected: subtitle format must be srt or vtt");
  return format;
}

// Declared noreturn, so raise must throw; that is also why the first branch needs no else.
void XPCWhisperRunnerBase::malformedResponse() const {
  if (values_.subtitle) contracts::raise(XPCWhisperSubtitleContractError::malformedResponse);
  contracts::raise(XPCWhisperContractError::malformedResponse);
}

// The flag tells the two sides apart: true for an assignment refused before anything is fetched,
// false for a reply that fails its checks.
void XPCWhisperRunnerBase::malformedSealed(bool request) const {
  if (values_.subtitle)
    contracts::raise(request ? SealedXPCWhisperSubtitleError::malformedRequest
                             : SealedXPCWhisperSubtitleError::malformedResponse);
  contracts::raise(request ? SealedXPCWhisperError::malformedRequest : SealedXPCWhisperError::malformedResponse);
}

asio::awaitable<RunnerResult> XPCWhisperRunnerBase::doExecute(Progress progress) {
  // Held by value, and the road functions take their own copies as well, because a coroutine's
  // reference parameter could dangle across a suspension.
  const TaskAssignment task = heldTask();
  const bool sealed = task.sealedExecution.has_value();
  // A sealed task's options travel inside its ciphertext.
  const json::Json payload = sealed ? json::Json::object() : MediaRunnerIO::payload(task);
  const std::string modelID = manifestModelID(task.requirements.modelId, textAt(payload, "model"));
  // Checked after the model id, so a task wrong in both reports the model, and before
  // authorisation, so a bad format causes no manifest request. A sealed task leaves it empty and
  // executeSealed does not take it.
  const std::string format = values_.subtitle && !sealed ? subtitleFormat(payload) : std::string();

  // The arguments go by position and several are plain texts, so two swapped ones would still
  // compile. Framework, repository and revision are compiled constants; nothing in the task can
  // change them.
  ModelAuthorization model{modelID,
                           values_.workloadID,
                           std::string(kWhisperFramework),
                           std::string(kWhisperRepo),
                           std::string(kWhisperRevision),
                           values_.authorizingMessage,
                           "Preparing verified public Whisper files\u2026",
                           values_.pinMismatch,
                           values_.changed};
  asio::awaitable<std::string> authorizing = authorizeModel(std::move(model), progress);
  std::string modelManifest = co_await std::move(authorizing);
  // The manifest text obtained above is moved into whichever road runs, where it becomes part of
  // the request to the service.
  if (sealed) co_return co_await executeSealed(task, std::move(modelManifest), std::move(progress));
  co_return co_await executePlain(task, std::move(modelManifest), format, std::move(progress));
}

asio::awaitable<RunnerResult> XPCWhisperRunnerBase::executePlain(TaskAssignment task, std::string modelManifest,
                                                                 std::string format, Progress progress) {
  progress(0.14, std::string("Fetching bounded audio artifact\u2026"));
  asio::awaitable<fs::path> fetching =
      MediaRunnerIO::localFile(task, TrustedDownloadPurpose::audio, "audio_b64", "m4a", downloader(), jobToken());
  // The input lies in the task's scratch; it goes on every way out.
  const fs::path inputPath = co_await std::move(fetching);
  const DownloadedInput input(inputPath);

  // The two jobs' requests share their fields; the subtitle job adds its format.
  const auto filled = [&](auto request) {
    // The request arrives by value and is returned, so each call fills a fresh record. The
    // extension is taken from the fetched file's name, not from the task.
    request.taskID = task.id;
    request.modelID = std::string(kWhisperModelID);
    request.signedManifestJSON = modelManifest;
    request.fileExtension = fileExtension(inputPath);
    request.residentIdleSeconds = task.residentIdleSeconds;
    return request;
  };
  if (values_.subtitle) {
    XPCWhisperSubtitleRequest request = filled(XPCWhisperSubtitleRequest());
    // Set on a named request because the format is needed again once the reply is in; transcribe
    // works on its own copy.
    request.format = format;
    asio::awaitable<XPCWhisperSubtitleResponse> transcribing =
        transcribe<XPCWhisperSubtitleResponse>(request, inputPath, progress);
    const XPCWhisperSubtitleResponse response = co_await std::move(transcribing);
    // checkedReply compares only the ids both jobs share, so the format is compared here: "srt" in
    // answer to "vtt" is malformed.
    if (response.format != request.format) malformedResponse();
    co_return transcribed(task, response, progress);
  }
  asio::awaitable<XPCWhisperResponse> transcribing =
      transcribe<XPCWhisperResponse>(filled(XPCWhisperRequest()), inputPath, progress);
  const XPCWhisperResponse response = co_await std::move(transcribing);
  co_return transcribed(task, response, progress);
}

template <class Response, class Request>
asio::awaitable<Response> XPCWhisperRunnerBase::transcribe(Request request, fs::path input, Progress progress) {
  // Runs before the start is announced or the service called, so a request that breaks its
  // contract goes no further.
  request.validate();
  progress(0.18, std::string(values_.startMessage));
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(values_.plainMethod), request.encode(), input);
  const xpc::Message reply = co_await std::move(sent);
  // The reply is checked against the very request that was sent, which is why the request is kept
  // in this frame across the await.
  co_return checkedReply<Response>(replyData(reply), request, [this] { malformedResponse(); });
}

template <class Response>
RunnerResult XPCWhisperRunnerBase::transcribed(const TaskAssignment& task, const Response& response,
                                               const Progress& progress) {
  // Comes first, so a task cancelled while the worker ran neither records residency nor reports
  // completion.
  checkNotCancelled();
  // A reply that says nothing about a resident model counts as a miss.
  MLXChatRunnerSupport::recordResidency(jobContext(), response.residentHit.value_or(false), task.residentIdleSeconds);
  progress(1.0, std::nullopt);
  return RunnerResult::inlineResult(task.id, response.durationSeconds,
                                    std::string(values_.workloadID) + ":xpc_no_network", response.inlineResultJSON,
                                    std::map<std::string, double>{{"audio_seconds", response.audioSeconds}});
}

asio::awaitable<RunnerResult> XPCWhisperRunnerBase::executeSealed(TaskAssignment task, std::string modelManifest,
                                                                  Progress progress) {
  // Tested before the download and before the optional is dereferenced on the next line. An
  // assignment that also carries plain input is refused here.
  if (!sealedShapeValid(task)) malformedSealed(true);
  const SealedExecutionAssignment sealed = *task.sealedExecution;
  progress(0.14, std::string(values_.sealedFetchMessage));
  asio::awaitable<fs::path> fetching = fetchSealedCiphertext(task);
  // The ciphertext goes, and its handle closes, however the sealed road ends.
  const fs::path ciphertextPath = co_await std::move(fetching);
  const DownloadedInput ciphertext(ciphertextPath);
  posix::UniqueFd input = openForReading(ciphertextPath);

  progress(0.18, std::string(values_.sealedStartMessage));
  SealedXPCWhisperRequest request;  // the subtitle request has the same record
  // Two different manifests travel together: the task's own, taken from the assignment, and the
  // model's, obtained by the authorisation in doExecute.
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.signedModelManifestJSON = std::move(modelManifest);
  asio::awaitable<xpc::Message> sent =
      executeSealedIsolated(std::string(values_.sealedMethod), request.encode(), std::move(input));
  xpc::Message reply = co_await std::move(sent);
  // The blob carries the response record and the first descriptor the encrypted output, so both
  // are required; the order of the tests keeps fds[0] from being read on an empty list.
  if (reply.blobs.empty() || reply.fds.empty() || !reply.fds[0]) malformedSealed(false);
  // Ownership leaves the reply, and the handle closes when this coroutine ends.
  const posix::UniqueFd output = std::move(reply.fds[0]);
  const std::string data = replyData(reply);
  if (data.size() > kReplyMaxBytes) malformedSealed(false);
  const auto response = decodedText<SealedXPCWhisperResponse>(data, [this] { malformedSealed(false); });
  // The engine text must match exactly, for example "whisper_ane:sealed_xpc_file_v1", so a reply
  // from the other workload's method is refused. The two figures are checked before they reach the
  // result.
  if (response.taskID != task.id || response.modelID != kWhisperModelID ||
      response.engineUsed != std::string(values_.workloadID) + ":sealed_xpc_file_v1" ||
      !finiteNonNegative(response.durationSeconds) || !finiteNonNegative(response.audioSeconds))
    malformedSealed(false);
  // Has to precede the read below, which uses the descriptor's ciphertextBytes as the expected
  // size.
  response.outputDescriptor.validate();

  std::string bytes =
      readSealedOutput(output.get(), response.outputDescriptor.ciphertextBytes, [this] { malformedSealed(false); });
  // Last point at which a cancelled task stops before its result is uploaded.
  checkNotCancelled();
  progress(0.92, std::string(values_.sealedUploadMessage));
  asio::awaitable<std::string> upload =
      ArtifactUpload::upload(std::move(bytes), "application/octet-stream", sealed.outputPutURL);
  const std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);
  // "application/json" describes the document inside the ciphertext; the upload itself goes out as
  // plain octets because its bytes are encrypted.
  co_return sealedResult(response, task.id, uri, "application/json",
                         std::map<std::string, double>{{"audio_seconds", response.audioSeconds}});
}

// The texts are positional and must follow the field order of WhisperRunnerValues: three for
// authorisation, then four progress messages. The closing false selects the transcription request
// and its error family.
XPCWhisperRunner::XPCWhisperRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
    : KindRunner(std::move(executor), std::move(environment),
                           WhisperRunnerValues{kWorkloadID,
                                               "Fetching signed Whisper authorization\u2026",
                                               "signed Whisper inventory does not match the compiled framework pin",
                                               "fresh signed Whisper authorization is unavailable or changed",
                                               "Starting isolated no-network Whisper worker\u2026",
                                               "Fetching sealed Whisper audio\u2026",
                                               "Starting sealed no-network Whisper worker\u2026",
                                               "Uploading sealed Whisper transcript\u2026",
                                               job_kinds::kWhisper.plain,
                                               job_kinds::kWhisper.sealed,
                                               false}) {}

// Uses the same compiled model pin as transcription but asks for authorisation under its own
// workload. The closing true makes doExecute parse a format, executePlain send the subtitle
// request and compare the format, and faults raise the subtitle errors.
XPCWhisperSubtitleRunner::XPCWhisperSubtitleRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
    : KindRunner(std::move(executor), std::move(environment),
                           WhisperRunnerValues{kWorkloadID,
                                               "Fetching signed subtitle-model authorization\u2026",
                                               "signed Whisper inventory does not authorize subtitle generation",
                                               "fresh signed Whisper subtitle authorization is unavailable or changed",
                                               "Starting isolated no-network subtitle worker\u2026",
                                               "Fetching sealed subtitle audio\u2026",
                                               "Starting sealed no-network subtitle worker\u2026",
                                               "Uploading sealed subtitles\u2026",
                                               job_kinds::kWhisperSubtitle.plain,
                                               job_kinds::kWhisperSubtitle.sealed,
                                               true}) {}

}  // namespace tolvane
