/*
 * Fills in the three parts an error is compared by.
 */
#include "platform/error/domain_error.h"

namespace tolvane {

// The base keeps the description, so what() omits domain and code.
DomainError::DomainError(std::string domain, int code, const std::string& description)
    : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

}  // namespace tolvane
