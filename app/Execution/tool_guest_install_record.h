#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// A refused virtual-machine bundle. The description a user sees is
// "Tool Executor VM bundle is not trusted: " followed by the message; two
// errors are equal when their messages are.
class ToolGuestBundleError : public DomainError {
 public:
  static constexpr std::string_view kDomain = error_domain::kToolGuestBundle;
  static constexpr std::string_view kPrefix = "Tool Executor VM bundle is not trusted: ";
  explicit ToolGuestBundleError(const std::string& message);
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// "InstallRecord.json" of a provisioned guest: how it was installed and the
// machine it must be run as, which has no network and no shared folder.
struct ToolGuestInstallRecord {
  static constexpr std::string_view kVersion = "tv-tool-guest-install-v1";
  static constexpr std::size_t kMaxBytes = 65'536;

  std::string version;
  std::string restoreBuildVersion;
  std::string restoreOperatingSystemVersion;
  std::uint64_t diskBytes = 0;
  std::int64_t cpuCount = 0;
  std::uint64_t memoryBytes = 0;
  std::int64_t networkDeviceCount = 0;
  std::int64_t directoryShareCount = 0;
  std::int64_t socketDeviceCount = 0;
  std::string installedAt;

  // Parses the file and applies the schema, policy and provenance rules
  // against the actual size of "Disk.img". Throws ToolGuestBundleError with
  // the rule's message, or json::JsonError for malformed JSON or a value of
  // the wrong type or range.
  static ToolGuestInstallRecord decodeAndValidate(std::string_view bytes, std::uint64_t diskImageBytes);
};

// An internet date and time such as "2025-01-31T12:00:00Z" or
// "2025-01-31T12:00:00+02:00": no fractional seconds, a real calendar date.
bool isInternetDateTime(std::string_view text);

}  // namespace tolvane
