#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane {

// What the coordinator's verified manifest says the marketplace serves now,
// cut down to what this build can run: per model family, the ids whose
// pinned snapshot the manifest authorises and describes exactly as the
// build expects, and the retired ids. The manifest can only confirm or
// withhold what the build's compiled tables offer, never add to them.
// Nothing is persisted; until the first manifest is applied every set is empty.
class ServedCatalogStore {
 public:
  using IdSet = std::unordered_set<std::string>;

  enum class Family : std::size_t {
    mlxLLM,
    mlxFinetune,
    mlxVLM,
    mlxEmbed,
    mlxRerank,
    mlxSpeech,
    coreMLVision,
    mlxImage,
    sdMLXImage,
    mlxVideo,
    mlxImageGen,
    mlxBgRemove,
    mlxWhisper,
    mlxWhisperSubtitle,
  };
  static constexpr std::size_t kFamilyCount = 14;

  struct Update {
    std::vector<std::string> rejectedRows;  // one message per refused catalogue row, in row order
    IdSet retired;
    std::string epoch;
    bool changed = false;  // the store's contents differ from before
  };

  static ServedCatalogStore& shared();

  // Replaces every set, the retired set and the epoch at once. Malformed
  // parts of the payload count as absent. Computes without the lock and
  // holds it only to compare and store. Never throws.
  Update apply(const json::Json& payload);

  // Copies taken under the lock.
  IdSet retired() const;
  IdSet verified(Family family) const;
  std::string epoch() const;

  // The workload id a family is verified for ("mlx_llm", ...).
  static std::string_view workloadID(Family family) noexcept;
  // The snapshot digest a "kokoro-82m-mlx" entry must carry.
  static std::string_view expectedSpeechTreeSHA256() noexcept;

  // Not empty, at most 64 characters, only ASCII letters, digits, ".", "_", "-".
  static bool isPlausibleID(std::string_view id) noexcept;

 private:
  struct Contents {
    IdSet retired;
    std::array<IdSet, kFamilyCount> verified;
    std::string epoch;
    bool operator==(const Contents&) const = default;
  };

  mutable std::mutex mutex_;
  Contents contents_;
};

}  // namespace tolvane
