// Inputs of one request: bounded private copies of handed-over files
// (directly in the process's private scratch directory, mode 0600) and whole
// reads of small inputs. Result files for sealing are written by
// sealed::writePrivateResultFile with the kind's own error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// Why a handed-over input could not be copied; the code crossing the link is
// the case number.
class PrivateInputCopyError : public DomainError {
 public:
  enum class Kind { inputTooLarge = 0, malformedInput = 1, unavailableScratch = 2 };
  static constexpr const auto& kDomain = error_domain::kPrivateInputCopy;
  explicit PrivateInputCopyError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct PrivateFiles {
  static constexpr std::size_t kCopyChunkBytes = 1'048'576;

  // Copies a regular file of 1 to `maximumBytes` bytes, read from offset 0 in
  // 1 MiB pieces, into "tv-xpc-<purpose>-input-<UUID>.<extension>". A file that
  // grows past the cap or ends at another length than it had is refused while
  // copying; every failure removes the partial copy.
  static std::filesystem::path copyBounded(int fd, std::uint64_t maximumBytes, std::string_view fileExtension,
                                           std::string_view purpose);
  // The same size rule in memory. Not a regular file, empty or over the cap:
  // the text-recognition contract's inputTooLarge; a length that changed while
  // read: its malformedRequest.
  static std::string readBoundedRegularFile(int fd, std::uint64_t maximumBytes);
  // A private file read whole by that rule, never through a link; failing to
  // open it is a system_error about `what`.
  static std::string readPrivateFile(const std::filesystem::path& file, std::uint64_t maximumBytes,
                                     std::string_view what = "private input");
};

// A text's bytes, as the workers read their payloads.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tolvane
