#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

namespace tolvane::files {

// Replaces the file at `path` with `bytes`: writes a new file beside it, syncs
// it, renames it over `path` and syncs the folder, so after a crash at any
// point the file holds either its old or its new content, never a mix. The
// new file gets `mode`. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode);

// Creates `folder` and its missing parents; the folder itself gets `mode`
// (e.g. 0700) even when it already existed. Throws std::system_error.
void createPrivateFolder(const std::filesystem::path& folder, mode_t mode = 0700);

#if TOLVANE_TESTING
namespace testing {
// Called after the new file is written and synced, just before the rename:
// tests end the process here to stand for a crash. Null to clear.
void setBeforeRenameHook(void (*hook)(const std::filesystem::path& temporary));
}  // namespace testing
#endif

}  // namespace tolvane::files
