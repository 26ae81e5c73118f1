// How a failed job is reported across the link: every error the handlers,
// workers and the sealed steps throw is a DomainError (or a std::system_error,
// which answers "POSIXErrorDomain" and its errno), answered with its domain
// and code and the generic description, so no detail of a job (let alone
// sealed plaintext) leaves the service inside an error text. One exception: a
// replayed sealed manifest answers kSealedReplayErrorDomain with its fixed
// "envelope_replay: ..." text, which the app passes on as the failure reason.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

inline constexpr std::string_view kSealedReplayErrorDomain = error_domain::kSealedReplay;

// "The operation couldn’t be completed. (<domain> error <code>.)"
std::string genericErrorDescription(const std::string& domain, int code);

// The reply error of a thrown error. An error of no domain is answered as
// "TolvaneComputeService.UnexpectedError" code 0, and its type is logged.
DomainError replyError(std::exception_ptr error);

// The one log line of a failed job: its task id, the reply's domain and
// code, and the engine's own message where the error carries one (never a
// message that could quote the request).
void logJobFailure(std::string_view taskID, std::exception_ptr error);

}  // namespace tolvane
