// What the job methods share around their workers' calls: the request's stop handed to a worker as a cancel token, and the
// removal of a private file or folder on every way out.
#pragma once

#include <filesystem>
#include <stop_token>
#include <system_error>

#include "compute-service/Handlers/handler_frame.h"
#include "platform/exec/cancel_token.h"

namespace tolvane::handlers {

// Runs `run(const exec::CancelToken*)` with a token the request's stop cancels.
template <class Run>
auto withCancel(const JobContext& context, const Run& run) {
  exec::CancelToken cancel;
  std::stop_callback forward(context.stopToken(), [&cancel] { cancel.cancel(); });
  return run(&cancel);
}

// Removes `path` (a file or a whole folder) when it goes out of scope, unless cleared.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace tolvane::handlers
