/*
 * Carries out one video generation job from request to finished MP4. The cheap checks come first,
 * then the model is verified and copied, the frames are streamed into a scratch file, and that
 * file is measured, hashed and described in the response. The clock, model store, memory size and
 * scratch folder come in through the dependencies, for which system() supplies the real ones.
 * Errors leave as exceptions, and scope guards then remove the model copy and the unfinished
 * video. On success the video stays and its path goes to the caller.
 */
#include "compute-service/WanVideo/video_gen_worker.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "app/Models/model_resource_profile.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/WanVideo/wan_output.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/private_file.h"
#include "platform/posix/test_build_settings.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

using VideoGenError = XPCVideoGenerationContractError;
namespace fs = std::filesystem;

struct RemoveUnlessKept {
  fs::path file;
  bool keep = false;
  // Also runs while an exception unwinds the stack. The error_code form of remove keeps a failed
  // deletion from throwing here, which would end the process.
  ~RemoveUnlessKept() {
    if (keep) return;
    std::error_code ignored;
    fs::remove(file, ignored);
  }
};

std::string sha256Hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read the video", file, std::make_error_code(std::errc::io_error));
  crypto::Sha256 digest;
  // Reads in pieces of 1 MiB, so memory use doesn't grow with the video.
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // still count. A file of 2.5 MiB is digested as 1, 1 and 0.5 MiB before the loop ends.
    if (in.gcount() > 0) digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end also stops the loop, so bad() is what tells a real read error from a normal
  // finish. Without it a partial digest could be returned.
  if (in.bad()) throw fs::filesystem_error("cannot read the video", file, std::make_error_code(std::errc::io_error));
  return crypto::toHex(digest.finish());
}

}  // namespace

VideoGenerationWorkerDependencies VideoGenerationWorkerDependencies::system(std::shared_ptr<exec::Clock> clock) {
  VideoGenerationWorkerDependencies d;
  // The lambdas hold the shared pointer by value, which keeps the clock alive as long as the
  // dependencies. Verification uses wall time; durations use the monotonic clock.
  d.verify = [clock](const std::string& manifest) {
    return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest), std::string(kWanModelID),
                                                          std::string(kVideoGenerationRuntimeID), std::nullopt,
                                                          clock->wallNow());
  };
  d.materialize = [](const ModelSnapshotDescriptor& descriptor) {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  d.monotonicNow = [clock] { return clock->monotonicNow(); };
  d.physicalMemoryBytes = [] { return HostCompute::thisMachine().memoryBytes; };
  d.scratchDirectory = [] { return ComputeServicePrivateScratch::directory(); };
  if (posix::testBuildSetting(posix::TestBuildSetting::videoGenShapes) == "tiny") d.shapes = wan::Shapes::tiny();
  return d;
}

// Takes the largest of a floor, a token-based and a pixel-based estimate. For 832x480 and 81
// frames there are 21 latent frames of 15 x 26 tokens, 8190 in all; the token term is about 12.14,
// the pixel term 11.0, so the result is about 12.14 GB.
double SystemVideoGenerationWorker::estimatedPeakGB(std::int64_t width, std::int64_t height, std::int64_t frames) {
  // Integer division groups frames by four after the first: 1 frame gives 1, 5 give 2, 81 give 21.
  // Zero or negative counts are treated as one.
  const std::int64_t latentFrames = frames - 1 < 0 ? 1 : (frames - 1) / 4 + 1;
  const double tokens = static_cast<double>(latentFrames * (height / 32) * (width / 32));
  const double tokenTerm = 10.5 + 2.0 * tokens * 100'000.0 / 1e9;
  const double pixelTerm = 1.5 + 9.5 * static_cast<double>(width) * static_cast<double>(height) / 399'360.0;
  return std::max({12.0, tokenTerm, pixelTerm});
}

std::string_view SystemVideoGenerationWorker::stageWord(wan::VideoStage stage) {
  switch (stage) {
    case wan::VideoStage::encodingText: return "encoding_text";
    case wan::VideoStage::encodingImage: return "encoding_image";
    case wan::VideoStage::loadingTransformer: return "loading_transformer";
    case wan::VideoStage::denoising: return "denoising";
    case wan::VideoStage::decoding: return "decoding";
  }
  return "";
}

SystemVideoGenerationWorker::Result SystemVideoGenerationWorker::execute(const XPCVideoGenerationRequest& request,
                                                                         const Progress& progress,
                                                                         const VideoGenerationWorkerDependencies& deps,
                                                                         std::stop_token stop) {
  request.validate();
  if (request.modelID != kWanModelID) contracts::raise(VideoGenError::invalidModel);
  // Allows up to 70% of physical memory, in decimal gigabytes. A 16 GiB machine is 17.18 GB and
  // allows about 12.03, so the 12.0 floor passes but the 12.14 of the example above is refused.
  if (estimatedPeakGB(request.width, request.height, request.frames) >
      static_cast<double>(deps.physicalMemoryBytes()) / 1e9 * 0.7)
    contracts::raise(VideoGenError::insufficientMemory);
  const exec::MonotonicTime start = deps.monotonicNow();

  const ModelSnapshotDescriptor descriptor = deps.verify(request.signedManifestJSON);
  // Must outlive the generation, which reads the model from this folder. Being in place before the
  // pin check, it also cleans up when that check fails.
  const files::RemovedOnExit copy{deps.materialize(descriptor)};
  if (descriptor.framework != deps.pin.framework || descriptor.repo != deps.pin.repo ||
      descriptor.revision != deps.pin.revision)
    contracts::raise(VideoGenError::invalidManifest);

  std::optional<wan::ConditioningImage> image;
  if (request.sourceImage) {
    try {
      image = wan::loadConditioningImage(*request.sourceImage, request.width, request.height, kMaxSourcePixels);
    } catch (const std::exception&) {
      contracts::raise(VideoGenError::invalidSourceImage);
    }
  }

  // Declared before the writer, so it is destroyed after it: on failure the writer is gone before
  // the file is deleted.
  RemoveUnlessKept output{
      (deps.scratchDirectory() / (std::string(kFilePrefix) + Uuid::random().uppercase() + ".mp4")).lexically_normal()};
  const std::set<std::int64_t> indices = wan::keyframeIndices(request.frames);
  wan::VideoOutput writer(output.file, request.width, request.height,
                          static_cast<int>(XPCVideoGenerationResponse::kFramesPerSecond), indices);

  wan::VideoRequest generation;
  generation.prompt = request.prompt;
  // An empty negative prompt leaves VideoRequest's own default in place instead of overwriting it.
  if (!request.negativePrompt.empty()) generation.negativePrompt = request.negativePrompt;
  generation.width = request.width;
  generation.height = request.height;
  generation.frames = request.frames;
  generation.steps = request.steps;
  generation.guideScale = static_cast<float>(request.guidanceScale);
  generation.shift = 5.0;
  generation.seed = request.seed;
  generation.image = std::move(image);
  const wan::VideoComponents components{copy.folder, deps.dtype, deps.shapes};
  const wan::VideoGeometry geometry = wan::generate(
      generation, components,
      [&](wan::VideoStage stage, std::int64_t done, std::int64_t total) {
        // Cancellation is noticed when a stage reports or a chunk arrives, so a stop takes effect
        // at the next such call. The exception then passes through generate and the guards clean
        // up.
        if (stop.stop_requested()) throw exec::CancellationError();
        if (progress) progress(stageWord(stage), done, total);
      },
      [&](const wan::FrameChunk& chunk) {
        if (stop.stop_requested()) throw exec::CancellationError();
        writer.append(chunk);
      });
  // Has to come before the size, the keyframes and the digest are taken, so that these describe
  // the completed file.
  writer.finish();
  // Compares the request with what the generator reports and, separately, with the number of
  // frames the writer received.
  if (geometry.width != request.width || geometry.height != request.height || geometry.frames != request.frames ||
      writer.framesWritten() != request.frames)
    contracts::raise(VideoGenError::malformedResponse);

  const std::uintmax_t size = fs::file_size(output.file);  // an unreadable file's error passes
  // An empty file is reported with the same error as one above the limit; a file of exactly the
  // maximum size passes.
  if (size < 1 || size > static_cast<std::uintmax_t>(XPCVideoGenerationResponse::kMaxOutputBytes))
    contracts::raise(VideoGenError::outputTooLarge);
  if (writer.keyframes().size() != indices.size()) contracts::raise(VideoGenError::keyframesUnavailable);
  std::optional<std::vector<std::string>> jpegs = wan::keyframeJPEGs(writer.keyframes());
  if (!jpegs) contracts::raise(VideoGenError::keyframesUnavailable);
  const std::string digest = sha256Hex(output.file);
  fs::permissions(output.file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  Result result;
  XPCVideoGenerationResponse& r = result.response;
  r.taskID = request.taskID;
  r.runtimeID = request.runtimeID;
  r.modelID = request.modelID;
  r.modelRepo = std::string(kWanModelRepo);
  r.modelRevision = std::string(kWanPinnedRevision);
  r.width = request.width;
  r.height = request.height;
  r.frames = request.frames;
  r.fps = XPCVideoGenerationResponse::kFramesPerSecond;
  r.steps = request.steps;
  r.seed = request.seed;
  // Read from the request because the loaded image has already been moved into the generation.
  r.imageConditioned = request.sourceImage.has_value();
  r.outputBytes = static_cast<std::int64_t>(size);
  r.outputSHA256 = digest;
  r.keyframesJPEG = std::move(*jpegs);
  r.durationSeconds = std::max(0.0, std::chrono::duration<double>(deps.monotonicNow() - start).count());
  try {
    r.validate();
  } catch (...) {
    // Whatever validate throws becomes one contract error. The video is not yet marked as kept, so
    // it is removed as well.
    contracts::raise(VideoGenError::malformedResponse);
  }
  result.outputURL = output.file;
  // Set after the last check, since any exception before this point must still delete the file.
  // From here on the caller is responsible for it.
  output.keep = true;
  return result;
}

}  // namespace tolvane
