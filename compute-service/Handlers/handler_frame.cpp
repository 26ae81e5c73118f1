/*
 * Carries a job from an incoming message to its one reply, for plain and sealed kinds alike.
 * frameHandler decodes the request and claims the process on the calling side, then passes the
 * job, its descriptors and the reply to the job pool. There a plain job brings its inputs in, runs
 * and answers; a sealed job verifies its manifest, unwraps the task key, decrypts, runs, encrypts
 * the result and then answers. Both clear their private input files before replying and turn a
 * thrown exception into an error reply. The service is held weakly, so a job may finish after it
 * has gone.
 */
#include "compute-service/Handlers/handler_frame.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_artifact_cryptography.h"
#include "app/Execution/sealed_manifest_replay_ledger.h"
#include "app/Execution/sealed_task_key.h"
#include "compute-service/Handlers/private_files.h"
#include "compute-service/Handlers/reply_error.h"
#include "compute-service/resident_model_store.h"
#include "compute-service/sealed_executor_key_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/xpc/blob.h"

namespace tolvane::handlers {
namespace {

namespace fs = std::filesystem;

void replyMalformed(xpc::ReplyHandle& reply) {
  const int code = static_cast<int>(ComputeServiceError::malformedRequest);
  reply.fail(kComputeServiceErrorDomain, code, genericErrorDescription(kComputeServiceErrorDomain, code));
}

// Ignores an empty path and any failure, so it can run in destructors and catch blocks without
// hiding the error being handled.
void removeQuietly(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

// O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
// keeps the descriptor out of programs started later.
posix::UniqueFd openForReading(const fs::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open result");
  return fd;
}

// The reply of a job, sent once through the service object if it still exists.
void replyWith(const std::weak_ptr<ComputeService>& weak, xpc::ReplyHandle& reply, std::string response,
               const std::optional<fs::path>& outputFile, bool keepsModel) {
  const auto self = weak.lock();
  if (!self) {
    // With nobody left to answer, the output file would have no later owner to remove it.
    if (outputFile) removeQuietly(*outputFile);
    return;
  }
  xpc::Message message;
  message.blobs.emplace_back(response.begin(), response.end());
  posix::UniqueFd handle;
  if (outputFile) {
    handle = openForReading(*outputFile);
    // The message gets its own duplicate, so closing it after sending leaves the handle passed to
    // answer open.
    message.fds.emplace_back(::fcntl(handle.get(), F_DUPFD_CLOEXEC, 0));
  }
  // Marked before the answer goes out, so the service already knows of the resident model when the
  // reply leaves.
  if (keepsModel) self->markKeepsResidentModel();
  self->answer(reply, std::move(message), std::move(handle), outputFile);
}

void replyFailure(const std::weak_ptr<ComputeService>& weak, xpc::ReplyHandle& reply, std::exception_ptr failure) {
  const auto self = weak.lock();
  if (!self) return;
  const DomainError error = replyError(failure);
  self->answerError(reply, error.domain(), error.code(), error.what());
}

// The task key lives only between the unwrap and the end of the job.
struct WipedKey {
  crypto::Bytes bytes;
  ~WipedKey() { wipe(); }
  // Overwrites the bytes but keeps the length, so a second call, such as the destructor's after an
  // explicit wipe, is harmless.
  void wipe() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Private plaintext files of one sealed job; removed on every way out.
struct PlaintextFiles {
  std::vector<fs::path> paths;
  ~PlaintextFiles() { removeAll(); }
  // Clearing the list makes a repeated call do nothing, so the explicit calls and the destructor
  // can overlap.
  void removeAll() {
    for (const auto& path : paths) removeQuietly(path);
    paths.clear();
  }
};

std::string asString(const crypto::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The view points into the message, so it is valid only while args keeps its first blob.
std::string_view requestBytes(const xpc::Message& args) {
  const auto& data = args.blobs.at(0);
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// The handler of a frame. A job sent without a reply has nobody to answer:
// nothing is claimed. `decode(kind, args, reply)` gives the job, or nothing
// when it has answered the request itself; any exception answers
// malformedRequest. `claim(service, kind, job)` claims the process and
// records what the job polls (false: busy). The claimed job's files, reply
// and the job itself are held on the job pool, the service weakly, for
// `run(kind, job, fds, reply, service, stop, clock)` with the service's clock.
template <class Kind, class Decode, class Claim, class Run>
ComputeService::JobHandler frameHandler(Kind frameKind, Decode decode, Claim claim, Run run) {
  // The handler can be called many times, so its jobs share one constant kind instead of each
  // copying it.
  auto kind = std::make_shared<const Kind>(std::move(frameKind));
  return [kind, decode, claim, run](const std::shared_ptr<ComputeService>& service, xpc::Message args,
                                    xpc::ReplyHandle reply) {
    if (!reply.expectsReply()) return;
    decltype(decode(*kind, args, reply)) job;
    try {
      job = decode(*kind, args, reply);
    } catch (...) {
      return replyMalformed(reply);
    }
    if (!job) return;
    // Claimed before anything is moved: a busy answer still needs reply, and a refused job must
    // not reach the pool.
    if (!claim(*service, *kind, *job)) return ComputeService::answerBusy(reply);
    auto heldFds = std::make_shared<std::vector<posix::UniqueFd>>(std::move(args.fds));
    auto heldReply = std::make_shared<xpc::ReplyHandle>(std::move(reply));
    auto heldJob = std::make_shared<const typename decltype(job)::value_type>(std::move(*job));
    std::weak_ptr<ComputeService> weak = service;
    service->startExecution(
        [kind, heldJob, heldFds, heldReply, weak, run, jobClock = service->clock()](std::stop_token stop) {
          run(*kind, *heldJob, *heldFds, *heldReply, weak, std::move(stop), jobClock);
        });
  };
}

}  // namespace

// The check reads the member, because the parameter has already been moved from.
JobContext::JobContext(std::weak_ptr<ComputeService> service, std::stop_token stop, bool streamsText,
                       std::shared_ptr<exec::Clock> clock)
    : service_(std::move(service)), stop_(std::move(stop)), streamsText_(streamsText), clock_(std::move(clock)) {
  if (!clock_) throw std::invalid_argument("a job needs a clock");
}

void JobContext::throwIfCancelled() const {
  if (stop_.stop_requested()) throw exec::CancellationError();
}

// Dropped unless the job was created as a text-streaming one. Sealed jobs pass false, so their
// decrypted text never reaches the service's poll record this way.
void JobContext::recordText(std::string_view chunk) const {
  if (!streamsText_) return;
  if (auto self = service_.lock()) self->recordText(chunk);
}

void JobContext::reportProgress(XPCExecutionProgress progress) const {
  if (auto self = service_.lock()) self->reportProgress(std::move(progress));
}

// No request gives the default, which is also the upper limit. Zero, a negative number or NaN
// gives zero; a request of 2.5 gives 2.5 seconds unless the default is shorter.
exec::Duration residentIdleFor(std::optional<double> requestedSeconds) {
  if (!requestedSeconds) return ComputeService::kDefaultResidentIdle;
  // Written as a negated comparison so that NaN, which compares false with everything, also lands
  // here.
  if (!(*requestedSeconds > 0)) return exec::Duration::zero();
  // Bounded before the conversion, which a huge count would overflow.
  const std::chrono::duration<double> cap = ComputeService::kDefaultResidentIdle;
  return std::chrono::duration_cast<exec::Duration>(std::min(std::chrono::duration<double>(*requestedSeconds), cap));
}

namespace {

// Returns the inputs in the order of the kind's rules, or throws with the copies made so far
// removed. The index lives outside the try so that the handler knows which rule failed.
std::vector<JobInput> bringInputsIn(const PlainKind& kind, const PlainJob& job, const std::vector<posix::UniqueFd>& fds) {
  std::vector<JobInput> inputs;
  std::size_t i = 0;
  try {
    for (; i < kind.inputs.size(); ++i) {
      const InputRule& rule = kind.inputs[i];
      JobInput input;
      if (rule.mode == InputRule::Mode::readWhole) {
        input.bytes = PrivateFiles::readBoundedRegularFile(fds[i].get(), rule.maximumBytes);
      } else {
        // The rule's extension wins, then the one the job gives for this position, then bin. With
        // an empty rule and job extensions {"wav"}, input 0 gets wav and input 1 gets bin.
        const std::string extension =
            !rule.fileExtension.empty() ? rule.fileExtension
                                        : (i < job.fileExtensions.size() ? job.fileExtensions[i] : std::string("bin"));
        input.file = PrivateFiles::copyBounded(fds[i].get(), rule.maximumBytes, extension, rule.purpose);
      }
      inputs.push_back(std::move(input));
    }
  } catch (...) {
    for (const auto& input : inputs) removeQuietly(input.file);
    // The failing input's own error comes first. If it has none, or it returns without throwing,
    // the kind's general policy below decides.
    if (i < kind.inputs.size() && kind.inputs[i].raiseOnFailure) kind.inputs[i].raiseOnFailure();
    if (kind.inputFailures == InputFailures::passThrough || !kind.raiseInputTooLarge) throw;
    if (kind.inputFailures == InputFailures::allTooLarge) kind.raiseInputTooLarge();
    // Rethrown to look at its type: only a copy that failed for size becomes the kind's too-large
    // error, and other failures leave unchanged.
    try {
      throw;
    } catch (const PrivateInputCopyError& error) {
      if (error.kind() == PrivateInputCopyError::Kind::inputTooLarge) kind.raiseInputTooLarge();
      throw;
    }
  }
  return inputs;
}

// Empties the list as well, so the catch block can call it again after the normal path has done
// so.
void removeInputs(std::vector<JobInput>& inputs) {
  for (const auto& input : inputs) removeQuietly(input.file);
  inputs.clear();
}

void runPlainJob(const PlainKind& kind, const PlainJob& job, const std::vector<posix::UniqueFd>& fds,
                 xpc::ReplyHandle& reply, const std::weak_ptr<ComputeService>& weak, std::stop_token stop,
                 const std::shared_ptr<exec::Clock>& clock) {
  std::vector<JobInput> inputs;
  try {
    inputs = bringInputsIn(kind, job, fds);
    // A job streams text exactly when it names a text task, the same condition under which the
    // claim records that ID for polling.
    const JobContext context(weak, stop, job.textTaskID.has_value(), clock);
    JobResult result = job.run(inputs, context);
    // The private copies go before the answer, as the sealed road's do: once
    // the caller has its reply, nothing of the job's input is left here.
    removeInputs(inputs);
    replyWith(weak, reply, std::move(result.responseJSON), result.outputFile, kind.keepsResidentModel);
  } catch (...) {
    removeInputs(inputs);
    logJobFailure(job.textTaskID.value_or(job.progressTaskID.value_or("")), std::current_exception());
    // A failed job never leaves a model resident.
    if (kind.keepsResidentModel) ResidentModelStore::shared().evict();
    replyFailure(weak, reply, std::current_exception());
  }
}

}  // namespace

ComputeService::JobHandler plainHandler(PlainKind plainKind) {
  return frameHandler(
      std::move(plainKind),
      [](const PlainKind& kind, const xpc::Message& args, xpc::ReplyHandle& reply) -> std::optional<PlainJob> {
        // One descriptor is needed per input rule, which is what lets bringInputsIn index fds
        // directly. Surplus descriptors are tolerated.
        if (args.blobs.empty() || args.fds.size() < kind.inputs.size()) throw std::invalid_argument("arguments");
        PlainJob job;
        try {
          job = kind.decode(requestBytes(args));
        } catch (const RequestRefused& refused) {
          // A refusal is answered here with its own error, and the empty result tells the frame to
          // stop. Other exceptions from decode become malformedRequest.
          reply.fail(refused.error);
          return std::nullopt;
        }
        if (!job.run) throw std::invalid_argument("no worker");
        return job;
      },
      [](ComputeService& service, const PlainKind& kind, const PlainJob& job) {
        // Settings are recorded only after the claim succeeds, so a job turned away as busy cannot
        // overwrite the idle time or task IDs of the one running.
        if (!service.claimExecution(kind.keepsResidentModel)) return false;
        if (kind.keepsResidentModel) service.setResidentIdle(residentIdleFor(job.residentIdleSeconds));
        if (job.textTaskID) service.setTextTaskID(*job.textTaskID);
        if (job.progressTaskID) service.setProgressTaskID(*job.progressTaskID);
        return true;
      },
      runPlainJob);
}

namespace {

void runSealedJob(const SealedKind& kind, const SealedJob& job, const std::vector<posix::UniqueFd>& fds,
                  xpc::ReplyHandle& reply, const std::weak_ptr<ComputeService>& weak, std::stop_token stop,
                  const std::shared_ptr<exec::Clock>& clock) {
  using Role = SealedArtifactCryptography::Role;
  // These three are declared outside the try so that the catch block can still wipe the key and
  // remove the files.
  WipedKey taskKey;
  PlaintextFiles plaintext;
  std::optional<fs::path> ciphertextFile;
  try {
    Envelope::NonceCache nonces;
    SealedManifestReplayLedger ledger(SealedExecutorKeyStore::dataFolder());
    const SealedExecutionManifest manifest =
        SealedExecutionManifestVerifier::verify(crypto::asBytes(job.signedManifestJSON),
                                                clock->wallNow(), nonces, {}, &ledger);
    // The kind may reject the verified manifest here, before the executor key is loaded or the
    // task key unwrapped.
    job.admit(manifest);

    const crypto::P256PrivateKey executorKey = SealedExecutorKeyStore::loadOrCreatePrivateKey();
    taskKey.bytes = SealedTaskKeyUnwrapper::unwrap(manifest.taskKey, manifest.taskKeyAADFields(), executorKey);

    const fs::path scratch = ComputeServicePrivateScratch::directory();
    SealedInput input;
    // The first descriptor is skipped when it is the ciphertext: of three, fds[1] and fds[2]
    // become handles 0 and 1. The handles are borrowed; the frame's descriptors stay open for the
    // whole run.
    for (std::size_t i = kind.ciphertextFile ? 1 : 0; i < fds.size(); ++i) input.handles.push_back(fds[i].get());
    if (kind.ciphertextFile) {
      input.file = SealedArtifactFileCryptography::decrypt(fds[0].get(), manifest.input, taskKey.bytes,
                                                           manifest.taskID, Role::input, std::nullopt, scratch);
      plaintext.paths.push_back(input.file);
    } else {
      crypto::Bytes bytes = SealedArtifactCryptography::decryptSingleChunk(
          crypto::asBytes(*job.inputCiphertext), manifest.input, taskKey.bytes, manifest.taskID, Role::input,
          std::nullopt);
      input.plaintext = asString(bytes);
      // The bytes were copied into input.plaintext, so this temporary is overwritten before it is
      // freed.
      OPENSSL_cleanse(bytes.data(), bytes.size());
    }

    const JobContext context(weak, stop, false, clock);
    SealedWork work = job.run(manifest, input, context);
    // Registered straight after the run, so a failure in any later step still removes the
    // plaintext result.
    if (work.resultFile) plaintext.paths.push_back(*work.resultFile);
    if (!work.respond) throw std::logic_error("sealed worker without a response");

    // The stricter limit wins: if the manifest allows 8 MiB and the kind 4 MiB, the ciphertext may
    // take 4 MiB.
    const std::int64_t cap = std::min(manifest.output.maximumCiphertextBytes, kind.outputMaximumBytes);
    SealedOutput output;
    // Small replies carry the ciphertext inside the response; file replies leave it in scratch and
    // send a descriptor. Either way the output descriptor is filled in for respond.
    if (!kind.fileReply) {
      auto sealedResult = SealedArtifactCryptography::encryptSingleChunk(
          crypto::asBytes(work.resultPlaintext), cap, manifest.output.chunkBytes, taskKey.bytes, manifest.taskID,
          Role::output, manifest.attempt);
      output.ciphertext = asString(sealedResult.bytes);
      output.descriptor = sealedResult.descriptor;
    } else {
      posix::UniqueFd source;
      if (work.resultFile) {
        source = openForReading(*work.resultFile);
      } else {
        // An in-memory result is sealed from a sealed memory file: no name
        // ever holds it, and its pages are sealed where they lie.
        source = xpc::sealedMemoryFile(crypto::asBytes(work.resultPlaintext));
      }
      auto sealedFile = SealedArtifactFileCryptography::encrypt(source.get(), cap, manifest.output.chunkBytes,
                                                                taskKey.bytes, manifest.taskID, Role::output,
                                                                manifest.attempt, scratch);
      // Noted outside the try so that a failure while building or sending the reply removes the
      // encrypted file.
      ciphertextFile = sealedFile.url;
      output.descriptor = sealedFile.descriptor;
    }
    // The ciphertext is complete by now, so the plaintext and the key go before the response is
    // built. The respond callback can rely only on the output and what it captured.
    OPENSSL_cleanse(work.resultPlaintext.data(), work.resultPlaintext.size());
    OPENSSL_cleanse(input.plaintext.data(), input.plaintext.size());
    plaintext.removeAll();
    taskKey.wipe();

    std::string response = work.respond(output);
    if (weak.expired()) {
      if (ciphertextFile) removeQuietly(*ciphertextFile);
      return;
    }
    replyWith(weak, reply, std::move(response), ciphertextFile, false);
  } catch (...) {
    plaintext.removeAll();
    taskKey.wipe();
    if (ciphertextFile) removeQuietly(*ciphertextFile);
    replyFailure(weak, reply, std::current_exception());
  }
}

}  // namespace

// Decodes and checks a sealed request before claiming the process. The manifest and the ciphertext
// are examined later, on the pool, so their failures arrive as job errors and not as
// malformedRequest.
ComputeService::JobHandler sealedHandler(SealedKind sealedKind) {
  return frameHandler(
      std::move(sealedKind),
      [](const SealedKind& kind, const xpc::Message& args, xpc::ReplyHandle&) -> std::optional<SealedJob> {
        // A kind with a ciphertext file and two extra handles needs at least 1 + 2 = 3
        // descriptors.
        if (args.blobs.empty() || args.fds.size() < (kind.ciphertextFile ? 1 : 0) + kind.extraHandles)
          throw std::invalid_argument("arguments");
        SealedJob job = kind.decode(requestBytes(args));
        // Checked here because runSealedJob calls both functions and dereferences the inline
        // ciphertext without testing them.
        if (!job.run || !job.admit || (!kind.ciphertextFile && !job.inputCiphertext))
          throw std::invalid_argument("incomplete kind");
        return job;
      },
      // No model stays resident after a sealed job.
      [](ComputeService& service, const SealedKind&, const SealedJob&) { return service.claimExecution(false); },
      runSealedJob);
}

}  // namespace tolvane::handlers
