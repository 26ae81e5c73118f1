#pragma once

#include "platform/exec/asio.h"

namespace tolvane::exec {

// Where blocking work goes (file-system sweeps, calls with no asynchronous
// form) so that no strand and no event loop waits on it: a few threads for
// the whole process, started on first use. Never destroyed, as the IPC
// threads: work posted late may still run while the process exits, so what
// runs here must not rely on objects that end with main().
asio::any_io_executor workerPool();

}  // namespace tolvane::exec
