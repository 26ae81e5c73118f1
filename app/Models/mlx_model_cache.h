// The two places a catalogue model's weights can lie: the model-hub client's
// cache ("models--<org>--<name>/blobs", ".../snapshots/<commit>") and the
// shared verified store. Judges completeness, sizes and dates, and removes a
// model's files from both. Synchronous and stateless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/Models/mlx_model_catalog.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

namespace MLXWeightsCache {

bool isValidRepo(const std::string& repo);
// "models--<org>--<name>" under the root; nothing for an invalid repository.
std::optional<std::filesystem::path> repoDirectory(const std::filesystem::path& cacheRoot, const std::string& repo);
// The snapshot folder of a 40-digit lower-case commit; nothing otherwise.
std::optional<std::filesystem::path> snapshotDirectory(const std::filesystem::path& cacheRoot, const std::string& repo,
                                                       const std::string& revision);
// Sum of the regular files directly in "blobs"; 0 on any problem or a link.
std::int64_t sizeOnDisk(const std::filesystem::path& repoDirectory);
// Whether a snapshot folder holds a loadable model (config, tokenizer,
// weights with their index), following links.
bool isComplete(const std::filesystem::path& snapshotDirectory, bool requiresProcessorConfig);
std::optional<std::filesystem::file_time_type> lastModified(const std::filesystem::path& path);
// Removes the repository folder; returns the bytes it held.
std::int64_t remove(const std::filesystem::path& cacheRoot, const std::string& repo);

}  // namespace MLXWeightsCache

namespace MLXModelCache {

struct Status {
  std::int64_t bytesOnDisk = 0;
  bool isComplete = false;
  std::optional<std::filesystem::file_time_type> lastModified;
};

// Raised when the verified copy was removed but the hub copy was not.
class PartialRemoval : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kModelCacheRemoval;
  PartialRemoval(std::int64_t bytes, const std::string& underlying);
  std::int64_t bytes() const { return bytes_; }

 private:
  std::int64_t bytes_;
};

// The pinned snapshot folder in the shared store, when the pin matches the entry.
std::optional<std::filesystem::path> verifiedLocation(const MLXCatalogEntry& entry,
                                                      const std::optional<std::filesystem::path>& modelRoot);
Status status(const MLXCatalogEntry& entry, const std::filesystem::path& hubRoot,
              const std::optional<std::filesystem::path>& modelRoot);
std::int64_t remove(const MLXCatalogEntry& entry, const std::filesystem::path& hubRoot,
                    const std::optional<std::filesystem::path>& modelRoot);
// Bytes of the regular files below a folder; throws on a link or a read error.
std::int64_t regularBytes(const std::filesystem::path& folder);

}  // namespace MLXModelCache

// The model-hub client's default cache folder: $HF_HUB_CACHE, else
// $HF_HOME/hub, else ~/.cache/huggingface/hub.
std::filesystem::path defaultHubCacheRoot();

}  // namespace tolvane
