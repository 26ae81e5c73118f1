// How the provider engine words an error it caught for a status line, a log
// line or a failure reason.
#pragma once

#include "platform/error/describe_error.h"

namespace tolvane::device_state_detail {

using ::tolvane::describeError;

}  // namespace tolvane::device_state_detail
