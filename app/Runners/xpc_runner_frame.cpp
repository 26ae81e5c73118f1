/*
 * Implements the steps a runner goes through to turn one assignment into one service request and a
 * checked result. The held task and its cancel token live in `job_`; waits started here take that
 * token, and requests publish their connection there. Input files are handed over as open
 * descriptors, and model runs also need an envelope from a manifest checked again after staging.
 * Output descriptors are measured against the size the caller expects before their bytes are used.
 * The `malformed` and `exceeds` callbacks must throw, since the code after them relies on the
 * check having held.
 */
#include "app/Runners/xpc_runner_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include "app/Models/model_snapshot_stager.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/sealed_result.h"
#include "app/Security/verified_model_store.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

}  // namespace

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in parent
// directories are still followed. O_CLOEXEC keeps the descriptor out of programs started by exec.
posix::UniqueFd openForReading(const fs::path& file) {
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) posix::throwErrno(errno, "input file");
  return fd;
}

// ---- Model authorisation

namespace ModelAuthorizationSteps {

// A missing document, or a payload from which no descriptor can be taken, counts as no longer
// authorising. The caller can then report every such case with its single `changed` text.
bool stillAuthorizes(const SignedManifest::Document& fresh, const ModelSnapshotDescriptor& staged,
                     const std::string& modelID, const std::string& workloadID) {
  if (!fresh) return false;
  try {
    return VerifiedModelStore::snapshotDescriptor(fresh->payload, modelID, workloadID) == staged;
  } catch (const std::exception&) {
    return false;
  }
}

asio::awaitable<std::string> stageAndAuthorizeAgain(exec::TaskContext context, std::shared_ptr<SignedManifest> manifest,
                                                    ModelSnapshotDescriptor descriptor, std::string modelID,
                                                    std::string workloadID, std::string changed,
                                                    std::function<void()> modelCacheChanged) {
  // The location depends on the framework and tree digest, so it comes from the manifest's
  // descriptor and not from the runner's pin.
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(descriptor.framework, descriptor.treeSHA256);
  ModelSnapshotStager::StageOptions options;
  options.contentHashOnCacheHit = true;
  asio::awaitable<fs::path> stage = ModelSnapshotStager::stage(context, descriptor, destination, options);
  const fs::path staged = co_await std::move(stage);
  ModelSnapshotStager::verify(descriptor, staged);
  // Called once verification has passed but before the second manifest check, so listeners hear of
  // the staged snapshot even if authorisation then fails.
  if (modelCacheChanged) modelCacheChanged();

  // The service runs what the manifest authorises at sending time: it must
  // still name the snapshot just verified.
  asio::awaitable<SignedManifest::Document> again =
      manifest->verifiedDocument(context, kManifestMaxAge, kManifestTimeout, true);
  const SignedManifest::Document fresh = co_await std::move(again);
  if (!stillAuthorizes(fresh, descriptor, modelID, workloadID)) throw RunnerError::modelLoadFailed(changed);
  // The envelope returned belongs to the document just compared, not to the one that started the
  // staging.
  co_return fresh->signedEnvelopeJSON;
}

}  // namespace ModelAuthorizationSteps

// ---- The runner

XPCRunnerFrame::XPCRunnerFrame(asio::any_io_executor executor, XPCRunnerEnvironment environment)
    : ServiceJobRunner(std::move(executor)), env_(std::move(environment)) {}

const TrustedDownload& XPCRunnerFrame::downloader() const {
  return env_.download ? *env_.download : TrustedDownload::shared();
}

// The refusal comes before accept(), so a cancelled id leaves the task already held, and its
// token, untouched.
asio::awaitable<void> XPCRunnerFrame::doPrepare(TaskAssignment task) {
  if (job_.isCancelled(task.id)) throw exec::CancellationError();
  job_.accept(std::move(task));
  co_return;
}

// Returns a copy, so execute() can go on using the task after teardown() has cleared the held one.
TaskAssignment XPCRunnerFrame::heldTask() {
  if (!job_.task) throw RunnerError::notPrepared();
  if (job_.heldTaskCancelled()) throw exec::CancellationError();
  // Replaces the token set by accept() with a child of this run's token, so cancelling the run
  // also ends the job's waits. A cancel that arrived earlier hit the replaced token; the stored id
  // checked above is what catches it.
  job_.token = executionContext().token().child();
  return *job_.task;
}

// Looks at both sources of cancellation: the ids stored by the job, and the token of the run
// itself.
void XPCRunnerFrame::checkNotCancelled() const {
  if (job_.heldTaskCancelled()) throw exec::CancellationError();
  executionContext().checkCancellation();
}

asio::awaitable<std::string> XPCRunnerFrame::authorizeModel(ModelAuthorization model, Progress progress) {
  const exec::TaskContext context = jobContext();
  progress(0.03, model.authorizingMessage);
  asio::awaitable<SignedManifest::Document> first = env_.manifest->verifiedDocument(
      context, ModelAuthorizationSteps::kManifestMaxAge, ModelAuthorizationSteps::kManifestTimeout, true);
  const SignedManifest::Document document = co_await std::move(first);
  if (!document) throw RunnerError::modelLoadFailed(env_.manifest->unavailableMessage());
  // The manifest is looked up by model and workload id, then compared with the compiled pin before
  // staging begins, so a mismatch costs no download.
  const ModelSnapshotDescriptor descriptor =
      VerifiedModelStore::snapshotDescriptor(document->payload, model.modelID, model.workloadID);
  // The tree digest is not part of the pin: the manifest names it.
  if (descriptor.framework != model.framework || descriptor.repo != model.repo || descriptor.revision != model.revision)
    throw RunnerError::modelLoadFailed(model.pinMismatch);

  progress(0.08, model.stagingMessage);
  asio::awaitable<std::string> staging = ModelAuthorizationSteps::stageAndAuthorizeAgain(
      context, env_.manifest, descriptor, model.modelID, model.workloadID, model.changed, env_.modelCacheChanged);
  co_return co_await std::move(staging);
}

asio::awaitable<xpc::Message> XPCRunnerFrame::executeIsolated(std::string method, std::string requestJSON,
                                                              posix::UniqueFd input) {
  checkNotCancelled();
  xpc::Message args;
  args.blobs.emplace_back(requestJSON.begin(), requestJSON.end());
  // An invalid descriptor is left out altogether, so the message then carries the JSON blob alone.
  if (input) args.fds.push_back(std::move(input));
  asio::awaitable<xpc::Message> sent =
      XPCRunnerConnection::call(env_.connect, job_.connection, std::move(method), std::move(args), job_.token);
  co_return co_await std::move(sent);
}

asio::awaitable<xpc::Message> XPCRunnerFrame::executeIsolated(std::string method, std::string requestJSON,
                                                              const fs::path& input) {
  // This overload is not a coroutine: the file is opened during the call itself, so an open error
  // is thrown before there is anything to await, and `input` need not outlive the call.
  return executeIsolated(std::move(method), std::move(requestJSON), openForReading(input));
}

asio::awaitable<fs::path> XPCRunnerFrame::fetchSealedCiphertext(TaskAssignment task) {
  asio::awaitable<fs::path> fetch = downloader().fetch(
      task.sealedExecution->inputURI, TrustedDownload::Purpose::sealedFileCiphertext, task.id, job_.token);
  co_return co_await std::move(fetch);
}

asio::awaitable<std::optional<std::string>> XPCRunnerFrame::requestInline(std::string method, std::string requestJSON) {
  checkNotCancelled();
  asio::awaitable<std::optional<std::string>> sent = XPCRunnerConnection::request(
      env_.connect, std::move(method), std::move(requestJSON), job_.token, job_.connection);
  co_return co_await std::move(sent);
}

asio::awaitable<std::string> XPCRunnerFrame::fetchSealedInline(TaskAssignment task, TrustedDownloadPurpose purpose,
                                                               std::uintmax_t maxBytes, std::function<void()> exceeds) {
  asio::awaitable<fs::path> fetch = downloader().fetch(task.sealedExecution->inputURI, purpose, task.id, job_.token);
  fs::path downloaded = co_await std::move(fetch);
  // The guard takes over the file before it is read, so the download is also removed when
  // `exceeds` throws.
  const DownloadedInput input(std::move(downloaded));
  std::string bytes = input.read(maxBytes, exceeds);
  if (bytes.empty()) exceeds();
  co_return bytes;
}

asio::awaitable<RunnerResult> XPCRunnerFrame::deliverSealedInline(TaskAssignment task,
                                                                  sealed::InlineResponseHead response,
                                                                  std::map<std::string, double> metering,
                                                                  Progress progress) {
  progress(0.85, std::string("Uploading sealed result\u2026"));
  asio::awaitable<std::string> upload =
      ArtifactUpload::upload(response.outputCiphertext, "application/octet-stream", task.sealedExecution->outputPutURL);
  const std::string uri = co_await std::move(upload);
  // Completion is reported only after the upload has returned its URI; a failed upload leaves
  // progress at 0.85.
  progress(1.0, std::nullopt);
  co_return sealedResult(response, task.id, uri, "application/json", std::move(metering));
}

RunnerResult XPCRunnerFrame::inlineResult(const TaskAssignment& task, double durationSeconds, std::string engineUsed,
                                          std::string resultJSON, std::map<std::string, double> metering) {
  return RunnerResult::inlineResult(task.id, durationSeconds, std::move(engineUsed), std::move(resultJSON),
                                    std::move(metering));
}

// When a constructor throws, the object's destructor does not run, so a failed open must remove
// the download here. An unsuitable size does not throw: `size` stays empty and the caller has to
// check it.
XPCRunnerFrame::SealedInputFile::SealedInputFile(fs::path file, std::int64_t maximum) : path(std::move(file)) {
  try {
    fd = openForReading(path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw;
  }
  size = fileSize(fd.get(), maximum);
}

// The source path is explicitly emptied because a moved-from path has no guaranteed value. The
// empty path tells the source's destructor to leave the file alone.
XPCRunnerFrame::SealedInputFile::SealedInputFile(SealedInputFile&& other) noexcept
    : path(std::exchange(other.path, {})), fd(std::move(other.fd)), size(other.size) {}

// Removing the name does not end access for a descriptor moved out of `fd` earlier: on POSIX the
// data lasts until the last descriptor is closed.
XPCRunnerFrame::SealedInputFile::~SealedInputFile() {
  fd.reset();
  std::error_code ignored;
  if (!path.empty()) fs::remove(path, ignored);
}

asio::awaitable<XPCRunnerFrame::SealedInputFile> XPCRunnerFrame::openSealedInput(TaskAssignment task,
                                                                                  std::int64_t maximum) {
  asio::awaitable<fs::path> fetch = fetchSealedCiphertext(std::move(task));
  fs::path downloaded = co_await std::move(fetch);
  co_return SealedInputFile(std::move(downloaded), maximum);
}

asio::awaitable<std::string> XPCRunnerFrame::uploadSealedOutput(int fd, std::string taskID, std::string kind,
                                                                std::int64_t expected, std::int64_t maximum,
                                                                std::function<void()> malformed, std::string putURL,
                                                                Progress progress, double fraction,
                                                                std::string message) {
  const std::optional<std::int64_t> size = fileSize(fd, maximum);
  // An empty output is refused even when `expected` is 0. A matching size does not lift the cap
  // either: with `expected` 5000 and `maximum` 4096, fileSize() returns nothing and the reply is
  // malformed.
  if (!size || *size < 1 || *size != expected) malformed();
  // The guard stays in the coroutine frame until the upload has finished, so the file exists for
  // as long as it is being sent and is removed if the upload throws.
  const files::RemoveOnExit copy{materializeSealedOutput(fd, taskID, kind, expected, malformed)};
  progress(fraction, message);
  asio::awaitable<std::string> upload =
      ArtifactUpload::put(copy.path().string(), "application/octet-stream", putURL, copy.path().parent_path());
  co_return co_await std::move(upload);
}

// ---- Sealed shape and outputs

std::pair<json::Json, posix::UniqueFd> XPCRunnerFrame::sealedReplyParts(xpc::Message& reply, std::size_t maxBytes,
                                                                        const std::function<void()>& malformed) {
  // The blob's size is checked before it is copied and parsed, so an oversized reply costs no
  // parsing.
  if (reply.blobs.empty() || reply.fds.empty() || !reply.fds[0] || reply.blobs[0].size() > maxBytes) malformed();
  json::Json object;
  try {
    object = json::parse(std::string(reply.blobs[0].begin(), reply.blobs[0].end()));
  } catch (const std::exception&) {
    malformed();
  }
  // The descriptor is moved out of `reply`, which is why the message is taken by non-const
  // reference; the caller now owns it.
  return {std::move(object), std::move(reply.fds[0])};
}

// A single plain input or result field is enough to refuse the assignment, so a sealed task cannot
// also name a plain source or destination.
bool XPCRunnerFrame::sealedShapeValid(const TaskAssignment& task) {
  if (!task.sealedExecution) return false;
  const SealedExecutionAssignment& sealed = *task.sealedExecution;
  return !task.inputURI && !task.inlineInputJSON && !task.resultPutURL && !task.resultPutPrefixURL &&
         !sealed.signedManifestJSON.empty() && !sealed.inputURI.empty() && !sealed.outputPutURL.empty();
}

std::pair<std::string, posix::UniqueFd> XPCRunnerFrame::fileReplyParts(xpc::Message& reply,
                                                                        const std::function<void()>& malformed) {
  if (reply.blobs.empty() || reply.fds.empty() || !reply.fds[0]) malformed();
  // Ownership of the output file passes to the caller. The text is returned undecoded, unlike in
  // sealedReplyParts().
  posix::UniqueFd output = std::move(reply.fds[0]);
  return {std::string(reply.blobs[0].begin(), reply.blobs[0].end()), std::move(output)};
}

// Pipes, sockets and directories give no value, since their reported size says nothing about
// readable bytes. The limit is inclusive: with a maximum of 4,194,320 that exact size passes and
// 4,194,321 does not. A failed fstat looks the same to the caller as an unsuitable file.
std::optional<std::int64_t> XPCRunnerFrame::fileSize(int fd, std::int64_t maximum) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 || status.st_size > maximum)
    return std::nullopt;
  return static_cast<std::int64_t>(status.st_size);
}

std::string XPCRunnerFrame::readSealedOutput(int fd, std::int64_t expected, const std::function<void()>& malformed,
                                             std::int64_t maximum) {
  const std::optional<std::int64_t> size = fileSize(fd, maximum);
  if (!size || *size != expected) malformed();
  // The descriptor may arrive with its offset anywhere, so reading starts by going back to the
  // beginning.
  if (::lseek(fd, 0, SEEK_SET) < 0) posix::throwErrno(errno, "sealed output");
  // One byte of room shows a file that grew after the size was taken.
  std::string bytes(static_cast<std::size_t>(*size) + 1, '\0');
  std::size_t done = 0;
  // A read may return fewer bytes than asked for, so pieces are gathered until end of file or a
  // full buffer. With a size of 100 the buffer holds 101: a file that grew fills it and ends with
  // `done` 101, one that shrank to 60 ends with 60, and both fail the comparison below.
  for (;;) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) posix::throwErrno(errno, "sealed output");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done == bytes.size()) break;
  }
  if (done != static_cast<std::size_t>(*size)) malformed();
  // Drops the spare byte, leaving exactly the expected length.
  bytes.resize(done);
  return bytes;
}

void XPCRunnerFrame::copyOutput(int fd, const fs::path& target, std::int64_t expected,
                                const std::function<void()>& malformed) {
  // The open stays outside the try block: if O_EXCL fails because `target` already exists, that
  // file belongs to someone else and must not be removed by the handler below.
  posix::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) posix::throwErrno(errno, "output copy");
  try {
    if (::lseek(fd, 0, SEEK_SET) < 0) posix::throwErrno(errno, "output");
    std::vector<std::uint8_t> piece(kCopyPieceBytes);
    std::int64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) posix::throwErrno(errno, "output");
      if (n == 0) break;
      total += n;
      // Checked before the write, so the copy never grows past `expected`. For 1,500,000 expected
      // bytes, full reads give 1,048,576 and then 451,424; one byte more makes the total 1,500,001
      // and the second piece is not written.
      if (total > expected) malformed();
      posix::writeAll(out.get(), crypto::ByteView(piece.data(), static_cast<std::size_t>(n)));
    }
    // Catches the opposite case, a source that ended early.
    if (total != expected) malformed();
    // Closed explicitly because some write errors surface only at close; a destructor could not
    // report them, and the copy would pass as complete.
    if (out.close() != 0) posix::throwErrno(errno, "output copy");
  } catch (...) {
    std::error_code ignored;
    fs::remove(target, ignored);
    throw;
  }
}

fs::path XPCRunnerFrame::materializeSealedOutput(int fd, const std::string& taskID, const std::string& kind,
                                                 std::int64_t expectedBytes, const std::function<void()>& malformed) {
  const fs::path scratch = TaskScratch::dir(taskID, TaskScratch::rootDir());
  // The random part gives each copy its own name, which copyOutput() needs because it refuses an
  // existing target. On success the file is the caller's to remove.
  const fs::path target = scratch / ("sealed-xpc-" + kind + "-" + Uuid::random().uppercase() + ".bin");
  copyOutput(fd, target, expectedBytes, malformed);
  return target;
}

}  // namespace tolvane
