#pragma once

#include <filesystem>
#include <system_error>

namespace tolvane::posix {

// Removes `path` and everything beneath it through directory descriptors
// (openat/unlinkat), never following a symbolic link: a link is removed, not
// its target, even when it is swapped in while the walk runs. A missing path
// is not an error. Returns the first error met (the walk continues past it).
std::error_code removeTree(const std::filesystem::path& path);

}  // namespace tolvane::posix
