/*
 * Carries one image request from validation to a PNG in the scratch directory, reaching the clock,
 * memory size, model store and scratch path through replaceable functions. The cheap checks of the
 * request and the memory run first, then the snapshot is verified, copied and compared with the
 * pin, and only then does the pipeline run. Its picture is checked and encoded in memory before a
 * file is created. The model copy is bound to a guard for the whole run, and the PNG is deleted
 * again if the finished response does not validate.
 */
#include "compute-service/Flux2Image/mlx_image_gen_worker.h"

#include <algorithm>
#include <chrono>

#include "app/Models/model_resource_profile.h"
#include "app/Security/verified_model_store.h"
#include "packages/sabledraw/image.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/test_build_settings.h"
#include "platform/files/private_file.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

using ImageGenError = XPCMLXImageGenerationContractError;


}  // namespace

// The functions hold the shared clock themselves, so it lives as long as the dependencies do. Wall
// time goes to the manifest check, monotonic time to the duration.
MLXImageGenerationWorkerDependencies MLXImageGenerationWorkerDependencies::system(std::shared_ptr<exec::Clock> clock) {
  MLXImageGenerationWorkerDependencies d;
  d.verify = [clock](const std::string& manifest) {
    return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest), std::string(kFlux2ModelID),
                                                          std::string(kFlux2RuntimeID), std::nullopt, clock->wallNow());
  };
  d.materialize = [](const ModelSnapshotDescriptor& descriptor) {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  d.monotonicNow = [clock] { return clock->monotonicNow(); };
  d.physicalMemoryBytes = [] { return HostCompute::thisMachine().memoryBytes; };
  d.scratchDirectory = [] { return ComputeServicePrivateScratch::directory(); };
  // Any other value leaves the default shapes in place.
  if (posix::testBuildSetting(posix::TestBuildSetting::imageGenShapes) == "tiny") d.shapes = flux2::Shapes::tiny();
  return d;
}

// The flat line rules small pictures and the steep one large ones; they cross near M = 0.73. For
// 1024 × 1024, M = 1 and the result is max(8.7, 11.0) = 11.0; for 256 × 256, M = 0.0625 and it is
// max(7.85625, 2.09375) = 7.85625.
double SystemMLXImageGenerationWorker::estimatedPeakGB(std::int64_t width, std::int64_t height) {
  // Each side becomes a double before the product, so the multiplication cannot overflow an
  // integer.
  const double megapixels = static_cast<double>(width) * static_cast<double>(height) / 1'048'576.0;
  return std::max(7.8 + 0.9 * megapixels, 1.5 + 9.5 * megapixels);
}

bool SystemMLXImageGenerationWorker::admitsMemory(std::int64_t width, std::int64_t height,
                                                  std::int64_t physicalMemoryBytes) {
  // 16 GiB is 17.18 GB, of which 70 % is 12.03, enough for 11.0. 8 GiB gives 6.01, below the 7.8
  // that even the smallest picture needs.
  return estimatedPeakGB(width, height) <= static_cast<double>(physicalMemoryBytes) / 1e9 * 0.7;
}

std::string_view SystemMLXImageGenerationWorker::stageWord(flux2::ImageStage stage) {
  switch (stage) {
    case flux2::ImageStage::encodingText: return "encoding_text";
    case flux2::ImageStage::loadingTransformer: return "loading_transformer";
    case flux2::ImageStage::denoising: return "denoising";
    case flux2::ImageStage::decoding: return "decoding";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // about a stage that has no word.
  return "";
}

SystemMLXImageGenerationWorker::Result SystemMLXImageGenerationWorker::execute(
    const XPCMLXImageGenerationRequest& request, const Progress& progress,
    const MLXImageGenerationWorkerDependencies& deps, std::stop_token stop) {
  // Bad controls are reported as such before the size enters the memory estimate.
  request.validate();
  if (!admitsMemory(request.width, request.height, deps.physicalMemoryBytes()))
    contracts::raise(ImageGenError::insufficientMemory);
  // The duration thus covers verification, copying, generation and writing, but not the two checks
  // above.
  const exec::MonotonicTime start = deps.monotonicNow();

  const ModelSnapshotDescriptor descriptor = deps.verify(request.signedManifestJSON);
  // The guard exists before the pin is compared, so a refused snapshot's copy is removed too.
  const files::RemovedOnExit copy{deps.materialize(descriptor)};
  if (descriptor.framework != deps.pin.framework || descriptor.repo != deps.pin.repo ||
      descriptor.revision != deps.pin.revision)
    contracts::raise(ImageGenError::invalidManifest);

  const flux2::ImageComponents components{copy.folder, deps.dtype, deps.shapes};
  const flux2::ImageRequest generation{request.prompt, request.width, request.height, request.steps, request.seed};
  const flux2::GeneratedImage image =
      flux2::generate(generation, components, [&](flux2::ImageStage stage, std::int64_t done, std::int64_t total) {
        // The stop test precedes the report, so a cancelled job announces no further stage. The
        // exception leaves through generate, and between two reports a stop goes unnoticed.
        if (stop.stop_requested()) throw exec::CancellationError();
        if (progress) progress(stageWord(stage), done, total);
      });
  // The pixel count must be exactly width · height · 3 before the buffer is handed to the encoder
  // as a three-channel image.
  if (image.geometry.width != request.width || image.geometry.height != request.height ||
      image.pixels.size() != static_cast<std::size_t>(request.width * request.height * 3))
    contracts::raise(ImageGenError::malformedResponse);

  std::vector<std::uint8_t> png;
  try {
    png = sabledraw::Image(static_cast<int>(request.height), static_cast<int>(request.width), 3, image.pixels)
              .encodePNG();
  } catch (const std::exception&) {
    contracts::raise(ImageGenError::malformedResponse);
  }
  // Tested while the PNG is still in memory, so an oversized one never reaches the disk.
  if (png.empty() || png.size() > static_cast<std::size_t>(MLXImageGenerationContractTraits::maxOutputBytes))
    contracts::raise(ImageGenError::outputTooLarge);

  Result result;
  // Created 0600 in one call, never over an existing name.
  const std::optional<std::filesystem::path> written =
      files::writeUniquePrivateFile(deps.scratchDirectory(),
                                   SystemMLXImageGenerationWorker::kFilePrefix, ".png", png);
  if (!written) contracts::raise(ImageGenError::malformedResponse);
  result.outputURL = *written;
  XPCMLXImageGenerationResponse& r = result.response;
  r.taskID = request.taskID;
  r.runtimeID = request.runtimeID;
  r.modelID = request.modelID;
  r.modelRepo = std::string(kFlux2ModelRepo);
  r.modelRevision = std::string(kFlux2PinnedRevision);
  r.width = request.width;
  r.height = request.height;
  r.steps = request.steps;
  r.seed = request.seed;
  r.outputBytes = static_cast<std::int64_t>(png.size());
  r.durationSeconds = std::max(0.0, std::chrono::duration<double>(deps.monotonicNow() - start).count());
  // From here on a file exists that the caller does not know of, so a failed validation has to
  // delete it. The error_code overload keeps a failing removal from replacing the exception being
  // rethrown.
  try {
    r.validate();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(result.outputURL, ignored);
    throw;
  }
  return result;
}

}  // namespace tolvane
