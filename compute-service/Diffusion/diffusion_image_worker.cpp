/*
 * Carries one image job from a checked request to a PNG file and a response that describes it. The
 * store, clock, memory size and scratch path are reached through the dependencies struct, so a
 * caller can replace them. execute runs the checks that need no model first, then moves the
 * weights by rename from the private copy into the hub tree and loads them from there. Guard
 * objects own those folders, and their order of declaration decides what is cleaned up when. The
 * pipeline lives in an inner block, so that only the last latent and the decoder outlast it.
 */
#include "compute-service/Diffusion/diffusion_image_worker.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "app/Models/model_resource_profile.h"
#include "app/Security/verified_model_store.h"
#include "packages/sabledraw/diffusion_pipeline.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/private_file.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using ImageError = XPCImageGenerationContractError;

// Activations of a 512 x 512 job (the UNet's widest feature maps, the
// chunked attention scores, the autoencoder's full-size maps in float32).
constexpr double kActivationBytesAt512 = 1.6e9;

// The model is dropped with the pipeline; the allocator then gives the freed
// pages back instead of keeping them for a next job that may never come.
struct ReleaseMemoryOnExit {
  ~ReleaseMemoryOnExit() { ::malloc_trim(0); }
};

// "organisation/name" of the preset's repository as two path parts; anything
// else is no hub repository.
std::pair<std::string, std::string> repositoryParts(const std::string& repo) {
  // "stabilityai/sd-turbo" gives the two parts; "name", "/name", "name/" and "a/b/c" are refused.
  // Both parts become directory names under the hub, so a ".." anywhere is refused too, since it
  // could lead out of the tree.
  const std::size_t slash = repo.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string::npos || repo.find("..") != std::string::npos)
    contracts::raise(ImageError::invalidManifest);
  return {repo.substr(0, slash), repo.substr(slash + 1)};
}

// Makes one level at a time, so that each new directory gets owner-only permissions. The base must
// already exist, and directories found in place keep the permissions they have.
void createPrivateDirectories(const fs::path& base, const fs::path& relative) {
  fs::path at = base;
  for (const fs::path& part : relative) {
    at /= part;
    std::error_code exists;
    if (fs::is_directory(at, exists)) continue;
    fs::create_directory(at);
    fs::permissions(at, fs::perms::owner_all, fs::perm_options::replace);
  }
}


}  // namespace

ImageGenerationWorkerDependencies ImageGenerationWorkerDependencies::system(std::shared_ptr<exec::Clock> clock) {
  ImageGenerationWorkerDependencies d;
  // The lambdas hold the clock by shared pointer, so it lives at least as long as the dependencies
  // that use it.
  d.verify = [clock](const std::string& manifest, const std::string& modelID,
                                           const std::string& workloadID) {
    return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest), modelID, workloadID, std::nullopt,
                                                          clock->wallNow());
  };
  d.materialize = [](const ModelSnapshotDescriptor& descriptor) {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  d.monotonicNow = [clock] { return clock->monotonicNow(); };
  d.physicalMemoryBytes = [] { return HostCompute::thisMachine().memoryBytes; };
  d.scratchDirectory = [] { return ComputeServicePrivateScratch::directory(); };
  return d;
}

std::int64_t SystemImageGenerationWorker::estimatedPeakBytes(std::int64_t snapshotBytes, std::int64_t width,
                                                             std::int64_t height) {
  // The area relative to 512 x 512: a 1024 x 512 job gives 2, hence 3.2e9 bytes of activations on
  // top of twice the snapshot.
  const double pixels = static_cast<double>(width) * static_cast<double>(height) / (512.0 * 512.0);
  return static_cast<std::int64_t>(2.0 * static_cast<double>(snapshotBytes) + kActivationBytesAt512 * pixels);
}

bool SystemImageGenerationWorker::admitsMemory(std::int64_t snapshotBytes, std::int64_t width, std::int64_t height,
                                               std::int64_t physicalMemoryBytes) {
  // A peak of 3.6 GB passes with 6 GB of memory, where the limit is 4.2 GB, but not with 5 GB,
  // where it is 3.5 GB.
  return static_cast<double>(estimatedPeakBytes(snapshotBytes, width, height)) <=
         0.7 * static_cast<double>(physicalMemoryBytes);
}

std::optional<DiffusionPresetDefaults> SystemImageGenerationWorker::presetDefaults(std::string_view modelID,
                                                                                   exec::WallTime now) {
  const sabledraw::StableDiffusionConfiguration* preset = sabledraw::StableDiffusionConfiguration::named(modelID);
  if (preset == nullptr) return std::nullopt;
  const sabledraw::EvaluateParameters defaults = preset->defaultParameters(now);
  return DiffusionPresetDefaults{defaults.steps, defaults.seed, preset->nativeSize};
}

SystemImageGenerationWorker::Result SystemImageGenerationWorker::execute(const XPCImageGenerationRequest& request,
                                                                         const ImageGenerationWorkerDependencies& deps,
                                                                         std::stop_token stop) {
  request.validate();
  const exec::MonotonicTime start = deps.monotonicNow();

  const ModelSnapshotDescriptor descriptor =
      deps.verify(request.signedManifestJSON, request.modelID, request.runtimeID);
  // From here the guard owns the private copy, so the refusals below need no clean-up of their
  // own.
  files::RemovedOnExit copy{deps.materialize(descriptor)};
  const sabledraw::StableDiffusionConfiguration* preset =
      sabledraw::StableDiffusionConfiguration::named(request.modelID);
  if (preset == nullptr) contracts::raise(ImageError::invalidManifest);
  // A verified manifest is not enough: the snapshot must also be the repository and revision the
  // preset names, because the preset's configuration is what the loader applies to these weights.
  if (descriptor.framework != kFramework || descriptor.repo != preset->id || descriptor.revision != preset->revision)
    contracts::raise(ImageError::invalidManifest);
  const auto [organisation, name] = repositoryParts(preset->id);
  if (!admitsMemory(descriptor.totalBytes, request.width, request.height, deps.physicalMemoryBytes()))
    contracts::raise(ImageError::insufficientMemory);

  // The snapshot moves (never copies) into a hub tree of its own, from which
  // the preset's loader reads it.
  const fs::path hub = deps.scratchDirectory() / (std::string(kHubPrefix) + Uuid::random().uppercase());
  // The guard is set before the first directory is made, so a tree that is only half built is
  // removed as well.
  const files::RemovedOnExit hubTree{hub};
  // Creates the hub, "models" and the organisation, but not the last level, which the rename
  // supplies.
  createPrivateDirectories(deps.scratchDirectory(), fs::path(hub.filename()) / "models" / organisation);
  const fs::path snapshot = hub / "models" / organisation / name;
  // A rename cannot cross file systems, so materialize must place its copy on the same one as the
  // scratch directory; otherwise this throws.
  fs::rename(copy.folder, snapshot);
  // The files now belong to hubTree. The path is emptied only after the rename succeeded, so a
  // failed rename leaves the copy with its first guard.
  copy.folder.clear();

  // Locals are destroyed in reverse order, so declaring this before the latent and the decoder
  // makes the trim run after both have freed their memory.
  const ReleaseMemoryOnExit release;
  std::optional<sabledraw::Latent> last;
  std::optional<sabledraw::LatentDecoder> decoder;
  {
    const std::unique_ptr<sabledraw::StableDiffusion> generator =
        sabledraw::createTextToImageGenerator(snapshot, *preset, deps.load);
    if (!generator) contracts::raise(ImageError::invalidModel);
    // The request's seed and steps replace the preset's.
    sabledraw::EvaluateParameters parameters = preset->defaultParameters(exec::WallTime{});
    parameters.steps = static_cast<int>(request.steps);
    parameters.seed = request.seed;
    parameters.prompt = request.prompt;
    parameters.negativePrompt = request.negativePrompt;
    parameters.imageCount = 1;
    // Height comes first, and one latent cell stands for 8 x 8 pixels: a picture 384 wide and 256
    // high gives {32, 48}.
    parameters.latentSize = {static_cast<int>(request.height / 8), static_cast<int>(request.width / 8)};
    sabledraw::DenoiseIterator steps = generator->generateLatents(parameters);
    for (;;) {
      // Tested before next(), also on the pass that would find the iterator finished, so a stop
      // during the last step still cancels. Decoding and writing are not interrupted.
      if (stop.stop_requested()) throw exec::CancellationError();
      if (!steps.next()) break;
      // Each step overwrites the one before; if no step ran, this stays empty and the job fails
      // below.
      last = steps.latent();
    }
    if (!last) contracts::raise(ImageError::malformedResponse);
    decoder = generator->detachedDecoder();
  }
  // The UNet and the text encoders are gone: only the autoencoder decodes.
  const sabledraw::DecodedImages decoded = (*decoder)(*last);
  if (decoded.count != 1 || decoded.height != request.height || decoded.width != request.width)
    contracts::raise(ImageError::malformedResponse);

  std::vector<std::uint8_t> png;
  try {
    png = decoded.image(0).encodePNG();
  } catch (const std::exception&) {
    contracts::raise(ImageError::malformedResponse);
  }
  if (png.empty() || png.size() > static_cast<std::size_t>(ImageGenerationContractTraits::maxOutputBytes))
    contracts::raise(ImageError::outputTooLarge);

  Result result;
  // Created 0600 in one call, never over an existing name.
  const std::optional<std::filesystem::path> written =
      files::writeUniquePrivateFile(deps.scratchDirectory(),
                                   SystemImageGenerationWorker::kFilePrefix, ".png", png);
  if (!written) contracts::raise(ImageError::malformedResponse);
  result.outputURL = *written;
  XPCImageGenerationResponse& r = result.response;
  r.taskID = request.taskID;
  r.runtimeID = request.runtimeID;
  r.modelID = request.modelID;
  r.modelRepo = preset->id;
  r.modelRevision = preset->revision;
  r.width = request.width;
  r.height = request.height;
  r.steps = request.steps;
  r.seed = request.seed;
  r.outputBytes = static_cast<std::int64_t>(png.size());
  // Measured from before the snapshot's verification, so it includes copying and loading. The
  // lower bound of 0 holds even if an injected clock runs backwards.
  r.durationSeconds = std::max(0.0, std::chrono::duration<double>(deps.monotonicNow() - start).count());
  try {
    r.validate();
  } catch (...) {
    // No guard owns the PNG, so a response that fails its own check must delete it here. The
    // error-code form of remove reports failure without throwing, which lets the original
    // exception go on to the caller.
    std::error_code ignored;
    fs::remove(result.outputURL, ignored);
    throw;
  }
  return result;
}

}  // namespace tolvane
