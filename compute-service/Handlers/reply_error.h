// How a failed job is reported across the link: every error the handlers,
// workers and the sealed steps throw becomes one DomainError whose code is
// the error's case number (or raw value) and whose description is the generic
// one, so no detail of a job (let alone sealed plaintext) leaves the service
// inside an error text.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"

namespace tolvane {

// "The operation couldn’t be completed. (<domain> error <code>.)"
std::string genericErrorDescription(const std::string& domain, int code);

// The reply error of a thrown error. Errors the service does not know are
// reported as "TolvaneComputeService.UnexpectedError" code 0.
DomainError replyError(std::exception_ptr error);

// The one log line of a failed job: its task id, the reply's domain and
// code, and the engine's own message where the error carries one (never a
// message that could quote the request).
void logJobFailure(std::string_view taskID, std::exception_ptr error);

}  // namespace tolvane
