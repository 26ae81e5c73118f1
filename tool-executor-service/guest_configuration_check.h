#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/Execution/tool_guest_bundle_lease.h"
#include "app/Execution/tool_guest_disposable_clone.h"
#include "app/Execution/tool_guest_install_record.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// What this host lets a KVM guest have.
struct HostGuestLimits {
  std::string architecture;  // uname's machine: "x86_64" or "aarch64"
  std::int64_t maximumCpus = 0;
  std::uint64_t maximumMemoryBytes = 0;

  // Online CPUs (capped by KVM's own vCPU limit when /dev/kvm answers) and
  // physical memory. `devRoot` is "/dev" outside tests.
  static HostGuestLimits probe(const std::filesystem::path& devRoot = "/dev");
};

// The no-network guest a bundle describes, as QEMU/KVM would be given it:
// nothing here is ever started.
//  - "HardwareModel": {"architecture": ..., "machine": ...}, the machine type
//    that belongs to the architecture ("q35" for x86_64, "virt" for
//    aarch64), which must be this host's.
//  - "MachineIdentifier": the SMBIOS system UUID in its 36-character form,
//    not the nil UUID.
//  - "AuxiliaryStorage": a UEFI variable store: a firmware volume ("_FVH")
//    of a size the architecture's firmware uses.
//  - "Disk.img": a raw disk image (whole sectors, no image-format header),
//    attached read-only for the base and read-write for a clone.
//  - one virtio block device, one 1920x1080 display at 80 pixels per inch,
//    virtio entropy, a memory balloon, one vsock device, no network device,
//    no shared directory.
struct GuestMachineConfiguration {
  std::string architecture;
  std::string machineType;
  std::string smbiosUuid;
  std::int64_t cpuCount = 0;
  std::uint64_t memoryBytes = 0;
  std::uint64_t firmwareVariableStoreBytes = 0;
  std::uint64_t diskBytes = 0;
  bool diskReadOnly = true;
  int displayWidth = 1920;
  int displayHeight = 1080;
  int displayPixelsPerInch = 80;
  int blockDevices = 1;
  int entropyDevices = 1;
  int memoryBalloonDevices = 1;
  int socketDevices = 1;
  int networkDevices = 0;
  int directoryShares = 0;
};

// A configuration this host cannot run, or a component that cannot be
// attached as one.
class GuestConfigurationError : public DomainError {
 public:
  static constexpr std::string_view kDomain = error_domain::kGuestMachineConfiguration;
  explicit GuestConfigurationError(const std::string& message);
};

// The base bundle's machine, disk read-only. Throws ToolGuestBundleError for
// a refused hardware model or machine identifier, the lease's own errors for
// a changed component, GuestConfigurationError for everything else.
GuestMachineConfiguration checkBaseConfiguration(const ToolGuestValidatedBundle& base, const HostGuestLimits& host);

// The same machine from a disposable clone, disk read-write; refusals of the
// model or identifier are ToolGuestCloneError.
GuestMachineConfiguration checkCloneConfiguration(const ToolGuestDisposableClone& clone,
                                                  const ToolGuestInstallRecord& record, const HostGuestLimits& host);

}  // namespace tolvane
