/*
 * Carries one background-removal job from an input file to a PNG in the scratch directory. The
 * work is ordered by cost: the image is bounded, decoded and weighed against memory before the
 * model store is asked for anything, and the PNG's size is checked before a file is created. The
 * store, clock, memory figure and scratch directory are reached through callables, so a test can
 * replace them without touching the control flow. Two files need an owner along the way: the model
 * copy belongs to a scope guard, and the PNG belongs to the job until its response has validated.
 */
#include "compute-service/MLXBgRemove/mlx_bgremove_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/Security/verified_model_store.h"
#include "app/Models/model_resource_profile.h"
#include "compute-service/MLXBgRemove/birefnet_matting.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/private_file.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

using BgRemoveError = XPCMLXBgRemoveContractError;

// The input file whole, refused as inputTooLarge when empty or over the cap
// (measured on the open file before anything is read). Read errors pass on.
std::vector<std::uint8_t> readInput(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; that surfaces
  // as a system_error, not a contract error.
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "background-removal input");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw std::system_error(errno, std::generic_category(), "background-removal input");
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned one.
  // Exactly 52,428,800 bytes pass; one more is refused.
  if (!S_ISREG(status.st_mode) || status.st_size <= 0 ||
      static_cast<std::uint64_t>(status.st_size) > SystemMLXBgRemoveWorker::kMaxInputBytes)
    contracts::raise(BgRemoveError::inputTooLarge);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  // read may deliver less than asked, so the loop continues from `done`. The buffer keeps the size
  // measured above, so bytes appended to the file meanwhile are not read.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "background-removal input");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that shrank while read is not the image that was handed over.
  if (done != bytes.size()) contracts::raise(BgRemoveError::invalidInput);
  return bytes;
}

// Created 0600 in one call, never over an existing name; any failure is
// malformedResponse and leaves no file.
std::filesystem::path writePNG(const std::filesystem::path& directory, const std::string& png) {
  const std::filesystem::path file =
      directory / (std::string(SystemMLXBgRemoveWorker::kFilePrefix) + Uuid::random().uppercase() + ".png");
  try {
    files::writeNewPrivateFile(file, crypto::asBytes(png));
  } catch (const std::exception&) {
    contracts::raise(BgRemoveError::malformedResponse);
  }
  return file;
}

// A null token means the job cannot be cancelled.
void throwIfCancelled(const exec::CancelToken* cancel) {
  if (cancel != nullptr) cancel->checkCancellation();
}

}  // namespace

MLXBgRemoveWorkerDependencies MLXBgRemoveWorkerDependencies::system(std::shared_ptr<exec::Clock> clock) {
  MLXBgRemoveWorkerDependencies d;
  // The clock is captured by value, so it lives as long as the callables do. Wall time is read at
  // each verification, not when the struct is built.
  d.verify = [clock](const std::string& manifest) {
    return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest), std::string(kBgRemoveModelID),
                                                          std::string(SystemMLXBgRemoveWorker::kWorkloadID),
                                                          std::nullopt, clock->wallNow());
  };
  d.materialize = [](const ModelSnapshotDescriptor& descriptor) {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  d.monotonicNow = [clock] { return clock->monotonicNow(); };
  d.physicalMemoryBytes = [] { return HostCompute::thisMachine().memoryBytes; };
  d.scratchDirectory = [] { return ComputeServicePrivateScratch::directory(); };
  return d;
}

bool SystemMLXBgRemoveWorker::admitsMemory(std::int64_t width, std::int64_t height, std::int64_t physicalMemoryBytes) {
  // Converting to double first keeps the product from overflowing. For 4000 x 3000 the estimate is
  // 0.192 + 5.5 = 5.692 GB, which needs about 8.13 GB of physical memory.
  const double estimate = static_cast<double>(width) * static_cast<double>(height) * 16.0 / 1e9 + 5.5;
  const double budget = static_cast<double>(physicalMemoryBytes) / 1e9 * 0.7;
  return estimate <= budget;
}

SystemMLXBgRemoveWorker::Result SystemMLXBgRemoveWorker::execute(const XPCMLXBgRemoveRequest& request,
                                                                 const std::filesystem::path& inputFile,
                                                                 const MLXBgRemoveWorkerDependencies& deps,
                                                                 const exec::CancelToken* cancel) {
  request.validate();
  const exec::MonotonicTime start = deps.monotonicNow();
  const std::vector<std::uint8_t> bytes = readInput(inputFile);
  birefnet::DecodedImage image;
  try {
    image = birefnet::matting::decode(bytes, kMaxPixels, kMaxSide);
  } catch (const birefnet::MattingError& error) {
    contracts::raise(error.kind() == birefnet::MattingError::Kind::tooLarge ? BgRemoveError::inputTooLarge
                                                                             : BgRemoveError::invalidInput);
  }
  if (!admitsMemory(image.width, image.height, deps.physicalMemoryBytes()))
    contracts::raise(BgRemoveError::insufficientMemory);

  // Every check on the input came first; now the model.
  const ModelSnapshotDescriptor descriptor = deps.verify(request.signedManifestJSON);
  // The guard removes the copy on every way out of this function, including the pin mismatch just
  // below, which is found only after the copy exists.
  files::RemovedOnExit copy{deps.materialize(descriptor)};
  if (descriptor.framework != deps.pin.framework || descriptor.repo != deps.pin.repo ||
      descriptor.revision != deps.pin.revision)
    contracts::raise(BgRemoveError::invalidManifest);
  throwIfCancelled(cancel);
  birefnet::Weights weights =
      birefnet::Weights::prepare(array::loadArrayFile(copy.folder / std::string(kWeightsFile)));
  throwIfCancelled(cancel);
  // The run is not given the token, so a cancellation arriving from here on does not stop the job.
  const birefnet::MattingOutput out = birefnet::matting::run(image, weights);
  if (out.png.empty() || out.png.size() > static_cast<std::size_t>(XPCMLXBgRemoveResponse::kMaxOutputBytes))
    contracts::raise(BgRemoveError::outputTooLarge);

  Result result;
  result.outputFile = writePNG(deps.scratchDirectory(), out.png);
  result.response.taskID = request.taskID;
  result.response.modelID = request.modelID;
  result.response.width = out.width;
  result.response.height = out.height;
  result.response.outputBytes = static_cast<std::int64_t>(out.png.size());
  result.response.foregroundFraction = out.foregroundFraction;
  result.response.durationSeconds = std::max(0.0, std::chrono::duration<double>(deps.monotonicNow() - start).count());
  // The PNG already exists, so a response that fails validation must take it along. The error_code
  // overload keeps a failed removal from replacing the exception being rethrown.
  try {
    result.response.validate();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(result.outputFile, ignored);
    throw;
  }
  return result;
}

}  // namespace tolvane
