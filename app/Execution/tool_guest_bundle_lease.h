#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/tool_guest_install_record.h"
#include "platform/posix/unique_fd.h"

struct statx;

namespace tolvane {

// A snapshot of one file-system object; equal only when nothing that
// matters (place, size, links, owner, mode, times, immutable/append flags)
// changed.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t linkCount = 0;
  std::uint32_t owner = 0;
  std::uint16_t mode = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;
  std::uint64_t flags = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of `path` relative to `directory` (AT_FDCWD for a plain
// path), never following a final symbolic link; "" for the descriptor
// itself. Nothing when it cannot be examined.
std::optional<FileIdentity> identityAt(int directory, const char* path);
// The standardized form of a chosen directory path and why it is refused,
// if it is: a symbolic link on the path (or at its end), or no real directory.
struct ChosenDirectory {
  enum class Refusal { none, symbolicLink, notADirectory };
  std::filesystem::path standardized;
  Refusal refusal = Refusal::none;
};
ChosenDirectory standardizeChosenDirectory(const std::filesystem::path& path);

// Whether the object behind a descriptor carries an ACL beyond its mode
// bits (or a default ACL, for a directory). Throws std::system_error when
// the query fails for another reason than "not supported".
bool hasExtendedACL(int descriptor);

// Fills `bytes` (already sized) from offset 0 with positioned reads, so the
// descriptor's position is never used; false on a read error or an early end.
bool readExactly(int descriptor, std::vector<std::uint8_t>& bytes);

// The names in a directory without "." and "..", sorted, read through a
// second descriptor so the given one's position and lock stay untouched.
// Stops one name past `maximumCount`.
struct DirectoryListing {
  bool listed = false;
  bool tooMany = false;
  std::vector<std::string> names;
};
DirectoryListing listDirectory(int directory, std::size_t maximumCount);

// The facts of the volume an open directory lies on. A fact that cannot be
// learnt keeps its refusing default.
struct VolumeFacts {
  bool local = false;
  bool readOnly = true;
  bool supportsClones = false;
  // From the block device behind the file system: built into the machine,
  // not removable media, not on a bus that lets it be unplugged.
  bool internal = false;
  bool removable = true;
  bool ejectable = true;
};
using VolumeProbe = std::function<VolumeFacts(int directory)>;
// fstatfs/fstatvfs on the descriptor: clones on btrfs and on XFS, when a
// trial clone between two unnamed files there succeeds (XFS may be made
// without reflink); network and FUSE file systems are not local.
// The device facts come from sysfs for the descriptor's device.
VolumeFacts probeVolume(int directory);

// The bundle directory and its five files, held open from the moment they
// were examined, so every later step uses exactly those files and can prove
// that nothing was swapped, grown, re-linked or re-owned since.
class ToolGuestBundleLease {
 public:
  static constexpr std::array<std::string_view, 5> kRequiredFileNames = {
      "AuxiliaryStorage", "Disk.img", "HardwareModel", "InstallRecord.json", "MachineIdentifier"};

  // Opens the directory and the five components, refusing links and ACLs.
  static std::unique_ptr<ToolGuestBundleLease> open(const std::filesystem::path& bundle);

  void assertStillBound() const;
  // All bytes of one component, read through its descriptor; a size equal to
  // `maximumBytes` is allowed.
  std::vector<std::uint8_t> readData(std::string_view name, std::size_t maximumBytes) const;
  // "/dev/fd/N" of a held component, for tools that must open exactly it.
  std::string descriptorPath(std::string_view name) const;
  const FileIdentity& identity(std::string_view name) const;
  int descriptor(std::string_view name) const;
  // A copy-on-write clone of a held component, made in an unnamed file of
  // `directory` and linked under the same name only once complete, so no
  // half clone ever carries the name. Throws std::system_error.
  void cloneComponent(std::string_view name, int directory) const;

  const std::filesystem::path& bundlePath() const { return bundle_; }
  const FileIdentity& rootIdentity() const { return rootIdentity_; }
  int rootDescriptor() const { return root_.get(); }

 private:
  explicit ToolGuestBundleLease(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}

  std::filesystem::path bundle_;
  posix::UniqueFd root_;
  FileIdentity rootIdentity_;
  std::map<std::string, posix::UniqueFd, std::less<>> descriptors_;
  std::map<std::string, FileIdentity, std::less<>> identities_;
};

struct ToolGuestValidatedBundle {
  ToolGuestInstallRecord record;
  std::unique_ptr<ToolGuestBundleLease> components;
};

// Decides whether a provisioned guest bundle is trusted; the lease stays
// open in the result. Throws ToolGuestBundleError with the failed rule's
// message, std::system_error, or json::JsonError.
ToolGuestValidatedBundle openValidatedBundle(const std::filesystem::path& bundle,
                                             const VolumeProbe& probe = probeVolume);

}  // namespace tolvane
