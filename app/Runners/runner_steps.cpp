/*
 * Writes private scratch files, fills in results and takes a held task down its plain or sealed
 * road. TwoRoadRunner's prepare checks the task and hands it to job_; execute later reads it back
 * and picks the road by whether the task carries a sealed execution. A failed check or write
 * leaves as RunnerError, while execute without a task can end as a cancellation instead.
 */
#include "app/Runners/runner_steps.h"

#include <fcntl.h>

#include "app/Runners/runner_error.h"
#include "platform/exec/cancellation_error.h"
#include "platform/crypto/bytes.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane {

namespace fs = std::filesystem;

fs::path RunnerSteps::writePrivateFile(const std::vector<std::uint8_t>& bytes, const std::string& prefix,
                                       const std::string& cannotCreate, fs::path directory) {
  if (directory.empty()) {
    std::error_code error;
    directory = fs::temp_directory_path(error);
    // Without a temporary folder the relative name would land in the working directory.
    if (error) throw RunnerError::executionFailed(cannotCreate);
  }
  const fs::path file = directory / (prefix + Uuid::random().uppercase());
  // O_EXCL makes an existing name a failure instead of an overwrite, so the cleanup below removes
  // a file created here and no other.
  posix::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw RunnerError::executionFailed(cannotCreate);
  try {
    posix::writeAll(out.get(), crypto::ByteView(bytes.data(), bytes.size()));
    // Closed by hand because close can report a late write error. The throw lands in the handler
    // below, which removes the file first.
    if (out.close() != 0) throw RunnerError::executionFailed(cannotCreate);
  } catch (...) {
    std::error_code ignored;
    fs::remove(file, ignored);
    throw RunnerError::executionFailed(cannotCreate);
  }
  return file;
}

RunnerResult RunnerSteps::uploadedResult(const std::string& taskID, std::string uri, double durationSeconds,
                                         std::string engineUsed,
                                         std::optional<std::map<std::string, double>> metering) {
  RunnerResult result;
  result.taskId = taskID;
  result.resultURI = std::move(uri);
  result.durationSeconds = durationSeconds;
  result.engineUsed = std::move(engineUsed);
  result.metering = std::move(metering);
  return result;
}

// The workload id is kept as a view, so its text has to outlive the runner, as a string literal
// does.
TwoRoadRunner::TwoRoadRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment, EngineClass engine,
                             std::string_view workloadID, WithoutTask withoutTask)
    : XPCRunnerFrame(std::move(executor), std::move(environment)),
      engine_(engine),
      workloadID_(workloadID),
      withoutTask_(withoutTask) {}

asio::awaitable<void> TwoRoadRunner::doPrepare(TaskAssignment task) {
  if (workloadID_.empty()) co_return co_await XPCRunnerFrame::doPrepare(std::move(task));
  acceptFor(std::move(task), workloadID_);
}

asio::awaitable<RunnerResult> TwoRoadRunner::doExecute(Progress progress) {
  // Tested before heldTask, which otherwise settles the answer for a missing task.
  if (!job_.task && withoutTask_ == WithoutTask::cancelled) throw exec::CancellationError();
  const TaskAssignment task = heldTask();
  if (task.sealedExecution) co_return co_await executeSealed(task, std::move(progress));
  co_return co_await executePlain(task, std::move(progress));
}

bool TwoRoadRunner::sealedTaskValid(const TaskAssignment& task, std::string_view workloadID,
                                    std::size_t manifestMaxBytes) {
  // The shape check comes before the manifest is read through sealedExecution; a manifest of
  // exactly the maximum size passes.
  return task.type == workloadID && sealedShapeValid(task) &&
         task.sealedExecution->signedManifestJSON.size() <= manifestMaxBytes;
}

void TwoRoadRunner::requireSealedTask(const TaskAssignment& task, std::string_view workloadID,
                                      std::size_t manifestMaxBytes, const std::string& name) {
  // Wrong type or shape is reported first, so such a task is called malformed even if its manifest
  // is also too large.
  if (task.type != workloadID || !sealedShapeValid(task))
    throw RunnerError::executionFailed("Malformed sealed " + name + " assignment");
  if (task.sealedExecution->signedManifestJSON.size() > manifestMaxBytes)
    throw RunnerError::executionFailed("Sealed " + name + " manifest exceeds its cap");
}

void TwoRoadRunner::acceptFor(TaskAssignment task, std::string_view workloadID) {
  // A cancel can come before prepare; the task is then refused here instead of being held.
  if (task.type != workloadID || job_.isCancelled(task.id)) throw RunnerError::notPrepared();
  job_.accept(std::move(task));
}

}  // namespace tolvane
