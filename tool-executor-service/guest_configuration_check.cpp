/*
 * Decides whether the files of a base bundle or of its clone describe a guest that this host could
 * run, and returns that machine's configuration. Both entry points go through the check template,
 * and differ in the lease type, the refusal exception and its texts, and whether storage is opened
 * for writing. The template looks at the hardware model, the identifier, the variable store, the
 * disk and then the CPU and memory limits, and throws at the first that does not fit.
 * HostGuestLimits::probe supplies the limits of the real host.
 */
#include "tool-executor-service/guest_configuration_check.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {
namespace {

constexpr std::size_t kHardwareModelMaxBytes = 1'048'576;
constexpr std::size_t kMachineIdentifierMaxBytes = 16'384;
constexpr std::uint64_t kSectorBytes = 512;

// Variable-store sizes of the UEFI firmware builds each architecture uses:
// the 2 MiB and 4 MiB x86 builds, and the padded 64 MiB flash of arm64.
struct FirmwareStore {
  std::string_view architecture;
  std::string_view machineType;
  std::array<std::uint64_t, 2> variableStoreBytes;
};
// arm64 has a single size, written twice to fill the array, so the lookup needs no special case.
constexpr FirmwareStore kFirmware[] = {
    {"x86_64", "q35", {131'072, 540'672}},
    {"aarch64", "virt", {67'108'864, 67'108'864}},
};

const FirmwareStore* firmwareFor(std::string_view architecture) {
  for (const auto& firmware : kFirmware)
    if (firmware.architecture == architecture) return &firmware;
  return nullptr;
}

// The two refusals whose wording and exception type depend on whether the base or the clone is
// checked.
struct Messages {
  std::string hardwareModel;
  std::string machineIdentifier;
};

// A JSON object of exactly "architecture" and "machine", naming a machine
// type of this host's architecture; anything else is no model.
std::optional<std::pair<std::string, std::string>> hardwareModel(const std::vector<std::uint8_t>& bytes,
                                                                   const HostGuestLimits& host) {
  // A JsonError raised in here becomes "no model", so the caller has one refusal for bad text and
  // bad content alike.
  try {
    const auto document = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Exactly two members, both of them required below, leaves no room for an unknown key.
    if (!document.is_object() || document.size() != 2) return std::nullopt;
    const auto architecture = json::requireString(document, "architecture");
    const auto machine = json::requireString(document, "machine");
    const auto* firmware = firmwareFor(architecture);
    // Being listed is not enough: "aarch64" with "virt" is a valid pair, yet it is refused on an
    // x86_64 host.
    if (!firmware || firmware->machineType != machine || architecture != host.architecture) return std::nullopt;
    return std::pair{architecture, machine};
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits, nothing around them, not all zero.
std::optional<std::string> smbiosUuid(const std::vector<std::uint8_t>& bytes) {
  // 32 digits and 4 dashes. A trailing line end makes 37 bytes and is refused here, before any
  // character is looked at.
  if (bytes.size() != 36) return std::nullopt;
  bool allZero = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else {
      if (!isHex(c)) return std::nullopt;
      allZero = allZero && c == '0';
    }
  }
  if (allZero) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

// Opens a held component anew through its descriptor path, with the access
// the guest would get, and proves it is the very file that is held.
posix::UniqueFd reopenHeld(const std::string& descriptorPath, bool writable, const std::string& what) {
  // Opening again, instead of duplicating the held descriptor, makes the kernel check the
  // requested access. O_NONBLOCK keeps the open from waiting should the path lead to a FIFO.
  posix::UniqueFd fd(::open(descriptorPath.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw GuestConfigurationError("the " + what + " could not be attached");
  struct stat reopened {}, held {};
  // The path's last part is the number of the held descriptor: one ending in "/7" gives 7.
  const int heldNumber = std::atoi(descriptorPath.substr(descriptorPath.rfind('/') + 1).c_str());
  // Equal device and inode numbers identify one and the same file, and contents are not compared.
  // Anything but a regular file is refused too.
  if (::fstat(fd.get(), &reopened) != 0 || ::fstat(heldNumber, &held) != 0 || reopened.st_dev != held.st_dev ||
      reopened.st_ino != held.st_ino || !S_ISREG(reopened.st_mode))
    throw GuestConfigurationError("the " + what + " could not be attached");
  return fd;
}

// A short read counts as failure, so callers never examine a partly filled buffer.
bool readAt(int fd, std::uint8_t* out, std::size_t size, off_t offset) {
  return ::pread(fd, out, size, offset) == static_cast<ssize_t>(size);
}

std::uint64_t littleEndian64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  // Starts at the most significant byte, p[7]. If only p[2] is set, to 0x08, the result is
  // 0x080000, or 524,288.
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Accepts the store only if its file size is one the architecture's firmware uses and its volume
// header is plausible. The length in that header may be smaller than the file, but neither zero
// nor larger. Returns the file size, not the volume's length.
std::uint64_t firmwareVariableStore(const std::string& path, bool writable, const FirmwareStore& firmware) {
  const auto fd = reopenHeld(path, writable, "auxiliary storage");
  struct stat status {};
  ::fstat(fd.get(), &status);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const auto& sizes = firmware.variableStoreBytes;
  // A firmware volume header: its length at byte 32, "_FVH" at byte 40.
  std::uint8_t header[48];
  if (std::find(sizes.begin(), sizes.end(), size) == sizes.end() || !readAt(fd.get(), header, sizeof header, 0) ||
      std::memcmp(header + 40, "_FVH", 4) != 0 || littleEndian64(header + 32) == 0 ||
      littleEndian64(header + 32) > size)
    throw GuestConfigurationError("the auxiliary storage is not a UEFI variable store of a known size");
  return size;
}

std::uint64_t rawDisk(const std::string& path, bool writable) {
  const auto fd = reopenHeld(path, writable, "disk image");
  struct stat status {};
  ::fstat(fd.get(), &status);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // One of the signatures below sits at byte 64, so the head has to reach beyond it.
  std::uint8_t head[72] = {};
  // A non-empty file of whole sectors has at least 512 bytes, so the 72-byte read fails only on a
  // real read error or a file that shrank meanwhile.
  if (size == 0 || size % kSectorBytes != 0 || !readAt(fd.get(), head, sizeof head, 0))
    throw GuestConfigurationError("the disk image is not a raw disk image");
  // The headers of the image formats QEMU would otherwise have to interpret.
  const bool formatted = std::memcmp(head, "QFI\xfb", 4) == 0 || std::memcmp(head, "KDMV", 4) == 0 ||
                         std::memcmp(head, "vhdxfile", 8) == 0 || std::memcmp(head, "conectix", 8) == 0 ||
                         std::memcmp(head + 64, "\x7f\x10\xda\xbe", 4) == 0 || std::memcmp(head, "QED\0", 4) == 0;
  if (formatted) throw GuestConfigurationError("the disk image is not a raw disk image");
  return size;
}

// Lease is whatever holds the components open (the bundle's lease or the clone), and Refusal the
// exception its callers expect for a bad model or identifier. Other misfits found here are
// GuestConfigurationError, and the lease's own errors pass through.
template <class Lease, class Refusal>
GuestMachineConfiguration check(const Lease& lease, const ToolGuestInstallRecord& record, const HostGuestLimits& host,
                                bool writableDisk, const Messages& messages) {
  // Asserted before the first read and again after the last check, so the result is returned only
  // if the components are still the ones held at the end.
  lease.assertStillBound();
  // The model comes first because its architecture selects the firmware sizes further down. Once
  // it is accepted, firmwareFor cannot return null for it.
  const auto model = hardwareModel(lease.readData("HardwareModel", kHardwareModelMaxBytes), host);
  if (!model) throw Refusal(messages.hardwareModel);
  const auto uuid = smbiosUuid(lease.readData("MachineIdentifier", kMachineIdentifierMaxBytes));
  if (!uuid) throw Refusal(messages.machineIdentifier);

  // Display and device counts keep the struct's defaults, since nothing in the bundle can change
  // them.
  GuestMachineConfiguration configuration;
  configuration.architecture = model->first;
  configuration.machineType = model->second;
  configuration.smbiosUuid = *uuid;
  // The guest writes its UEFI variables: only the clone's may be writable.
  configuration.firmwareVariableStoreBytes =
      firmwareVariableStore(lease.descriptorPath("AuxiliaryStorage"), writableDisk, *firmwareFor(model->first));
  configuration.diskBytes = rawDisk(lease.descriptorPath("Disk.img"), writableDisk);
  configuration.diskReadOnly = !writableDisk;
  configuration.cpuCount = record.cpuCount;
  configuration.memoryBytes = record.memoryBytes;

  // Both limits are inclusive: 4 CPUs pass on a host that allows 4 and are refused on one that
  // allows 3.
  if (configuration.cpuCount < 1 || configuration.cpuCount > host.maximumCpus)
    throw GuestConfigurationError("the virtual machine's CPU count is more than this machine allows");
  if (configuration.memoryBytes > host.maximumMemoryBytes)
    throw GuestConfigurationError("the virtual machine's memory size is more than this machine allows");
  lease.assertStillBound();
  return configuration;
}

}  // namespace

GuestConfigurationError::GuestConfigurationError(const std::string& message)
    : DomainError(std::string(kDomain), 1, message) {}

// A query that fails leaves its field empty or zero, or for KVM the CPU count as it was. An empty
// architecture matches no model and zero CPUs admit no guest, so an unknown host refuses instead
// of guessing.
HostGuestLimits HostGuestLimits::probe(const std::filesystem::path& devRoot) {
  HostGuestLimits limits;
  struct utsname name {};
  if (::uname(&name) == 0) limits.architecture = name.machine;
  // sysconf answers -1 on failure, which becomes 0 here.
  limits.maximumCpus = std::max(0L, ::sysconf(_SC_NPROCESSORS_ONLN));
  // Where KVM cannot be opened, the online CPU count stands alone. O_NOFOLLOW refuses a symbolic
  // link in the device's place.
  posix::UniqueFd kvm(::open((devRoot / "kvm").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (kvm.get() >= 0) {
    const int kvmMaximum = ::ioctl(kvm.get(), KVM_CHECK_EXTENSION, KVM_CAP_MAX_VCPUS);
    // KVM can only lower the count: 16 online CPUs with a KVM limit of 8 give 8, and a limit of
    // 1,024 leaves 16. An error or a zero answer is ignored.
    if (kvmMaximum > 0) limits.maximumCpus = std::min<std::int64_t>(limits.maximumCpus, kvmMaximum);
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageBytes = ::sysconf(_SC_PAGESIZE);
  // Widened before multiplying: 4,194,304 pages of 4,096 bytes are 17,179,869,184 bytes, which 32
  // bits could not hold.
  if (pages > 0 && pageBytes > 0) limits.maximumMemoryBytes = static_cast<std::uint64_t>(pages) * pageBytes;
  return limits;
}

GuestMachineConfiguration checkBaseConfiguration(const ToolGuestValidatedBundle& base, const HostGuestLimits& host) {
  return check<ToolGuestBundleLease, ToolGuestBundleError>(
      *base.components, base.record, host, false,
      {"the hardware model is invalid or unsupported on this computer", "the machine identifier is invalid"});
}

GuestMachineConfiguration checkCloneConfiguration(const ToolGuestDisposableClone& clone,
                                                  const ToolGuestInstallRecord& record, const HostGuestLimits& host) {
  // CPU count and memory come from the record the caller passes, while the files are read from the
  // clone. The true opens both the disk and the variable store for writing.
  return check<ToolGuestDisposableClone, ToolGuestCloneError>(
      clone, record, host, true,
      {"the cloned hardware model is invalid or unsupported on this computer", "the cloned machine identifier is invalid"});
}

}  // namespace tolvane
