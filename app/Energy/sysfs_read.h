// Small, bounded reads of kernel attribute files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::sysfs {

// The first line of the file without its line break; nothing when the file
// cannot be read. Reads at most 4 KiB: attributes are short.
std::optional<std::string> readLine(const std::filesystem::path& file);
// The first line as a decimal integer; nothing when it is not one.
std::optional<std::int64_t> readInteger(const std::filesystem::path& file);

}  // namespace tolvane::sysfs
