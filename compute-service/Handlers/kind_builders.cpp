/*
 * Gives output files their place in the private scratch directory, with a random UUID in each name
 * to keep concurrent jobs apart.
 */
#include "compute-service/Handlers/kind_builders.h"

#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/uuid.h"

namespace tolvane::handlers {

std::filesystem::path sealedOutputBundlePath(std::string_view name) {
  return ComputeServicePrivateScratch::directory() /
         ("tv-sealed-" + std::string(name) + "-output-" + Uuid::random().uppercase() + ".bin");
}

std::filesystem::path movedToScratch(const std::filesystem::path& file, std::string_view name,
                                     std::string_view extension) {
  const std::filesystem::path moved =
      ComputeServicePrivateScratch::directory() /
      ("tv-xpc-" + std::string(name) + "-output-" + Uuid::random().uppercase() + std::string(extension));
  // Throws if the rename fails, for example across file systems; there is no fallback to copying.
  std::filesystem::rename(file, moved);
  return moved;
}

}  // namespace tolvane::handlers
