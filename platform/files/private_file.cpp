/*
 * Writes private files under names that must be new, removing whatever was partly written on
 * failure. The unique variant builds a random name, uses the same write, and turns exceptions into
 * an empty result.
 */
#include "platform/files/private_file.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane::files {

void writeNewPrivateFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  // O_EXCL refuses an existing name, links included. This fails before the try block, so the
  // cleanup below can only remove a file created here.
  posix::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), file.string());
  try {
    posix::writeAll(fd.get(), bytes);
    // Some file systems report a failed write only at close, so its result counts too.
    if (fd.close() != 0) throw std::system_error(errno, std::generic_category(), file.string());
  } catch (...) {
    // The error_code overload does not throw for file system errors, so the original exception is
    // the one that gets out.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    throw;
  }
}

std::optional<std::filesystem::path> writeUniquePrivateFile(const std::filesystem::path& directory,
                                                            std::string_view prefix, std::string_view suffix,
                                                            std::span<const std::uint8_t> bytes) {
  try {
    const std::filesystem::path file =
        (directory / (std::string(prefix) + Uuid::random().uppercase() + std::string(suffix))).lexically_normal();
    writeNewPrivateFile(file, bytes);
    return file;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tolvane::files
