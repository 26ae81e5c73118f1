/*
 * Opens the engine library, checks it, hashes it and binds its functions by name. The constructor
 * keeps to one descriptor: file type, owner and mode, then the SHA-256, then the load all refer to
 * the same opened file, and the checks must stay ahead of the load because loading can already run
 * the library's code. The image and chat policy functions are optional, so callers have to test
 * for them. Function pointers from the getters must not be used once the destructor has closed the
 * handle.
 */
#include "compute-service/Nerrin/nerrin_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/crypto/sha256.h"
#include "platform/posix/descriptor_loader.h"
#include "platform/posix/unique_fd.h"

namespace tolvane::compute {
namespace {

const char* describe(PilotErrorKind kind) {
  switch (kind) {
    case PilotErrorKind::libraryUnavailable: return "The engine library is unavailable.";
    case PilotErrorKind::incompatibleRuntime: return "The engine library is incompatible.";
    case PilotErrorKind::refused: return "The engine refused the request.";
    case PilotErrorKind::malformedEnvelope: return "The engine sent a malformed document.";
  }
  // Reached only by a value outside the enum; leaving out a default lets the compiler warn about a
  // new kind without a sentence.
  return "The engine failed.";
}

template <class F>
F lookup(void* handle, const char* name) {
  return reinterpret_cast<F>(::dlsym(handle, name));
}

// Code anyone but root or the service's account could change is not mapped.
void checkTrusted(const struct stat& st, const std::filesystem::path& path, const char* what) {
  const std::string named = std::string(what) + " \u201c" + path.string() + "\u201d";
  switch (posix::codeFileTrust(st)) {
    case posix::CodeFileTrust::trusted: return;
    case posix::CodeFileTrust::wrongOwner:
      throw PilotError(PilotErrorKind::libraryUnavailable,
                       named + " is owned by uid " + std::to_string(st.st_uid) +
                           ", neither root nor the service's account.");
    case posix::CodeFileTrust::writableByOthers:
      throw PilotError(PilotErrorKind::libraryUnavailable, named + " is writable by its group or by others.");
  }
}

}  // namespace

PilotError::PilotError(PilotErrorKind kind) : KindDomainError(kDomain, kind, describe(kind)) {}
PilotError::PilotError(PilotErrorKind kind, const std::string& message) : KindDomainError(kDomain, kind, message) {}

NerrinLibrary::NerrinLibrary(const std::filesystem::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // An absent file or folder is reported as an unavailable library; other errors, such as
    // EACCES, keep their errno in a system_error.
    if (errno == ENOENT || errno == ENOTDIR) throw PilotError(PilotErrorKind::libraryUnavailable);
    throw std::system_error(errno, std::generic_category(), "open engine library");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw PilotError(PilotErrorKind::libraryUnavailable);
  checkTrusted(st, path, "The engine library");
  // A bare file name has no parent, and stat on an empty path fails, so the current directory is
  // checked instead.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  struct stat folderStat {};
  if (::stat(folder.c_str(), &folderStat) != 0) throw PilotError(PilotErrorKind::libraryUnavailable);
  checkTrusted(folderStat, folder, "The engine library's folder");
  std::string revision = crypto::sha256HexOfDescriptor(fd.get());

  void* handle = posix::dlopenDescriptor(fd.get(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw PilotError(PilotErrorKind::libraryUnavailable);

  auto abi = lookup<std::int32_t (*)()>(handle, "nerrin_abi_version");
  auto create = lookup<CreateFn>(handle, "nerrin_service_create");
  auto start = lookup<StartFn>(handle, "nerrin_service_start");
  auto release = lookup<FreeFn>(handle, "nerrin_service_free");
  // The null test on abi has to come before the call. A throwing constructor runs no destructor,
  // so this branch closes the handle itself.
  if (abi == nullptr || abi() != kNerrinAbiVersion || create == nullptr || start == nullptr || release == nullptr) {
    ::dlclose(handle);
    throw PilotError(PilotErrorKind::incompatibleRuntime);
  }
  handle_ = handle;
  revision_ = std::move(revision);
  create_ = create;
  start_ = start;
  free_ = release;
  startRgb_ = lookup<StartRgbFn>(handle, "nerrin_service_start_rgb");
  imageGeometry_ = lookup<ImageGeometryFn>(handle, "nerrin_service_image_geometry");
  auto policy = lookup<std::int32_t (*)()>(handle, "nerrin_service_mlx_policy_version");
  // Only version 1 counts: an absent function, 0 or 2 all give false.
  supportsMlxChatPolicy_ = policy != nullptr && policy() == 1;
}

NerrinLibrary::~NerrinLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::filesystem::path NerrinLibrary::defaultPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "libnerrin.so";
  return self.parent_path() / "libnerrin.so";
}

}  // namespace tolvane::compute
