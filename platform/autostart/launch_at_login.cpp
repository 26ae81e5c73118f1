/*
 * Turns the login item on by writing a desktop entry file and off by deleting it. The one-argument
 * constructor looks up the autostart folder and the running binary and hands both to the other
 * one, which just stores them; setEnabled then works from the stored paths. An empty path means
 * the lookup failed, and setEnabled answers it with false.
 */
#include "platform/autostart/launch_at_login.h"

#include "platform/crypto/bytes.h"
#include "platform/files/atomic_write.h"
#include "platform/files/xdg_folders.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

fs::path runningExecutable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

fs::path userAutostartFolder() {
  try {
    return files::xdgBaseFolder(files::XdgBase::config) / "autostart";
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

LaunchAtLoginManager::LaunchAtLoginManager(std::string entryName)
    : LaunchAtLoginManager(std::move(entryName), userAutostartFolder(), runningExecutable()) {}

LaunchAtLoginManager::LaunchAtLoginManager(std::string entryName, fs::path autostartFolder, fs::path executable)
    : entryName_(std::move(entryName)), folder_(std::move(autostartFolder)), executable_(std::move(executable)) {}

fs::path LaunchAtLoginManager::entryFile() const { return folder_ / (entryName_ + ".desktop"); }

std::optional<std::string> LaunchAtLoginManager::desktopEntry(const fs::path& executable) {
  // The Exec key: the path as one quoted argument (", `, $ and \ escaped
  // inside the quotes, % doubled), then the value's own escaping of \.
  std::string argument = "\"";
  // A path /a$b is "/a\$b" after this loop and "/a\\$b" after the next one; a backslash in the
  // path ends up as four.
  for (char c : executable.string()) {
    // A line break would end the Exec line and turn the rest of the path into lines of its own.
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  argument += '"';
  std::string value;
  for (char c : argument) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return "[Desktop Entry]\nType=Application\nName=Tolvane\nExec=" + value +
         "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}

bool LaunchAtLoginManager::setEnabled(bool enabled) {
  if (folder_.empty()) return false;
  std::error_code ec;
  if (!enabled) {
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    fs::remove(entryFile(), ec);
    return !ec;
  }
  // Tested after the removal branch, so an entry can still be removed when the executable is
  // unknown.
  if (executable_.empty()) return false;
  const auto entry = desktopEntry(executable_);
  if (!entry) return false;
  try {
    fs::create_directories(folder_);
    files::writeFileAtomically(entryFile(), crypto::toBytes(*entry), 0644);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace tolvane
