#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// Creates, checks and empties the private scratch directory of this process.
// Nothing here follows a symbolic link: a link where a directory belongs is
// refused, and removal unlinks links instead of walking into them.
struct ComputeServiceScratchGuard {
  // What a newly admitted claim finds in the scratch. An exclusive claim has
  // the process to itself and starts from an empty scratch; a provisional
  // claim joins a chat batch whose rows still use it (the batch's one model
  // copy is made and read there), so it is left as it is and emptied when the
  // whole batch has ended.
  enum class Contents { empty, keptForTheBatch };

  // Creates (0700) or re-checks this process's scratch directory under
  // `parentDirectory`, empties it unless `contents` keeps it, and returns it;
  // nothing when the path is a link or not a directory, or it cannot be
  // created, chmodded or emptied.
  static std::optional<std::filesystem::path> prepareAndVerify(const std::filesystem::path& parentDirectory,
                                                               Contents contents = Contents::empty);
  // Empties a real directory and proves it empty. Every entry is tried; any
  // entry that cannot be removed makes the result false.
  static bool scrubAndVerify(const std::filesystem::path& directory);
  // Scrubs the private scratch root after re-checking that it is on protected
  // storage.
  static bool scrubPrivateScratchRoot();

  // The names in a directory (hidden ones included); nothing when it cannot
  // be read.
  static std::optional<std::vector<std::string>> list(const std::filesystem::path& directory);
};

}  // namespace tolvane
