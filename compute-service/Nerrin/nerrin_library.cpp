#include "compute-service/Nerrin/nerrin_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/crypto/sha256.h"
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
  return "The engine failed.";
}

// Hashes the whole file through the descriptor with pread, leaving the file
// offset alone for the loader.
std::string hashDescriptor(int fd) {
  crypto::Sha256 sha;
  std::array<std::uint8_t, 1 << 16> buffer;
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read engine library");
    }
    if (n == 0) break;
    sha.update(crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  crypto::Sha256Digest digest = sha.finish();
  return crypto::toHex(digest);
}

template <class F>
F lookup(void* handle, const char* name) {
  return reinterpret_cast<F>(::dlsym(handle, name));
}

}  // namespace

PilotError::PilotError(PilotErrorKind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

NerrinLibrary::NerrinLibrary(const std::filesystem::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) throw PilotError(PilotErrorKind::libraryUnavailable);
    throw std::system_error(errno, std::generic_category(), "open engine library");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw PilotError(PilotErrorKind::libraryUnavailable);
  std::string revision = hashDescriptor(fd.get());

  std::string viaDescriptor = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(viaDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw PilotError(PilotErrorKind::libraryUnavailable);

  auto abi = lookup<std::int32_t (*)()>(handle, "nerrin_abi_version");
  auto create = lookup<CreateFn>(handle, "nerrin_service_create");
  auto start = lookup<StartFn>(handle, "nerrin_service_start");
  auto release = lookup<FreeFn>(handle, "nerrin_service_free");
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
