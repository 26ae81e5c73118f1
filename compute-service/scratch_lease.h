#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace tolvane {

// Proof that this process owns a private scratch directory: an exclusive
// flock on the lock file beside it (".<name>.lock" in the same parent). The
// lock goes away with the descriptor, so a crashed process leaves a directory
// the next process can reclaim; the reclaimer then removes the dead process's
// lock file too, while holding its lock.
class ComputeServiceScratchLease {
 public:
  ~ComputeServiceScratchLease();
  ComputeServiceScratchLease(const ComputeServiceScratchLease&) = delete;
  ComputeServiceScratchLease& operator=(const ComputeServiceScratchLease&) = delete;

  int descriptor() const { return descriptor_; }

  // "tv-request-scratch-" followed by 1 to 10 ASCII digits, nothing else.
  static bool validName(std::string_view name);
  // Locks the lock file of `name` in `parent`. Nothing when the name is not
  // valid, the lock file is a link, not a regular file, not ours, has more
  // than one link, or another process holds the lock.
  static std::unique_ptr<ComputeServiceScratchLease> lock(const std::filesystem::path& parent, std::string_view name);
  // Takes this process's lease and reclaims the directories and lock files
  // of dead processes in `parentDirectory`. Nothing when the own lock cannot be taken
  // or a stale directory cannot be reclaimed.
  static std::unique_ptr<ComputeServiceScratchLease> acquire(const std::filesystem::path& parentDirectory,
                                                             std::string_view name);

  // The lease of this process for its private scratch directory, acquired on
  // first use in the service's temporary directory and held until exit.
  // Null when the process cannot hold its scratch.
  static const ComputeServiceScratchLease* processLease();

 private:
  explicit ComputeServiceScratchLease(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
};

}  // namespace tolvane
