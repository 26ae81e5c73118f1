// What the job methods share around their workers' calls: the request's stop handed to a worker as a cancel token, and the
// removal of a private file or folder on every way out (files::RemoveOnExit).
#pragma once

#include <filesystem>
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

// A system worker on one private file: Worker::execute(request, file, clock,
// cancel), the request's stop as its cancel token.
template <class Worker, class Request>
auto executeOnFile(const Request& request, const std::filesystem::path& file, const JobContext& context) {
  return withCancel(context, [&](const exec::CancelToken* cancel) {
    return Worker::execute(request, file, context.clock(), cancel);
  });
}

// The same on an unpacked sealed input (its plain request and its private
// file), the file removed once the worker is done with it.
template <class Worker, class Unpacked>
auto executeOnUnpacked(const Unpacked& unpacked, const JobContext& context) {
  const RemoveOnExit source{unpacked.file};
  return executeOnFile<Worker>(unpacked.request, unpacked.file, context);
}

}  // namespace tolvane::handlers
