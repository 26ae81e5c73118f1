#pragma once

#include "platform/exec/timers.h"

namespace tolvane::xpc {

// The IPC layer's deadlines run on the project's timers.
using Timers = exec::Timers;

}  // namespace tolvane::xpc
