/*
 * Builds the errors of the IPC link with their codes, and searches a chain of underlying errors
 * for one particular kind of invalidation.
 */
#include "platform/xpc/ipc_error.h"

#include <string_view>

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

bool IpcError::closedBeforeAdmission() const {
  // The telling error may be wrapped, so each underlying one is tested too. Its code is shared
  // with other invalidations, so the description must match word for word.
  for (const IpcError* e = this; e != nullptr; e = e->underlying_.get())
    if (e->code() == kConnectionInvalid && std::string_view(e->what()) == kClosedBeforeAdmissionDescription) return true;
  return false;
}

}  // namespace tolvane::xpc
