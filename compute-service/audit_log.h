#pragma once

namespace tolvane {
namespace log {
class Logger;
}

// The service's log for admission and the request lifecycle (category
// "xpc-authentication"); its messages carry no arguments.
const log::Logger& computeServiceAuditLog();

}  // namespace tolvane
