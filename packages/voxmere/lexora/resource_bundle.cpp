/*
 * Locates the resource folder on disk and reads files from it into memory. The search builds a
 * list of candidate parents from the path of the executable and of the binary holding this code,
 * and the first that contains the bundle wins. Failures while searching count as "not here" and
 * yield an absent value, whereas failures while reading a file throw.
 */
#include "packages/voxmere/lexora/resource_bundle.h"

#include "platform/posix/unique_fd.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane::voxmere::lexora {
namespace {

std::optional<std::filesystem::path> executableDirectory() {
  std::error_code ec;
  // On Linux this link names the running executable, whatever the working directory or the command
  // line says.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> codeDirectory() {
  Dl_info info{};
  // The address of a function in this library leads to the shared object or executable that
  // contains it. dladdr signals failure with 0, not with errno.
  if (dladdr(reinterpret_cast<void*>(&moduleBundle), &info) == 0 || !info.dli_fname) return std::nullopt;
  std::error_code ec;
  // The loader may report a relative or symlinked path, so it is resolved before its parent is
  // taken.
  auto path = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return std::nullopt;
  return path.parent_path();
}

std::optional<ResourceBundle> searchBundle() {
  std::vector<std::optional<std::filesystem::path>> places;
  auto exeDir = executableDirectory();
  if (exeDir) {
    // An executable in /opt/x/bin leads to /opt/x/share/tolvane.
    places.push_back(*exeDir / ".." / "share" / "tolvane");
    // Services installed as <prefix>/libexec/tolvane/<name>.
    places.push_back(*exeDir / ".." / ".." / "share" / "tolvane");
  }
  places.push_back(codeDirectory());
  places.push_back(exeDir);
  for (const auto& place : places) {
    if (!place) continue;
    std::error_code ec;
    auto candidate = *place / kBundleName;
    // The error-code form makes an unreadable place count as missing, so the search moves on. The
    // ".." parts are folded away as text after the check has succeeded.
    if (std::filesystem::is_directory(candidate, ec)) return ResourceBundle(candidate.lexically_normal());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> ResourceBundle::find(std::string_view name, std::string_view extension) const {
  auto path = directory_ / (std::string(name) + "." + std::string(extension));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

const std::optional<ResourceBundle>& moduleBundle() {
  // Initialised once, even with several threads calling. An absent result is kept too, so a bundle
  // installed later is not noticed until the process restarts.
  static const std::optional<ResourceBundle> bundle = searchBundle();
  return bundle;
}

std::string readResource(const std::filesystem::path& path, std::uintmax_t maxBytes) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) posix::throwErrno(errno, "open lexicon resource");
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::system_error(ec, "size of " + path.string());
  // A file of exactly maxBytes is still accepted.
  if (size > maxBytes) throw std::system_error(EFBIG, std::generic_category(), path.string());
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  // A read may return fewer bytes than asked for, so the loop continues from where the last one
  // stopped. An interrupted call is retried and is not an error.
  while (done < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      posix::throwErrno(errno, "read lexicon resource");
    }
    // The file can end before the measured size if it shrank meanwhile; the resize below then cuts
    // off the unused zero bytes.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

}  // namespace tolvane::voxmere::lexora
