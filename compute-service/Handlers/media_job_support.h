// What the media and analysis job methods share: the clock their workers
// time themselves and their deadlines with, the request's stop forwarded to
// a worker's cancel token, and a private file or folder removed on every way
// out of a job.
#pragma once

#include <filesystem>
#include <stop_token>
#include <system_error>

#include "compute-service/Handlers/handler_frame.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane::handlers {

inline const exec::Clock& jobClock() {
  static const exec::SystemClock system;
  return system;
}

// `run(&cancel)` with a token that the request's stop cancels: the worker
// sees it between frames, images and pages.
template <class Run>
auto withCancel(const JobContext& context, const Run& run) {
  exec::CancelToken cancel;
  std::stop_callback forward(context.stopToken(), [&cancel] { cancel.cancel(); });
  return run(&cancel);
}

struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace tolvane::handlers
