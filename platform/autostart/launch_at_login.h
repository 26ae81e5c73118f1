// Registers the app as a login item: an XDG autostart entry
// ("$XDG_CONFIG_HOME/autostart/<entry name>.desktop", the app names it by its
// bundle identifier) that starts the running executable when the owner logs
// in. Follows the run setting launchAtLogin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

class LaunchAtLoginManager {
 public:
  // The user's autostart folder and the running executable.
  explicit LaunchAtLoginManager(std::string entryName);
  LaunchAtLoginManager(std::string entryName, std::filesystem::path autostartFolder,
                       std::filesystem::path executable);

  // Writes or removes the entry. A refusal (unwritable folder, an executable
  // path an entry cannot express) leaves the item as it was and answers false;
  // the run setting keeps the owner's choice either way.
  bool setEnabled(bool enabled);

  std::filesystem::path entryFile() const;
  // The entry's text for `executable`; none when its path holds a line break.
  static std::optional<std::string> desktopEntry(const std::filesystem::path& executable);

 private:
  std::string entryName_;
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

}  // namespace tolvane
