#include "platform/files/xdg_folders.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tolvane::files {

std::filesystem::path xdgBaseFolder(XdgBase base) {
  struct Rule {
    const char* variable;
    const char* underHome;
  };
  static constexpr Rule rules[] = {
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_STATE_HOME", ".local/state"},
      {"XDG_CACHE_HOME", ".cache"},
  };
  const Rule& rule = rules[static_cast<int>(base)];
  if (const char* value = std::getenv(rule.variable); value != nullptr && value[0] == '/') return value;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / rule.underHome;
  }
  throw std::runtime_error(std::string("no folder for per-user files: neither ") + rule.variable + " nor HOME is set");
}

}  // namespace tolvane::files
