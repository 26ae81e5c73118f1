#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/exec/clock.h"

namespace tolvane {

// Sealed manifests already used, kept on disk in the service's data folder so
// that a replay is refused even by another service process (each process
// retires after its claim, so a cache in memory protects nothing). Entries are
// kept until the manifest's expiry plus the clock skew; access is serialised
// with flock and every change is written atomically and synced.
class SealedManifestReplayLedger {
 public:
  explicit SealedManifestReplayLedger(std::filesystem::path folder);

  // Records the use and returns true, or returns false when the nonce was
  // already used and is still kept. Entries kept until `now` or earlier are dropped.
  bool recordFirstUse(const std::string& taskID, std::int64_t attempt, const std::string& nonce,
                      exec::WallTime keepUntil, exec::WallTime now);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::filesystem::path lockFile_;
};

}  // namespace tolvane
