// Files a job leaves for its caller, and private copies that must not outlive
// the job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace tolvane::files {

// Creates `file` 0600 in one call (never over an existing name, never through
// a link) and writes `bytes`; a partly written file is removed. Throws
// std::system_error.
void writeNewPrivateFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// `bytes` as a new private file named `prefix`, an upper-case UUID and
// `suffix`, in `directory`; its path, or nothing when it cannot be written
// (no file is left then).
std::optional<std::filesystem::path> writeUniquePrivateFile(const std::filesystem::path& directory,
                                                            std::string_view prefix, std::string_view suffix,
                                                            std::span<const std::uint8_t> bytes);

// Removes a folder and everything in it when the scope ends, whatever the
// way out; errors of the removal are ignored. An empty path removes nothing.
struct RemovedOnExit {
  std::filesystem::path folder;
  explicit RemovedOnExit(std::filesystem::path path = {}) : folder(std::move(path)) {}
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;
  ~RemovedOnExit() {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace tolvane::files
