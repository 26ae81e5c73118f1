// The G2P module's resource folder "Voxmere_Lexora.bundle": the lexicon
// files and the tagger's word list, found by resource name and extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvane::voxmere::lexora {

inline constexpr std::string_view kBundleName = "Voxmere_Lexora.bundle";

class ResourceBundle {
 public:
  explicit ResourceBundle(std::filesystem::path directory) : directory_(std::move(directory)) {}
  const std::filesystem::path& directory() const { return directory_; }
  // `<directory>/<name>.<extension>` when it is a regular file.
  std::optional<std::filesystem::path> find(std::string_view name, std::string_view extension) const;

 private:
  std::filesystem::path directory_;
};

// The installed bundle, searched once per process in this order: the
// application's resource folder (<exe dir>/../share/tolvane, or
// <exe dir>/../../share/tolvane for a service in libexec/tolvane), the folder of
// the binary that holds this code, and the application's own folder. Absent
// when none of them has it; callers turn that into their own typed error.
const std::optional<ResourceBundle>& moduleBundle();

// Reads a whole resource file, refusing files over `maxBytes` before reading.
// Read failures throw std::system_error.
std::string readResource(const std::filesystem::path& path, std::uintmax_t maxBytes);

}  // namespace tolvane::voxmere::lexora
