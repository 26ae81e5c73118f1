#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

// Refusals of the bundle format. File-system errors (std::system_error) from
// reading and writing pass through unchanged.
class XPCBoundedFileBundleError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kBoundedFileBundle;
  enum class Kind {
    malformed,    // arguments out of range, not a non-empty regular file, bad header, short data
    tooLarge,     // a size or total above the byte limit, or a bundle length out of range
    unavailable,  // an output file cannot be created
  };
  explicit XPCBoundedFileBundleError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const XPCBoundedFileBundleError& a, const XPCBoundedFileBundleError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

// Several regular files packed into one so that they cross the IPC link as a
// single descriptor. Layout (big-endian, nothing between or after):
//   "TVXPCFB1" | u32 N (1..maxFiles) | N x u64 member size (>= 1) | bodies in order
// Members carry no names: order is their only identity.
//
// Every path is opened exactly once, without following a final symbolic link,
// and checked through its descriptor; the bytes copied are the bytes of the
// file that was checked, whatever happens to the path afterwards.
struct XPCBoundedFileBundle {
  static constexpr char magic[9] = "TVXPCFB1";
  static constexpr std::int64_t headerBytes = 12;
  static constexpr std::size_t copyPieceBytes = 1'048'576;

  // Runs after pack's size pass and after unpack's header check: the window in
  // which a file may change under a check, which tests widen on purpose.
  using AfterCheck = std::function<void()>;

  // Writes `destination` (mode 0600). On any error after the destination
  // exists, it is removed before the error is rethrown.
  static void pack(const std::vector<std::filesystem::path>& files, const std::filesystem::path& destination,
                   std::int64_t maximumFiles, std::int64_t maximumTotalBytes, const AfterCheck& afterCheck = {});

  // Validates the whole header against the bundle's length before creating
  // anything, then writes one 0600 file per member into `directory`, named
  // "tv-xpc-<purpose>-<UUID>-<index>.<fileExtension>". A failed call leaves no
  // output behind; the bundle itself is never modified.
  static std::vector<std::filesystem::path> unpack(const std::filesystem::path& bundle,
                                                   const std::filesystem::path& directory,
                                                   const std::string& fileExtension, std::int64_t maximumFiles,
                                                   std::int64_t maximumTotalBytes, const std::string& purpose,
                                                   const AfterCheck& afterCheck = {});
  // The same for a bundle that arrived as a descriptor over the IPC link; it
  // is read from its current offset, which must be the start.
  static std::vector<std::filesystem::path> unpack(posix::UniqueFd bundle, const std::filesystem::path& directory,
                                                   const std::string& fileExtension, std::int64_t maximumFiles,
                                                   std::int64_t maximumTotalBytes, const std::string& purpose,
                                                   const AfterCheck& afterCheck = {});

  // unpack's header check on a whole bundle in memory: the member sizes in
  // order, or XPCBoundedFileBundleError as unpack would refuse the bundle.
  static std::vector<std::int64_t> memberSizes(std::span<const std::uint8_t> bundle, std::int64_t maximumFiles,
                                               std::int64_t maximumTotalBytes);
};

}  // namespace tolvane
