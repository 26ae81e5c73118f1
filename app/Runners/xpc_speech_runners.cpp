/*
 * Runs speech synthesis tasks in isolated XPC services and delivers what they produce. Each runner
 * turns the held task into a validated request, sends it with executeIsolated, checks the reply
 * against the task, and then uploads the output or returns it inline. The two Kokoro runners first
 * match the signed manifest's snapshot to a compiled pin and stage the model; the manifest text
 * that staging returns goes into the request. The neural_tts and avspeech_tts runners also have a
 * sealed path, where the input and output handled here are ciphertext, while kokoro_tts refuses
 * sealed tasks. The kokoro_tts runner keeps its own cancelled_ flag, checked around its long
 * waits.
 */
#include "app/Runners/xpc_speech_runners.h"

#include <algorithm>
#include <cmath>

#include "app/Execution/sealed_speech_synthesis_contract.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/sealed_result.h"
#include "app/Security/verified_model_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The JSON text of a reply travels in its first blob. A reply without blobs gives an empty string,
// which the callers refuse in the same way as an empty blob.
std::string replyData(const xpc::Message& reply) {
  if (reply.blobs.empty()) return {};
  return std::string(reply.blobs[0].begin(), reply.blobs[0].end());
}

// The isfinite test is there for infinity, which would pass value >= 0; NaN fails either way.
bool finiteNonNegative(double value) { return std::isfinite(value) && value >= 0; }

// The first manifest's snapshot of the pinned model, checked against the
// pin (the tree digest only where the pin names one).
asio::awaitable<ModelSnapshotDescriptor> pinnedSnapshot(exec::TaskContext context, SignedManifest& manifest,
                                                        const KokoroSnapshotPin& pin, std::string mismatch) {
  // The manifest and the pin are held by reference across this wait, so both must outlive the
  // coroutine. The callers await it at once, with env_.manifest and a compiled pin.
  asio::awaitable<SignedManifest::Document> first = manifest.verifiedDocument(
      context, ModelAuthorizationSteps::kManifestMaxAge, ModelAuthorizationSteps::kManifestTimeout, true);
  const SignedManifest::Document document = co_await std::move(first);
  if (!document) throw RunnerError::modelLoadFailed(manifest.unavailableMessage());
  ModelSnapshotDescriptor descriptor =
      VerifiedModelStore::snapshotDescriptor(document->payload, pin.modelID, pin.workloadID);
  // A verified manifest is not enough: it may name a different framework, repo or revision from
  // the one compiled in, and that stops the task before any model file is staged.
  if (descriptor.framework != pin.framework || descriptor.repo != pin.repo || descriptor.revision != pin.revision ||
      (!pin.treeSHA256.empty() && descriptor.treeSHA256 != pin.treeSHA256))
    throw RunnerError::modelLoadFailed(mismatch);
  co_return descriptor;
}

// A sealed reply: the ciphertext's handle and the response, bounded and
// decoded; anything missing or undecodable calls `malformed` (which throws).
template <class Response>
std::pair<posix::UniqueFd, Response> sealedReply(xpc::Message& reply, const std::function<void()>& malformed) {
  // The callback has to throw. If it returned, the next line would index an empty list of handles.
  if (reply.fds.empty() || !reply.fds[0]) malformed();
  // Ownership moves out of the reply, so the handle lives as long as the returned pair and closes
  // by itself if a check below throws.
  posix::UniqueFd output = std::move(reply.fds[0]);
  const std::string data = replyData(reply);
  // The size is checked before decoding, so an oversized reply is never parsed. Both sealed speech
  // paths share this one bound.
  if (data.empty() || data.size() > XPCNeuralTTSResponse::kMaxReplyBytes) malformed();
  return {std::move(output), decodedText<Response>(data, malformed)};
}

// A plain speech reply: the response `checked` against the request it
// answers, and the handle of its WAV file; a reply without both raises
// `malformed`.
template <class Response, class Request, class Case>
asio::awaitable<std::pair<Response, posix::UniqueFd>> speechReply(asio::awaitable<xpc::Message> sent, Request request,
                                                                  Response (*checked)(const std::string&,
                                                                                      const Request&),
                                                                  Case malformed) {
  // The request is a by-value parameter, so the coroutine frame keeps its own copy during the wait
  // and `checked` can compare the reply with it afterwards.
  xpc::Message reply = co_await std::move(sent);
  auto [data, output] = XPCRunnerFrame::fileReplyParts(reply, [malformed] { contracts::raise(malformed); });
  // If `checked` throws, the output handle closes during unwinding and the caller never sees a
  // file whose description didn't match.
  Response response = checked(data, request);
  co_return std::pair<Response, posix::UniqueFd>{std::move(response), std::move(output)};
}

// The result of a sealed speech job whose ciphertext went to `uri`.
template <class Response>
RunnerResult sealedSpeechResult(const std::string& taskID, std::string uri, const Response& response,
                                std::string contentType) {
  // The content type passed here describes the result. It can differ from the upload's own type,
  // which is application/octet-stream because ciphertext is what gets sent.
  return sealedResult(response, taskID, std::move(uri), std::move(contentType),
                      std::map<std::string, double>{{"characters", static_cast<double>(response.characterCount)}});
}

}  // namespace

// ---- kokoro_tts

asio::awaitable<void> XPCMLXSpeechRunner::doPrepare(TaskAssignment task) {
  // The task must name the pinned model, carry no sealed part and have a non-empty result URL. A
  // cancel that came earlier also refuses it, because nothing here clears cancelled_. The order
  // matters: modelId is tested for presence before it is dereferenced, and so is resultPutURL.
  const bool standard = task.type == kWorkloadID && task.requirements.modelId &&
                        *task.requirements.modelId == kokoroMLXPin().modelID && !task.sealedExecution &&
                        task.resultPutURL && !task.resultPutURL->empty() && !cancelled_;
  if (!standard) throw RunnerError::executionFailed(kPrepareRefusal);
  job_.accept(std::move(task));
  co_return;
}

// A fresh runner serves one task: a cancel before any task, or of the held
// one, stops it for good; another task's id changes nothing.
asio::awaitable<void> XPCMLXSpeechRunner::doCancel(std::string taskId) {
  if (job_.task && job_.task->id != taskId) co_return;
  // This flag is what doPrepare, doExecute and checkRunning read. The frame's job_ is told as
  // well, under the held task's id or, when none is held, the id given.
  cancelled_ = true;
  job_.cancel(job_.task ? job_.task->id : taskId);
  co_return;
}

// Looks at both sources of a stop: the runner's own flag and the execution context. It is called
// after long waits, since a cancel can arrive while the coroutine is suspended.
void XPCMLXSpeechRunner::checkRunning() const {
  if (cancelled_) throw exec::CancellationError();
  executionContext().checkCancellation();
}

// Ties the reply to the request it answers: the task id and voice must be echoed, and the
// character count must equal the text's Unicode scalars. An "e" followed by a combining accent
// counts as 2 here, so both sides must count in the same way.
XPCMLXSpeechResponse XPCMLXSpeechRunner::checkedReply(const std::string& data, const XPCMLXSpeechRequest& request) {
  constexpr auto malformed = XPCMLXSpeechContractError::malformedResponse;
  auto response = decodeValidatedReply<XPCMLXSpeechResponse>(data, XPCMLXSpeechResponse::kMaxReplyBytes, malformed);
  if (response.taskID != request.taskID || response.voiceID != request.voiceID ||
      response.characters != static_cast<std::int64_t>(unicode::scalarCount(request.text)))
    contracts::raise(malformed);
  return response;
}

asio::awaitable<MLXSpeechInput> XPCMLXSpeechRunner::readInput(TaskAssignment task) {
  // Inline input wins: when both are present, the URI is not fetched.
  if (task.inlineInputJSON) co_return MLXSpeechInput::decode(*task.inlineInputJSON);
  if (!task.inputURI) throw RunnerError::executionFailed("input_rejected: speech input is missing");
  asio::awaitable<fs::path> fetching =
      downloader().fetch(*task.inputURI, TrustedDownload::Purpose::json, task.id, jobToken());
  const DownloadedInput downloaded(co_await std::move(fetching));
  // The limit applies to the downloaded file before decoding; a file over it is reported as a
  // malformed request, not as a download error.
  const std::string bytes = downloaded.read(kInputDownloadMaxBytes, [] {
    contracts::raise(XPCMLXSpeechContractError::malformedRequest);
  });
  co_return MLXSpeechInput::decode(bytes);
}

asio::awaitable<RunnerResult> XPCMLXSpeechRunner::doExecute(Progress progress) {
  if (!job_.task || cancelled_) throw RunnerError::notPrepared();
  // A copy of its own, so the run keeps working on the same task if job_ changes during one of the
  // waits below.
  const TaskAssignment task = heldTask();
  // The input is read and decoded before any model work, so bad input fails without the cost of
  // staging.
  asio::awaitable<MLXSpeechInput> reading = readInput(task);
  const MLXSpeechInput input = co_await std::move(reading);

  progress(0.05, std::string("Preparing signed speech model\u2026"));
  const KokoroSnapshotPin& pin = kokoroMLXPin();
  asio::awaitable<ModelSnapshotDescriptor> authorizing =
      pinnedSnapshot(jobContext(), *env_.manifest, pin, "speech snapshot differs from the compiled pin");
  const ModelSnapshotDescriptor descriptor = co_await std::move(authorizing);
  // The manifest sent to the worker is the text this step returns, not the document checked above,
  // so the request carries the later authorization.
  asio::awaitable<std::string> staging = ModelAuthorizationSteps::stageAndAuthorizeAgain(
      jobContext(), env_.manifest, descriptor, pin.modelID, pin.workloadID,
      "speech authorization changed before execution");

  XPCMLXSpeechRequest request;
  request.taskID = task.id;
  request.signedManifestJSON = co_await std::move(staging);
  request.text = input.text;
  request.voiceID = input.voiceID;
  request.speed = input.speed;
  request.residentIdleSeconds = task.residentIdleSeconds;
  // Limits are checked here, before the worker starts, so a bad text, voice or speed costs no
  // isolated run.
  request.validate();
  // Staging may have taken long; this is the last stop before the worker is started.
  checkRunning();

  progress(0.2, std::string("Running isolated speech worker\u2026"));
  // The empty UniqueFd means no input file goes along: the text travels inside the encoded
  // request. Only the output comes back as a handle.
  asio::awaitable<std::pair<XPCMLXSpeechResponse, posix::UniqueFd>> replying =
      speechReply(executeIsolated(std::string(kMethod), request.encode(), posix::UniqueFd()), request, &checkedReply,
                  XPCMLXSpeechContractError::malformedResponse);
  const auto [response, output] = co_await std::move(replying);
  // A reply that doesn't say whether the model was already resident counts as a miss.
  MLXChatRunnerSupport::recordResidency(jobContext(), response.residentHit.value_or(false), task.residentIdleSeconds);

  const fs::path scratch = TaskScratch::dir(task.id, TaskScratch::rootDir());
  // The random name keeps runs that share a scratch folder apart. The guard exists before the copy
  // is made, so the file is removed on success and also when a later step throws.
  files::RemoveOnExit copy{scratch / ("speech-" + Uuid::random().uppercase() + ".wav")};
  // A WAV with nothing after its header holds no sound, so the declared size must exceed the
  // header by at least one byte.
  if (response.outputBytes < XPCMLXSpeechResponse::kWavHeaderBytes + 1)
    contracts::raise(XPCMLXSpeechContractError::malformedResponse);
  // The upload needs a path and the worker gives only a handle, so the audio is copied to scratch
  // first. A file whose size differs from outputBytes is malformed and leaves no copy.
  XPCRunnerFrame::copyOutput(output.get(), copy.path(), response.outputBytes,
                             [] { contracts::raise(XPCMLXSpeechContractError::malformedResponse); });
  // Checked again before delivery, so a task cancelled while the worker ran uploads nothing.
  checkRunning();
  // Guards the dereference in the upload below; doPrepare accepts only tasks that have this URL.
  if (!task.resultPutURL) throw exec::CancellationError();

  progress(0.9, std::string("Delivering speech\u2026"));
  asio::awaitable<std::string> upload =
      ArtifactUpload::put(copy.path().string(), "audio/wav", *task.resultPutURL, scratch);
  const std::string uri = co_await std::move(upload);
  // A cancel that arrives during the upload still ends the run without a result, although the
  // audio has been sent by then.
  if (cancelled_) throw exec::CancellationError();
  progress(1.0, std::nullopt);

  co_return RunnerSteps::uploadedResult(
      task.id, uri, response.durationSeconds, kEngineUsed,
      std::map<std::string, double>{{"characters", static_cast<double>(response.characters)}});
}

// ---- neural_tts

XPCNeuralTTSResponse XPCNeuralTTSRunner::checkedReply(const std::string& data, const XPCNeuralTTSRequest& request) {
  // Decoding applies the size bound and the response's own validation first; the task id and voice
  // then tie the reply to this request.
  constexpr auto malformed = XPCNeuralTTSContractError::malformedResponse;
  auto response = decodeValidatedReply<XPCNeuralTTSResponse>(data, XPCNeuralTTSResponse::kMaxReplyBytes, malformed);
  if (response.taskID != request.taskID || response.voiceID != request.voiceID) contracts::raise(malformed);
  return response;
}

asio::awaitable<RunnerResult> XPCNeuralTTSRunner::doExecute(Progress progress) {
  const TaskAssignment task = heldTask();
  const KokoroSnapshotPin& pin = kokoroANEPin();
  progress(0.04, std::string("Fetching signed Kokoro authorization\u2026"));
  // Both the plain and the sealed path need the authorized model, so it is checked and staged
  // before the two part.
  asio::awaitable<ModelSnapshotDescriptor> authorizing = pinnedSnapshot(
      jobContext(), *env_.manifest, pin, "signed Kokoro inventory does not match the compiled framework pin");
  const ModelSnapshotDescriptor descriptor = co_await std::move(authorizing);
  progress(0.1, std::string("Preparing verified public Kokoro files\u2026"));
  asio::awaitable<std::string> staging = ModelAuthorizationSteps::stageAndAuthorizeAgain(
      jobContext(), env_.manifest, descriptor, pin.modelID, pin.workloadID,
      "fresh signed Kokoro authorization is unavailable or changed");
  std::string modelManifest = co_await std::move(staging);
  // Only the plain path is given the descriptor, because it looks the voice up in the file list.
  // The sealed path handles its request as ciphertext and has no voice to look up.
  if (task.sealedExecution) co_return co_await executeSealed(task, std::move(modelManifest), std::move(progress));
  co_return co_await executePlain(task, descriptor, std::move(modelManifest), std::move(progress));
}

asio::awaitable<RunnerResult> XPCNeuralTTSRunner::executePlain(TaskAssignment task, ModelSnapshotDescriptor descriptor,
                                                               std::string modelManifest, Progress progress) {
  const NeuralTTSRunner::Inputs inputs = NeuralTTSRunner::parseInputs(task);
  const std::string voiceID = inputs.voiceID.value_or(std::string(XPCNeuralTTSRequest::kDefaultVoiceID));
  // Voice files sit under a fixed folder in the snapshot: voice "abc" must be listed as exactly
  // "ANE/abc.bin". A different case or an unknown name matches nothing and is refused before the
  // worker starts.
  const std::string voiceFile = "ANE/" + voiceID + ".bin";
  const bool listed = std::any_of(descriptor.files.begin(), descriptor.files.end(),
                                  [&](const ModelSnapshotDescriptor::File& file) { return file.path == voiceFile; });
  if (!listed) throw RunnerError::executionFailed("input_rejected: Unknown or unverified Kokoro voice: " + voiceID);

  XPCNeuralTTSRequest request;
  request.taskID = task.id;
  request.signedManifestJSON = std::move(modelManifest);
  request.text = inputs.text;
  request.voiceID = voiceID;
  request.speed = static_cast<double>(inputs.speed);
  request.validate();

  progress(0.18, std::string("Starting isolated no-network Kokoro worker\u2026"));
  asio::awaitable<std::pair<XPCNeuralTTSResponse, posix::UniqueFd>> replying =
      speechReply(executeIsolated(std::string(kMethod), request.encode(), posix::UniqueFd()), request, &checkedReply,
                  XPCNeuralTTSContractError::malformedResponse);
  const auto [response, output] = co_await std::move(replying);

  const fs::path scratch = TaskScratch::dir(task.id, TaskScratch::rootDir());
  // Declared before the copy, so the scratch file goes away on each way out, including a failed
  // upload.
  files::RemoveOnExit copy{scratch / ("xpc-kokoro-" + Uuid::random().uppercase() + ".wav")};
  XPCRunnerFrame::copyOutput(output.get(), copy.path(), response.outputBytes,
                             [] { contracts::raise(XPCNeuralTTSContractError::malformedResponse); });

  progress(0.92, std::string("Uploading synthesized audio\u2026"));
  asio::awaitable<MediaRunnerIO::Delivery> delivering =
      MediaRunnerIO::deliverFile(copy.path(), "audio/wav", task, scratch);
  const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);

  // The sample rate and channel count are fixed here, not taken from the reply.
  // output_duration_seconds comes from outputSeconds, while the separate durationSeconds goes to
  // deliveredResult below.
  json::Json document = {{"object", "tts.result"},
                         {"engine", "kokoro-82m-ane:xpc_no_network"},
                         {"voice_id", voiceID},
                         {"format", "audio/wav"},
                         {"sample_rate", 24000},
                         {"channels", 1},
                         {"output_bytes", response.outputBytes},
                         {"output_duration_seconds", response.outputSeconds},
                         {"usage", {{"characters", response.characters}}}};
  // Adds the delivered audio to the document, under audio_b64 or output_uri. It must run before
  // deliveredResult, which is given the finished document.
  MediaRunnerIO::merge(delivery, document, "audio_b64", "output_uri");
  progress(1.0, std::nullopt);

  co_return MediaRunnerIO::deliveredResult(delivery, task.id, response.durationSeconds, "neural_tts:xpc_no_network",
                                           document, {{"characters", static_cast<double>(response.characters)}});
}

asio::awaitable<RunnerResult> XPCNeuralTTSRunner::executeSealed(TaskAssignment task, std::string modelManifest,
                                                                Progress progress) {
  // Both callbacks throw, which is why the checks that call them need no return afterwards.
  const auto malformedRequest = [] { contracts::raise(SealedXPCNeuralTTSError::malformedRequest); };
  const auto malformedResponse = [] { contracts::raise(SealedXPCNeuralTTSError::malformedResponse); };
  // The order protects the last test: sealedShapeValid is false when sealedExecution is absent, so
  // the manifest size is read only when it exists. A manifest of 65'536 bytes passes and one of
  // 65'537 is refused.
  if (task.type != kWorkloadID || !sealedShapeValid(task) || task.sealedExecution->signedManifestJSON.size() > 65'536)
    malformedRequest();
  const SealedExecutionAssignment sealed = *task.sealedExecution;

  progress(0.14, std::string("Fetching sealed neural speech request\u2026"));
  asio::awaitable<fs::path> fetching =
      downloader().fetch(sealed.inputURI, TrustedDownload::Purpose::sealedCiphertext, task.id, jobToken());
  const DownloadedInput downloaded(co_await std::move(fetching));
  std::string ciphertext = downloaded.read(static_cast<std::uintmax_t>(kSealedInputMaxBytes), malformedRequest);
  // An empty file is within the size limit, so it needs its own check before being sent as
  // ciphertext.
  if (ciphertext.empty()) malformedRequest();

  progress(0.2, std::string("Starting sealed no-network Kokoro worker\u2026"));
  // Two manifests go along: the one from the sealed assignment, and the model manifest that
  // staging returned.
  SealedXPCNeuralTTSRequest request;
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.signedModelManifestJSON = std::move(modelManifest);
  request.inputCiphertext = std::move(ciphertext);
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(kSealedMethod), contracts::encodeJson(request.toJson()), posix::UniqueFd());
  // Not const, because sealedReply moves the output handle out of it.
  xpc::Message reply = co_await std::move(sent);
  const auto [output, response] = sealedReply<SealedXPCNeuralTTSResponse>(reply, malformedResponse);
  // The reply must name this task, the pinned model and the expected engine. A durationSeconds of
  // 0 is accepted, but outputSeconds must be above 0 and the character count must lie between 1
  // and the maximum.
  if (response.taskID != task.id || response.modelID != kokoroANEPin().modelID ||
      response.engineUsed != kSealedEngineUsed || !finiteNonNegative(response.durationSeconds) ||
      !std::isfinite(response.outputSeconds) || response.outputSeconds <= 0 || response.characterCount < 1 ||
      response.characterCount > XPCNeuralTTSResponse::kMaxCharacters)
    malformedResponse();
  response.outputDescriptor.validate();

  const fs::path scratch = TaskScratch::dir(task.id, TaskScratch::rootDir());
  files::RemoveOnExit copy{scratch / ("sealed-xpc-kokoro-" + Uuid::random().uppercase() + ".bin")};
  // The declared size is bounded before the copy, so it can't make the copy use more disk than the
  // cap. The copy then requires the file to have exactly that size.
  if (response.outputDescriptor.ciphertextBytes < 1 || response.outputDescriptor.ciphertextBytes > kSealedOutputMaxBytes)
    malformedResponse();
  XPCRunnerFrame::copyOutput(output.get(), copy.path(), response.outputDescriptor.ciphertextBytes, malformedResponse);

  progress(0.92, std::string("Uploading sealed neural speech result\u2026"));
  asio::awaitable<std::string> upload =
      ArtifactUpload::put(copy.path().string(), "application/octet-stream", sealed.outputPutURL, scratch);
  std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);
  co_return sealedSpeechResult(task.id, std::move(uri), response, "audio/wav");
}

// ---- avspeech_tts

template <>
XPCSpeechSynthesisRequest XPCSpeechSynthesisRunner::request(const TaskAssignment& task) {
  // This runner takes its input only inline; a task with just an input URI is refused here.
  if (!task.inlineInputJSON) throw RunnerError::executionFailed("input_rejected: avspeech_tts requires inline_input_json");
  json::Json parsed = json::parse(*task.inlineInputJSON);
  // A bare JSON string is shorthand for the text: "Hi" becomes {"text": "Hi"} and then follows the
  // same path as an object.
  if (parsed.is_string()) parsed = json::Json{{"text", parsed}};
  if (!parsed.is_object())
    throw RunnerError::executionFailed("input_rejected: avspeech_tts: input must be text or a JSON object");
  // An object under "payload" replaces the whole input, and fields beside it are dropped:
  // {"payload": {"text": "Hi"}, "rate": 0.3} is spoken at the default rate of 0.5. A payload that
  // is not an object is left alone.
  if (const auto payload = parsed.find("payload"); payload != parsed.end() && payload->is_object()) {
    // Copied out first, because `payload` points into `parsed`, whose old contents go away with
    // the assignment.
    json::Json inner = *payload;
    parsed = std::move(inner);
  }
  std::string text;
  // "text" wins over "input" whenever it is a string, even an empty one: {"text": "", "input":
  // "Hi"} is refused below. A "text" of another type falls through to "input".
  if (const auto it = parsed.find("text"); it != parsed.end() && it->is_string()) {
    text = it->get<std::string>();
  } else if (const auto input = parsed.find("input"); input != parsed.end() && input->is_string()) {
    text = input->get<std::string>();
  }
  if (text.empty()) throw RunnerError::executionFailed("input_rejected: avspeech_tts: text is required");
  XPCSpeechSynthesisRequest request;
  request.taskID = task.id;
  request.text = std::move(text);
  // A voice_id that isn't a string is ignored, and the request keeps its default voice.
  if (const auto voice = parsed.find("voice_id"); voice != parsed.end() && voice->is_string())
    request.voiceID = voice->get<std::string>();
  double rate = 0.5;
  if (const auto it = parsed.find("rate"); it != parsed.end()) {
    // The JSON library doesn't count booleans as numbers, so they get their own branch. After the
    // clamp below, true gives 0.6 and false gives 0.1.
    if (it->is_boolean()) rate = it->get<bool>() ? 1 : 0;
    else if (it->is_number()) rate = it->get<double>();
  }
  // Rates outside the range are pulled in, not refused: 0.9 becomes 0.6 and 0 becomes 0.1. A value
  // that isn't finite falls back to 0.5.
  request.rate = std::isfinite(rate) ? std::clamp(rate, 0.1, 0.6) : 0.5;
  // Contract errors are rethrown as an execution failure with the "input_rejected: " prefix, so
  // callers see the same form as for the refusals above.
  try {
    request.validate();
  } catch (const contracts::KindContractError<XPCSpeechSynthesisContractError>& error) {
    throw RunnerError::executionFailed("input_rejected: " + std::string(errorDescription(error.kind())));
  }
  return request;
}

template <>
asio::awaitable<RunnerResult> XPCSpeechSynthesisRunner::executePlain(TaskAssignment task, Progress progress) {
  // Built before the worker starts, so rejected input never reaches the service. It is kept for
  // the character check on the reply.
  const XPCSpeechSynthesisRequest plain = request(task);

  progress(0.1, std::string("Starting isolated speech synthesizer\u2026"));
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(job_kinds::kSpeechSynthesis.plain), plain.encode(), posix::UniqueFd());
  const xpc::Message reply = co_await std::move(sent);
  const auto malformed = [] { contracts::raise(XPCSpeechSynthesisContractError::malformedResponse); };
  const std::string data = replyData(reply);
  // The bound is on the whole encoded reply, twice kMaxResultBytes, and is applied before
  // decoding.
  if (data.empty() || data.size() > XPCSpeechSynthesisResponse::kMaxResultBytes * 2) malformed();
  const auto response = RunnerSteps::decodedText<XPCSpeechSynthesisResponse>(data, malformed);
  response.validate();
  // Characters are counted as graphemes here, unlike the scalars of kokoro_tts: an "e" with a
  // combining accent counts as 1. Changing the unit on one side only would make replies for such
  // text look malformed.
  if (response.taskID != task.id ||
      response.characterCount != static_cast<std::int64_t>(unicode::graphemeCount(plain.text)))
    malformed();
  progress(1.0, std::nullopt);

  // The service's JSON goes back inside the task's result, so this path uploads nothing and needs
  // no scratch file.
  co_return inlineResult(task, response.durationSeconds, kWorkloadID, response.inlineResultJSON,
                         {{"characters", static_cast<double>(response.characterCount)}});
}

template <>
asio::awaitable<RunnerResult> XPCSpeechSynthesisRunner::executeSealed(TaskAssignment task, Progress progress) {
  // Must come first: the next line dereferences sealedExecution without a test of its own.
  requireSealedTask(task, kWorkloadID, kSealedManifestMaxBytes, "speech-synthesis");
  const SealedExecutionAssignment sealed = *task.sealedExecution;

  progress(0.05, std::string("Fetching sealed speech request\u2026"));
  asio::awaitable<fs::path> fetching =
      downloader().fetch(sealed.inputURI, TrustedDownload::Purpose::sealedCiphertext, task.id, jobToken());
  const DownloadedInput downloaded(co_await std::move(fetching));
  const auto tooLarge = [] { throw RunnerError::executionFailed("Sealed speech-synthesis input exceeds its cap"); };
  // The cap applies to the ciphertext as downloaded, before it is put into the request.
  std::string ciphertext = downloaded.read(kSealedInputMaxBytes, tooLarge);
  if (ciphertext.empty()) tooLarge();

  progress(0.2, std::string("Starting sealed speech worker\u2026"));
  SealedXPCSpeechSynthesisRequest request;
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.inputCiphertext = std::move(ciphertext);
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(job_kinds::kSpeechSynthesis.sealed), contracts::encodeJson(request.toJson()),
                      posix::UniqueFd());
  xpc::Message reply = co_await std::move(sent);
  const auto malformed = [] { contracts::raise(SealedXPCSpeechSynthesisContractError::malformedResponse); };
  const auto [output, response] = sealedReply<SealedXPCSpeechSynthesisResponse>(reply, malformed);
  // A duration of 0 passes, but a negative or infinite one does not, and at least one character
  // must have been spoken.
  if (response.taskID != task.id || response.characterCount < 1 ||
      response.characterCount > XPCSpeechSynthesisResponse::kMaxCharacters ||
      !finiteNonNegative(response.durationSeconds) || response.engineUsed != kSealedEngineUsed)
    malformed();
  // Validated before its ciphertextBytes is used as the expected size of the output file below.
  response.outputDescriptor.validate();
  // The service keeps what it encrypts within 20 MiB; the descriptor bounds the file.
  std::string bytes = readSealedOutput(output.get(), response.outputDescriptor.ciphertextBytes, malformed,
                                       SealedSpeechSynthesisInput::kOutputMaximumBytes);

  progress(0.88, std::string("Uploading sealed speech result\u2026"));
  // The ciphertext was read into memory, so it is uploaded from there without a scratch copy,
  // unlike the sealed neural_tts output.
  asio::awaitable<std::string> upload =
      ArtifactUpload::upload(std::move(bytes), "application/octet-stream", sealed.outputPutURL);
  std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);
  // The result is labelled application/json, where the sealed neural_tts path labels its own
  // audio/wav.
  co_return sealedSpeechResult(task.id, std::move(uri), response, "application/json");
}

}  // namespace tolvane
