#include "compute-service/Handlers/kind_builders.h"

#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/uuid.h"

namespace tolvane::handlers {

std::filesystem::path sealedOutputBundlePath(std::string_view name) {
  return ComputeServicePrivateScratch::directory() /
         ("tv-sealed-" + std::string(name) + "-output-" + Uuid::random().uppercase() + ".bin");
}

}  // namespace tolvane::handlers
