// What the job methods share around their workers' calls: the request's stop handed to a worker as a cancel token, and the
// removal of a private file or folder on every way out (files::RemoveOnExit).
#pragma once

#include <stop_token>

#include "compute-service/Handlers/handler_frame.h"
#include "platform/exec/cancel_token.h"
#include "platform/files/remove_on_exit.h"

namespace tolvane::handlers {

// Runs `run(const exec::CancelToken*)` with a token the request's stop cancels.
template <class Run>
auto withCancel(const JobContext& context, const Run& run) {
  exec::CancelToken cancel;
  std::stop_callback forward(context.stopToken(), [&cancel] { cancel.cancel(); });
  return run(&cancel);
}

using files::RemoveOnExit;

}  // namespace tolvane::handlers
