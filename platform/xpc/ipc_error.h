#pragma once

#include <memory>
#include <string>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::xpc {

// The domain of transport failures of an IPC connection.
inline constexpr const auto& kCocoaErrorDomain = error_domain::kCocoa;
inline constexpr int kConnectionInterrupted = 4097;
inline constexpr int kConnectionInvalid = 4099;
inline constexpr int kReplyInvalid = 4101;
inline constexpr char kClosedBeforeAdmissionDescription[] = "The service closed the connection before admitting it.";

// An error as it crosses the IPC boundary: a domain, a code and a
// description, with an optional underlying error that caused it.
class IpcError : public DomainError {
 public:
  IpcError(std::string domain, int code, const std::string& description,
           std::shared_ptr<const IpcError> underlying = nullptr);

  const std::shared_ptr<const IpcError>& underlying() const { return underlying_; }

  static IpcError interrupted(const std::string& description = "The connection was interrupted.");
  static IpcError invalidated(const std::string& description = "The connection was invalidated.");
  static IpcError replyInvalid(const std::string& description = "The reply was invalid.");

  // The service closed a new connection before its hello: a process that was
  // retiring took the peer and could not admit it. Nothing was sent on it, so
  // the caller may connect again and reach the next instance.
  bool closedBeforeAdmission() const;

 private:
  std::shared_ptr<const IpcError> underlying_;
};

}  // namespace tolvane::xpc
