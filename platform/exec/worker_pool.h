#pragma once

#include "platform/exec/asio.h"

namespace tolvane::exec {

// The process's threads for blocking work that must not hold an actor's
// strand or a job's own thread: reading model weights, drawing a document
// page. Work posted here may block for as long as it needs; it must not wait
// for other work posted here. Never destroyed: a process may exit with work
// still running on it.
asio::any_io_executor workerPool();

}  // namespace tolvane::exec
