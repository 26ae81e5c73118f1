#include "platform/xpc/ipc_error.h"

namespace tolvane::xpc {

IpcError::IpcError(std::string domain, int code, const std::string& description,
                   std::shared_ptr<const IpcError> underlying)
    : DomainError(std::move(domain), code, description), underlying_(std::move(underlying)) {}

IpcError IpcError::interrupted(const std::string& description) {
  return IpcError(kCocoaErrorDomain, kConnectionInterrupted, description);
}
IpcError IpcError::invalidated(const std::string& description) {
  return IpcError(kCocoaErrorDomain, kConnectionInvalid, description);
}
IpcError IpcError::replyInvalid(const std::string& description) {
  return IpcError(kCocoaErrorDomain, kReplyInvalid, description);
}

}  // namespace tolvane::xpc
