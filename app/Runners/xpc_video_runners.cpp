/*
 * Runs video transcoding, thumbnail extraction and composition in the compute service and delivers
 * what comes back. A shared base holds one task and sends it down a sealed or a plain road. The
 * sealed road is one common sequence (fetch the ciphertext, call the service, check the reply,
 * copy the output, upload it) steered by a SealedRoad value from each kind. Each plain road reads
 * its own options and builds its own result document. Files handed back by the service are
 * measured against the reply before they are delivered, and the working copies made here are
 * removed on exit.
 */
#include "app/Runners/xpc_video_runners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_media_composition_contract.h"
#include "app/Execution/sealed_video_transcode_contracts.h"
#include "app/Execution/xpc_bounded_file_bundle.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/base64.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// 4 GiB (4 * 1024^3). Serves both as the cap on a plain output file and as the cap on the bundle
// of composition inputs.
constexpr std::int64_t kOutputMaxBytes = 4'294'967'296;

// The reply of a file kind's sealed request.
template <class Case>
XPCVideoRunner::SealedReply fileReply(const std::string& reply, Case malformed) {
  // The file kinds report no metering on the sealed road, hence the empty last field; the
  // thumbnail road fills it with an image count.
  const auto response = XPCVideoRunner::decodedReply<sealed::FileResponse>(reply, malformed);
  return {response.taskID, response.outputDescriptor, response.durationSeconds, response.engineUsed, std::nullopt};
}

// A kind's sealed road whose sealed response is the plain file response: its
// ciphertext's download purpose and caps, the scratch copy's name
// ("sealed-xpc-<copyName>-"), and what its progress texts name as fetched,
// working and uploaded; its sealed error enumeration and request record.
template <class SealedError, class SealedRequest>
struct FileRoadFacts {
  using Error = SealedError;
  using Request = SealedRequest;
  // A reference, so the table entry has to outlive the facts. The constants below bind it to the
  // shared job tables.
  const job_kinds::JobKind& job;
  TrustedDownloadPurpose purpose;
  std::int64_t inputMaximum = 0, outputMaximum = 0;
  std::string_view copyName, fetched, worker, uploaded;
};

// Both roads allow an output ciphertext 131,072 bytes larger than the plain road's
// kOutputMaxBytes.
constexpr FileRoadFacts<SealedXPCVTTranscodeContractError, SealedXPCVTTranscodeRequest> kTranscodeFileRoad{
    .job = job_kinds::kVideoTranscode, .purpose = TrustedDownloadPurpose::sealedVideoCiphertext,
    .inputMaximum = 2'147'614'720, .outputMaximum = 4'295'098'368, .copyName = "vt", .fetched = "video input",
    .worker = "VideoToolbox worker", .uploaded = "video result"};
constexpr FileRoadFacts<SealedXPCAVComposeContractError, SealedXPCAVComposeRequest> kComposeFileRoad{
    .job = job_kinds::kVideoCompose, .purpose = TrustedDownloadPurpose::sealedCompositionCiphertext,
    .inputMaximum = 4'295'098'368, .outputMaximum = 4'295'098'368, .copyName = "av-compose",
    .fetched = "composition input", .worker = "composition worker", .uploaded = "composition result"};

// Such a road: its engine and bundle type follow from the workload id.
template <class Facts>
XPCVideoRunner::SealedRoad fileRoad(const Facts& facts, const std::string& workloadID) {
  using Sealed = typename Facts::Error;
  // An id such as av_compose becomes av-compose and gives the content type
  // application/vnd.tolvane.av-compose-bundle; the engine name keeps the underscore.
  std::string dashed = workloadID;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  // Copied into strings because operator+ does not join a string with a string_view.
  const std::string copyName(facts.copyName), fetched(facts.fetched), worker(facts.worker),
      uploaded(facts.uploaded);
  // The values are positional and must follow the member order of SealedRoad. The lambdas capture
  // nothing, so the returned road does not depend on the lifetime of facts.
  return {std::string(facts.job.sealed), workloadID + ":sealed_xpc_file_v1", facts.purpose, facts.inputMaximum,
          facts.outputMaximum, "sealed-xpc-" + copyName + "-", "application/vnd.tolvane." + dashed + "-bundle",
          "Fetching sealed " + fetched + "\u2026", "Starting sealed no-network " + worker + "\u2026",
          "Uploading sealed " + uploaded + "\u2026", 0.9,
          [] { contracts::raise(Sealed::malformedRequest); }, [] { contracts::raise(Sealed::invalidInput); },
          [] { contracts::raise(Sealed::malformedResponse); }, XPCVideoRunner::sealedRequest<typename Facts::Request>,
          [](const std::string& reply) { return fileReply(reply, Sealed::malformedResponse); }};
}

}  // namespace

// ---- shared ----------------------------------------------------------------------

std::string XPCVideoRunner::lowered(std::string text) {
  // The parameter is unsigned char because std::tolower has undefined behaviour for negative
  // values, which a plain char may hold for bytes outside ASCII.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// An existing directory is not an error, so this can be called several times for one task, as the
// sealed road does.
fs::path XPCVideoRunner::taskScratch(const std::string& taskID) {
  const fs::path directory = TaskScratch::dir(taskID, TaskScratch::rootDir());
  fs::create_directories(directory);
  return directory;
}

// Copies the service's output from its descriptor to target once its size is known to be right.
// The malformed callback has to throw: if it returned, the copy would go ahead with a size that
// did not match.
void XPCVideoRunner::materializeOutput(int source, const fs::path& target, std::int64_t expected, std::int64_t maximum,
                                       const std::function<void()>& malformed) {
  const std::optional<std::int64_t> size = XPCRunnerFrame::fileSize(source, maximum);
  // The empty case is tested first, so the size is read only when there is one. A file that
  // differs from the reply by a single byte is refused.
  if (!size || *size != expected) malformed();
  XPCRunnerFrame::copyOutput(source, target, expected, malformed);
}

// Passes on the connector and the download service. The other two environment slots are null, so
// code in these runners must not rely on them.
XPCVideoRunner::XPCVideoRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                               std::shared_ptr<const TrustedDownload> download, std::string workloadID)
    : XPCRunnerFrame(std::move(executor), XPCRunnerEnvironment{std::move(connect), nullptr, std::move(download), nullptr}),
      workloadID_(std::move(workloadID)) {}

asio::awaitable<void> XPCVideoRunner::doPrepare(TaskAssignment task) {
  // A cancel can arrive before its task is prepared. Checking the id here keeps such a task from
  // being held at all.
  if (task.type != workloadID_ || job_.isCancelled(task.id)) throw RunnerError::notPrepared();
  co_await XPCRunnerFrame::doPrepare(std::move(task));
}

asio::awaitable<RunnerResult> XPCVideoRunner::doExecute(Progress progress) {
  asio::awaitable<RunnerResult> running = takeRoad(heldTask(), std::move(progress));
  co_return co_await std::move(running);
}

// The presence of a sealed assignment alone picks the road. The task is taken by value, so it
// lives in the coroutine's frame for as long as the chosen road runs.
asio::awaitable<RunnerResult> XPCVideoRunner::takeRoad(TaskAssignment task, Progress progress) {
  if (task.sealedExecution) co_return co_await executeSealed(task, std::move(progress), sealedRoad());
  co_return co_await executePlain(task, std::move(progress));
}

// Copies the service's output into scratch, then uploads it or returns it inline through
// MediaRunnerIO. The caller supplies name, type, sizes and progress text in what.
asio::awaitable<MediaRunnerIO::Delivery> XPCVideoRunner::deliverOutput(TaskAssignment task, posix::UniqueFd output,
                                                                       Output what, Progress progress) {
  const fs::path scratch = taskScratch(task.id);
  // Set up before the copy is written, so a partial file is removed as well when copying,
  // cancellation or delivery ends in an exception.
  files::RemoveOnExit copy{scratch / what.name};
  materializeOutput(output.get(), copy.path(), what.bytes, what.maximum, what.malformed);
  // The descriptor is no longer needed once the copy exists, so it is closed before a delivery
  // that may take long.
  output.reset();
  // Copying does not suspend, so a cancel is looked for here, before any result leaves the runner.
  if (job_.heldTaskCancelled()) throw exec::CancellationError();

  progress(what.fraction, what.message);
  asio::awaitable<MediaRunnerIO::Delivery> delivering =
      MediaRunnerIO::deliverFile(copy.path(), what.contentType, task, scratch);
  co_return co_await std::move(delivering);
}

asio::awaitable<fs::path> XPCVideoRunner::localVideo(TaskAssignment task, std::string inlineKey, std::string extension) {
  asio::awaitable<fs::path> resolving =
      MediaRunnerIO::localFile(task, TrustedDownloadPurpose::video, inlineKey, extension, downloader(), job_.token);
  co_return co_await std::move(resolving);
}

// Sends one request with an input file and returns the reply's document with its output
// descriptor. The input path is held by reference and first used when the coroutine is awaited, so
// the caller must keep it alive until then.
asio::awaitable<std::pair<std::string, posix::UniqueFd>> XPCVideoRunner::call(std::string method, std::string requestJSON,
                                                                              const fs::path& input, bool wantsFile,
                                                                              std::function<void()> malformed) {
  asio::awaitable<xpc::Message> sent = executeIsolated(std::move(method), std::move(requestJSON), input);
  xpc::Message reply = co_await std::move(sent);
  // The first blob is the document and the first descriptor the output. Both are checked before
  // they are indexed; a descriptor is required only when wantsFile is set.
  if (reply.blobs.empty() || (wantsFile && (reply.fds.empty() || !reply.fds[0]))) malformed();
  std::string data(reply.blobs[0].begin(), reply.blobs[0].end());
  posix::UniqueFd output = wantsFile ? std::move(reply.fds[0]) : posix::UniqueFd();
  co_return std::pair(std::move(data), std::move(output));
}

// The sealed sequence shared by the three kinds. The runner handles ciphertext throughout; the
// road supplies the limits, the texts, the encoding and the error to raise at each stage.
asio::awaitable<RunnerResult> XPCVideoRunner::executeSealed(TaskAssignment task, Progress progress, SealedRoad road) {
  // Refers into this coroutine's own copy of the task, so it stays valid across every co_await
  // below.
  const SealedExecutionAssignment& sealed = *task.sealedExecution;
  // Shape, workload and the 65,536-byte manifest limit are checked before the download, so a
  // malformed assignment costs no transfer. The callback raises; nothing below expects it to
  // return.
  if (task.type != workloadID_ || !sealedShapeValid(task) || sealed.signedManifestJSON.size() > 65'536)
    road.malformedRequest();

  progress(0.05, road.fetching);
  asio::awaitable<fs::path> fetching = downloader().fetch(sealed.inputURI, road.purpose, task.id, job_.token);
  // Named, not braced around the co_await: GCC 12 destroys such temporaries twice in coroutines.
  const fs::path fetched = co_await std::move(fetching);
  // Owns the downloaded file from here on, so it is removed on success, on a bad reply and on
  // cancellation.
  files::RemoveOnExit ciphertext{fetched};
  {
    // The descriptor opened for measuring is a temporary and closes at the end of this statement,
    // before the service is given the file.
    const std::optional<std::int64_t> size = fileSize(openForReading(ciphertext.path()).get(), road.inputMaximumBytes);
    if (!size) road.malformedResponse();
    // A ciphertext of 15 bytes or fewer is refused as invalid input; 16 bytes is the smallest that
    // goes on to the service.
    if (*size <= 15) road.invalidInput();
  }

  progress(0.2, road.starting);
  asio::awaitable<std::pair<std::string, posix::UniqueFd>> calling =
      call(road.method, road.encodeRequest(sealed.signedManifestJSON), ciphertext.path(), true, road.malformedResponse);
  auto [reply, output] = co_await std::move(calling);
  const SealedReply response = road.decodeReply(reply);
  // The reply must name this task and the road's engine. The isfinite test catches NaN and
  // infinity, which the comparison with zero would let through.
  if (response.taskID != task.id || response.engineUsed != road.engineUsed || !std::isfinite(response.durationSeconds) ||
      response.durationSeconds < 0)
    road.malformedResponse();
  const SealedArtifactDescriptor& descriptor = response.descriptor;
  // Comes before the copy because ciphertextBytes from this descriptor is the size that the output
  // file is held to.
  descriptor.validate();

  // The random part gives each run its own file name within the task's scratch directory.
  files::RemoveOnExit copy{taskScratch(task.id) / (road.outputPrefix + Uuid::random().uppercase() + ".bin")};
  materializeOutput(output.get(), copy.path(), descriptor.ciphertextBytes, road.outputMaximumBytes,
                    road.malformedResponse);
  output.reset();
  // The last check before the upload; after it the ciphertext goes to the assignment's output URL.
  if (job_.heldTaskCancelled()) throw exec::CancellationError();

  progress(road.uploadFraction, road.uploading);
  // Uploaded as plain bytes, since the content is ciphertext. The type of the content inside
  // travels in sealedOutput.
  asio::awaitable<std::string> uploading =
      ArtifactUpload::put(copy.path().string(), "application/octet-stream", sealed.outputPutURL, taskScratch(task.id));
  const std::string uri = co_await std::move(uploading);
  progress(1.0, std::nullopt);
  RunnerResult result;
  result.taskId = task.id;
  result.resultURI = uri;
  result.durationSeconds = response.durationSeconds;
  result.engineUsed = road.engineUsed;
  result.metering = response.metering;
  result.sealedOutput = SealedOutput{descriptor, road.contentType};
  co_return result;
}

// ---- transcode -------------------------------------------------------------------

XPCVTTranscodeRunner::XPCVTTranscodeRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                           std::shared_ptr<const TrustedDownload> download,
                                           std::shared_ptr<Quarantine> quarantine)
    : XPCVideoRunner(std::move(executor), std::move(connect), std::move(download), kWorkloadID),
      quarantine_(std::move(quarantine)) {}

// Reads the options of a plain transcode, with h264 and 3000 kbps as defaults. It needs no
// download, so option errors are found before the video is fetched.
XPCVTTranscodeRequest XPCVTTranscodeRunner::request(const TaskAssignment& task) {
  const json::Json payload = MediaRunnerIO::payload(task);
  // A non-empty string is refused outright, so a caller who asks for a resolution does not get the
  // native one unnoticed. An empty string or another type counts as not given.
  if (payload.contains("resolution") && payload["resolution"].is_string() &&
      !payload["resolution"].get<std::string>().empty())
    throw RunnerError::executionFailed(
        "vt_transcode: 'resolution' is not yet supported by this provider build \u2014 omit it (output keeps the "
        "source's native resolution)");
  std::string codec = "h264";
  // "codec" wins over "output_format", and a value that is not a string is passed over.
  // Lowercasing afterwards lets "H264" match.
  if (payload.contains("codec") && payload["codec"].is_string()) codec = payload["codec"].get<std::string>();
  else if (payload.contains("output_format") && payload["output_format"].is_string())
    codec = payload["output_format"].get<std::string>();
  codec = lowered(codec);
  std::int64_t bitrate = 3000;
  if (payload.contains("bitrate_kbps") && payload["bitrate_kbps"].is_number()) {
    const double value = payload["bitrate_kbps"].get<double>();
    // The double is clamped before the cast because converting one outside the range of int64 is
    // undefined. A value of 1e300 becomes 1e12 here and kMaxBitrateKbps in the next clamp; NaN and
    // infinity fall back to 3000.
    bitrate = std::isfinite(value) ? static_cast<std::int64_t>(std::clamp(value, -1e12, 1e12)) : 3000;
  }
  bitrate = std::clamp<std::int64_t>(bitrate, XPCVTTranscodeRequest::kMinBitrateKbps, XPCVTTranscodeRequest::kMaxBitrateKbps);
  XPCVTTranscodeRequest request{task.id, codec, bitrate};
  // The bitrate is already within its limits here, so a failed validation is reported as an
  // unsupported codec.
  try {
    request.validate();
  } catch (const std::exception&) {
    throw RunnerError::unsupportedCodec(codec);
  }
  return request;
}

XPCVideoRunner::SealedRoad XPCVTTranscodeRunner::sealedRoad() const {
  return fileRoad(kTranscodeFileRoad, kWorkloadID);
}

asio::awaitable<RunnerResult> XPCVTTranscodeRunner::executePlain(TaskAssignment task, Progress progress) {
  using Error = XPCVTTranscodeContractError;
  // Qualified with the class name because the variable being declared is also called request and
  // would hide the method.
  const XPCVTTranscodeRequest request = XPCVTTranscodeRunner::request(task);

  progress(0.05, std::string("Resolving bounded video input\u2026"));
  // Declared outside the try, so the path is still in scope for the call after the download errors
  // have been handled.
  fs::path input;
  try {
    asio::awaitable<fs::path> resolving = localVideo(task, "video_b64", "mov");
    input = co_await std::move(resolving);
  } catch (const TrustedDownloadError& error) {
    // Records the refusal with its address and task before turning it into the runner's error. A
    // refusal without a description is reported as "policy".
    recordRefusedDownload(quarantine_.get(), error, task.inputURI.value_or(""), task.id);
    const std::string description = error.errorDescription();
    throw RunnerError::executionFailed("Video fetch refused: " + (description.empty() ? std::string("policy") : description));
  }

  progress(0.2, std::string("Starting isolated VideoToolbox worker\u2026"));
  const auto malformed = [] { contracts::raise(Error::malformedResponse); };
  asio::awaitable<std::pair<std::string, posix::UniqueFd>> calling =
      call(std::string(job_kinds::kVideoTranscode.plain), request.encode(), input, true, malformed);
  auto [reply, output] = co_await std::move(calling);
  const auto response = checkedReply<XPCVTTranscodeResponse>(reply, task, Error::malformedResponse);

  asio::awaitable<MediaRunnerIO::Delivery> delivering = deliverOutput(
      task, std::move(output),
      {"xpc-vt-output-" + Uuid::random().uppercase() + ".mov", "video/quicktime", response.outputBytes,
       kOutputMaxBytes, malformed, 0.9, "Delivering result\u2026"},
      progress);
  const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);
  // The figures come from the service's checked reply. Usage is in minutes, so 90 seconds of
  // output gives 1.5.
  json::Json document = {{"object", "vt.transcode.result"},
                         {"engine", "videotoolbox:xpc_v1"},
                         {"codec", response.codec},
                         {"output_bytes", response.outputBytes},
                         {"output_duration_seconds", response.outputSeconds},
                         {"usage", {{"minutes", response.outputSeconds / 60}}}};
  if (response.bitrateKbps) document["bitrate_kbps"] = *response.bitrateKbps;
  // Adds the video under "video_b64" or its address under "output_uri", depending on how the
  // delivery went.
  MediaRunnerIO::merge(delivery, document, "video_b64", "output_uri");
  progress(1.0, std::nullopt);

  RunnerResult result = MediaRunnerIO::deliveredResult(delivery, task.id, response.durationSeconds, "vt_transcode",
                                                      document, {{"minutes", response.outputSeconds / 60}});
  // Output of no length meters nothing.
  if (!(response.outputSeconds > 0)) result.metering.reset();
  co_return result;
}

// ---- thumbnails ------------------------------------------------------------------

XPCAVThumbnailRunner::XPCAVThumbnailRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                           std::shared_ptr<const TrustedDownload> download)
    : XPCVideoRunner(std::move(executor), std::move(connect), std::move(download), kWorkloadID) {}

// Turns any number into a usable count: 2.9 is cut to 2, 0.5 to 0 and then raised to 1, and 1e300
// lowered to kMaxThumbnails. NaN and infinity give the default of 3. Clamping comes before the
// cast, which would be undefined for a value that large.
std::int64_t XPCAVThumbnailRunner::thumbnailCount(const json::Json& payload) {
  double count = 3;
  if (payload.contains("count") && payload["count"].is_number()) count = payload["count"].get<double>();
  if (!std::isfinite(count)) count = 3;
  return static_cast<std::int64_t>(std::clamp(std::trunc(count), 1.0, static_cast<double>(kMaxThumbnails)));
}

XPCVideoRunner::SealedRoad XPCAVThumbnailRunner::sealedRoad() const {
  using Sealed = SealedXPCAVThumbnailContractError;
  // Has no captures of its own, so the decoding lambda below can hold a copy of it after this
  // function has returned.
  const auto malformed = [] { contracts::raise(Sealed::malformedResponse); };
  return SealedRoad{std::string(job_kinds::kVideoThumbnail.sealed), "av_thumbnail:sealed_xpc_file_v1",
                    TrustedDownloadPurpose::sealedFileCiphertext, 2'147'614'720, 20'975'616, "sealed-xpc-av-thumbnail-",
                    "application/json", "Fetching sealed video\u2026",
                    "Starting sealed no-network thumbnail extractor\u2026", "Uploading sealed thumbnail result\u2026", 0.88,
                    [] { contracts::raise(Sealed::malformedRequest); }, [] { contracts::raise(Sealed::invalidInput); },
                    malformed, sealedRequest<SealedXPCAVThumbnailRequest>, [malformed](const std::string& reply) {
                      const auto response = decodedReply<SealedXPCAVThumbnailResponse>(reply, Sealed::malformedResponse);
                      // The count becomes the metering, so it must lie between 1 and
                      // kMaxThumbnails before it is passed on.
                      if (response.thumbnailCount < 1 || response.thumbnailCount > kMaxThumbnails) malformed();
                      return SealedReply{response.taskID, response.outputDescriptor, response.durationSeconds,
                                         response.engineUsed,
                                         std::map<std::string, double>{{"images", static_cast<double>(response.thumbnailCount)}}};
                    }};
}

// The video is resolved before the options are checked, because the request needs the extension of
// the local file. The thumbnails come back inside the reply's document, so no output file is
// copied or uploaded.
asio::awaitable<RunnerResult> XPCAVThumbnailRunner::executePlain(TaskAssignment task, Progress progress) {
  using Error = XPCAVThumbnailContractError;
  progress(0.05, std::string("Resolving bounded video input\u2026"));
  asio::awaitable<fs::path> resolving = localVideo(task, "video_b64", "mov");
  const fs::path input = co_await std::move(resolving);
  std::string extension = input.extension().string();
  // The extension comes with its dot, so ".MOV" becomes "MOV" and is lowered to "mov" below. An
  // empty one is left alone, as there is no character to erase.
  if (!extension.empty()) extension.erase(0, 1);
  XPCAVThumbnailRequest request{task.id, lowered(extension), thumbnailCount(MediaRunnerIO::payload(task))};
  try {
    request.validate();
  } catch (const std::exception&) {
    throw RunnerError::executionFailed("input_rejected: av_thumbnail supports MOV, MP4, and M4V video input");
  }

  progress(0.2, std::string("Starting isolated thumbnail extractor\u2026"));
  const auto malformed = [] { contracts::raise(Error::malformedResponse); };
  asio::awaitable<std::pair<std::string, posix::UniqueFd>> calling =
      call(std::string(job_kinds::kVideoThumbnail.plain), request.encode(), input, false, malformed);
  // No file was asked for, so the second value is an empty descriptor.
  const auto [reply, unused] = co_await std::move(calling);
  const auto response = checkedReply<XPCAVThumbnailResponse>(reply, task, Error::malformedResponse);
  progress(1.0, std::nullopt);

  co_return inlineResult(task, response.durationSeconds, "av_thumbnail", response.inlineResultJSON,
                         {{"images", static_cast<double>(response.thumbnailCount)}});
}

// ---- composition -----------------------------------------------------------------

XPCAVComposeRunner::XPCAVComposeRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                       std::shared_ptr<const TrustedDownload> download)
    : XPCVideoRunner(std::move(executor), std::move(connect), std::move(download), kWorkloadID) {}

// Returns the request with the raw clips. The two lists have the same length and order: the
// request holds the trim ranges, the raw clips say where each video comes from.
std::pair<XPCAVComposeRequest, std::vector<json::Json>> XPCAVComposeRunner::parse(const TaskAssignment& task) {
  const json::Json payload = MediaRunnerIO::payload(task);
  const json::Json clips = payload.contains("clips") ? payload["clips"] : json::Json();
  // Every element must be an object, because the loops here and in executePlain look up keys on
  // each clip.
  if (!clips.is_array() || clips.empty() || clips.size() > static_cast<std::size_t>(kMaxComposeClips) ||
      !std::all_of(clips.begin(), clips.end(), [](const json::Json& c) { return c.is_object(); }))
    throw RunnerError::executionFailed("input_rejected: av_compose requires 1\u20138 clips");
  const std::string op = payload.contains("op") && payload["op"].is_string() ? payload["op"].get<std::string>() : "concat";
  if (op != "concat") throw RunnerError::executionFailed("input_rejected: av_compose supports only 'concat'");
  const json::Json output = payload.contains("output") && payload["output"].is_object() ? payload["output"] : json::Json::object();
  XPCAVComposeRequest request;
  request.taskID = task.id;
  request.preset = output.contains("preset") && output["preset"].is_string() ? output["preset"].get<std::string>() : "high";
  // Only a real boolean true mutes the output; a 1 or the string "true" leaves the sound on.
  request.mute = output.contains("mute") && output["mute"].is_boolean() && output["mute"].get<bool>();
  for (const json::Json& clip : clips) {
    XPCAVComposeRequest::Clip range;
    // A missing or non-numeric bound keeps the range's default. Whether start and end make sense
    // together is left to validate().
    if (clip.contains("start_seconds") && clip["start_seconds"].is_number()) range.startSeconds = clip["start_seconds"].get<double>();
    if (clip.contains("end_seconds") && clip["end_seconds"].is_number()) range.endSeconds = clip["end_seconds"].get<double>();
    request.clips.push_back(range);
  }
  try {
    request.validate();
  } catch (const std::exception&) {
    throw RunnerError::executionFailed("input_rejected: av_compose has invalid clip trim or output options");
  }
  return {request, std::vector<json::Json>(clips.begin(), clips.end())};
}

XPCVideoRunner::SealedRoad XPCAVComposeRunner::sealedRoad() const {
  return fileRoad(kComposeFileRoad, kWorkloadID);
}

// Parsing comes first, so bad options stop the job before any clip is fetched. The clips are then
// gathered one by one and packed into a single bundle, because the call takes one input file.
asio::awaitable<RunnerResult> XPCAVComposeRunner::executePlain(TaskAssignment task, Progress progress) {
  using Error = XPCAVComposeContractError;
  const auto [request, clips] = parse(task);

  progress(0.05, std::string("Resolving bounded video clips\u2026"));
  const fs::path scratch = taskScratch(task.id);
  std::vector<fs::path> files;
  const std::size_t n = clips.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Fetching covers the span from 0.05 towards 0.30: with four clips, the third starts at 0.05 +
    // 0.25 * 2 / 4 = 0.175.
    progress(0.05 + 0.25 * static_cast<double>(i) / static_cast<double>(n),
             "Fetching clip " + std::to_string(i + 1) + "/" + std::to_string(n) + "\u2026");
    const json::Json& clip = clips[i];
    // A non-empty URI wins over inline data in the same clip.
    if (clip.contains("input_uri") && clip["input_uri"].is_string() && !clip["input_uri"].get<std::string>().empty()) {
      asio::awaitable<fs::path> fetched =
          downloader().fetch(clip["input_uri"].get<std::string>(), TrustedDownload::Purpose::video, task.id, job_.token);
      files.push_back(co_await std::move(fetched));
      continue;
    }
    // An inline clip is one task with that clip as its inline input.
    TaskAssignment single = task;
    // Cleared so that the copy offers the clip's inline data as its one source and not the address
    // of the original task.
    single.inputURI.reset();
    single.inlineInputJSON = json::dump(json::Json{{"video_b64", clip.value("video_b64", json::Json())}});
    asio::awaitable<fs::path> writing = MediaRunnerIO::localFile(single, TrustedDownloadPurpose::video, "video_b64",
                                                                 "mov", downloader(), job_.token);
    const fs::path written = co_await std::move(writing);
    // The index gives each inline clip its own path, so a later clip of the task cannot take the
    // place of an earlier one.
    const fs::path file = scratch / ("clip-" + std::to_string(i) + ".mov");
    fs::rename(written, file);
    files.push_back(file);
  }
  // The random name belongs to this run, and the bundle is removed when the method ends, also if
  // packing stops halfway.
  files::RemoveOnExit bundle{scratch / ("xpc-av-compose-" + Uuid::random().uppercase() + ".bundle")};
  try {
    // Packs the files in clip order, which is the order of the trim ranges in the request.
    XPCBoundedFileBundle::pack(files, bundle.path(), kMaxComposeClips, kOutputMaxBytes);
  } catch (const XPCBoundedFileBundleError& error) {
    // The size limit gets its own message, since the caller can act on it; other packing and file
    // system errors share a general one.
    if (error.kind() == XPCBoundedFileBundleError::Kind::tooLarge)
      throw RunnerError::executionFailed("input_rejected: av_compose inputs exceed the 4 GiB worker limit");
    throw RunnerError::executionFailed("input_rejected: av_compose could not prepare a bounded video bundle");
  } catch (const std::system_error&) {
    throw RunnerError::executionFailed("input_rejected: av_compose could not prepare a bounded video bundle");
  }

  progress(0.35, std::string("Starting isolated composition worker\u2026"));
  const auto malformed = [] { contracts::raise(Error::malformedResponse); };
  asio::awaitable<std::pair<std::string, posix::UniqueFd>> calling =
      call(std::string(job_kinds::kVideoCompose.plain), request.encode(), bundle.path(), true, malformed);
  auto [reply, output] = co_await std::move(calling);
  // Decoding, validation and the task id check are separate steps here, and a failure in any of
  // them is raised as malformedResponse.
  const auto response = decodedReply<XPCAVComposeResponse>(reply, Error::malformedResponse);
  try {
    response.validate();
  } catch (const std::exception&) {
    malformed();
  }
  if (response.taskID != task.id) malformed();
  // The preset decides the container: passthrough is delivered as a QuickTime .mov, every other
  // preset as .mp4. Name and content type must change together.
  const bool passthrough = request.preset == "passthrough";
  asio::awaitable<MediaRunnerIO::Delivery> delivering = deliverOutput(
      task, std::move(output),
      {"xpc-av-compose-output-" + Uuid::random().uppercase() + (passthrough ? ".mov" : ".mp4"),
       passthrough ? "video/quicktime" : "video/mp4", response.outputBytes, kOutputMaxBytes, malformed, 0.9,
       "Delivering result\u2026"},
      progress);
  const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);
  json::Json document = {{"object", "av.compose.result"},
                         {"engine", "avfoundation:xpc_v1"},
                         {"op", "concat"},
                         {"clip_count", response.clipCount},
                         {"output_duration_seconds", response.outputSeconds},
                         {"width", response.width},
                         {"height", response.height},
                         {"usage", {{"minutes", response.outputSeconds / 60}}}};
  MediaRunnerIO::merge(delivery, document, "video_b64", "output_uri");
  progress(1.0, std::nullopt);

  // Metering stops at zero: an output length of -30 seconds would count as 0 minutes, not -0.5.
  co_return MediaRunnerIO::deliveredResult(delivery, task.id, response.durationSeconds, "av_compose", document,
                                           {{"minutes", std::max(0.0, response.outputSeconds / 60)}});
}

}  // namespace tolvane
