/*
 * Works by elimination, returning false at the first probe that fails. File types are tested
 * before anything is opened, and vhost-vsock is only looked for, not opened.
 */
#include "tool-executor-service/host_virtualization.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "platform/posix/unique_fd.h"

namespace tolvane {
namespace {

constexpr int kStableKvmApiVersion = 12;
constexpr int kMinimumGuestCpus = 4;

bool isCharacterDevice(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

}  // namespace

bool hostSupportsVirtualization(const std::filesystem::path& devRoot) {
  const auto kvmPath = devRoot / "kvm";
  if (!isCharacterDevice(kvmPath)) return false;
  // stat follows symbolic links but O_NOFOLLOW does not, so a "kvm" that links to a device passes
  // the test above and fails here.
  posix::UniqueFd kvm(::open(kvmPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (kvm.get() < 0) return false;
  if (::ioctl(kvm.get(), KVM_GET_API_VERSION, 0) != kStableKvmApiVersion) return false;
  // KVM_CAP_NR_VCPUS is the recommended maximum; 0 means "not reported".
  const int cpus = ::ioctl(kvm.get(), KVM_CHECK_EXTENSION, KVM_CAP_NR_VCPUS);
  // Only a reported count of 1 to 3 rejects the host; 0 and a failed query (-1) both pass.
  if (cpus > 0 && cpus < kMinimumGuestCpus) return false;
  return isCharacterDevice(devRoot / "vhost-vsock");
}

}  // namespace tolvane
