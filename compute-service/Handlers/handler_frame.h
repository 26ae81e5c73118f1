// The two frames every job method of the compute service is built on.
//
// Plain frame (plainHandler): on the request's strand (a worker's, never the
// IPC thread) decode the request (blobs[0]), claim the process, record the
// poll ids, start the job; on the job pool bring the handed-over files (fds,
// in selector order) in as bounded reads or private copies, run the kind's
// worker, hand the one reply (data reply: blobs[0] = response JSON; file
// reply: also fds[0]) to the strand, which sends it and then removes the
// private files.
//
// Sealed frame (sealedHandler): the same synchronous step without model
// retention; the job verifies the signed manifest (the on-disk replay ledger
// included), applies the kind's manifest rules, unwraps the task key with the
// executor key, decrypts the input (inline ciphertext in memory, a ciphertext
// file into a private file), runs the kind's worker, encrypts its result,
// removes every plaintext file and wipes the task key before it replies.
//
// A kind supplies only a decoder and a worker (below); everything about the
// claim, the reply-once rule, errors, cancellation and clean-up is the frame's.
// Every error is replied as a DomainError whose code is the error's case
// number (see reply_error.h); decoding failures are ComputeServiceError
// malformedRequest, a refused claim is busy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/execution_progress.h"
#include "app/Execution/sealed_execution_manifest.h"
#include "compute-service/compute_service.h"
#include "platform/error/domain_error.h"
#include "platform/exec/clock.h"

namespace tolvane::handlers {

// What a worker may reach of its request while it runs; valid during the
// worker's call, usable from any thread: the text and progress are handed to
// the request's strand without waiting. The service object is held weakly:
// once the connection is gone these calls do nothing.
class JobContext {
 public:
  JobContext(std::weak_ptr<ComputeService> service, std::stop_token stop, bool streamsText,
             std::shared_ptr<exec::Clock> clock);

  // The process's clock (its gate's), for every time the job reads.
  const exec::Clock& clock() const { return *clock_; }
  // The same clock, for dependencies a worker keeps while it runs.
  const std::shared_ptr<exec::Clock>& sharedClock() const { return clock_; }

  // Triggered by "cancel:" and by the peer's loss. Long workers check it
  // between steps; throwIfCancelled() throws exec::CancellationError.
  const std::stop_token& stopToken() const { return stop_; }
  void throwIfCancelled() const;
  // Streamed text, polled with executionText:after:reply: (chat kinds; a
  // no-op for kinds that do not stream and for every sealed kind).
  void recordText(std::string_view chunk) const;
  // Progress, polled with executionProgress:reply: under the job's progress id.
  void reportProgress(XPCExecutionProgress progress) const;

 private:
  std::weak_ptr<ComputeService> service_;
  std::stop_token stop_;
  bool streamsText_;
  std::shared_ptr<exec::Clock> clock_;
};

// ---- Plain frame.

// How one handed-over file is brought in.
struct InputRule {
  enum class Mode { readWhole, privateCopy };
  Mode mode = Mode::privateCopy;
  std::uint64_t maximumBytes = 0;
  // privateCopy: the copy's extension; empty takes the one the decoded
  // request names (PlainJob::fileExtensions, same index).
  std::string fileExtension;
  std::string purpose;
  // Throws the kind's error for any failure of bringing this input in (a
  // kind whose inputs fail with different errors); empty: `inputFailures`.
  std::function<void()> raiseOnFailure;
};

// One input as the worker receives it.
struct JobInput {
  std::string bytes;           // readWhole
  std::filesystem::path file;  // privateCopy; removed by the frame after the reply
};

// What the worker returns.
struct JobResult {
  std::string responseJSON;  // the kind's response record, encoded
  // File-reply kinds: a private result file, handed back as fds[0] and
  // removed once the reply has left.
  std::optional<std::filesystem::path> outputFile;
};

using PlainWorker = std::function<JobResult(const std::vector<JobInput>& inputs, const JobContext& context)>;

// A decoded and checked plain request, ready to run.
struct PlainJob {
  PlainWorker run;
  std::optional<double> residentIdleSeconds;  // kept-model kinds; absent means 3600
  std::optional<std::string> textTaskID;      // kinds whose text is polled
  std::optional<std::string> progressTaskID;  // kinds whose progress is polled
  std::vector<std::string> fileExtensions;    // for InputRules without an extension of their own
};

// Thrown by a decoder for a request that decodes but fails its validate()
// where the kind answers the contract's own error instead of malformedRequest.
struct RequestRefused {
  DomainError error;
};

// How failures of bringing the inputs in are reported.
enum class InputFailures {
  passThrough,   // as they are
  tooLargeOnly,  // PrivateInputCopyError::inputTooLarge becomes the kind's inputTooLarge
  allTooLarge,   // every input failure becomes the kind's inputTooLarge
};

struct PlainKind {
  bool keepsResidentModel = false;
  std::vector<InputRule> inputs;
  InputFailures inputFailures = InputFailures::passThrough;
  std::function<void()> raiseInputTooLarge;  // throws the kind's inputTooLarge
  // Decodes blobs[0]. Throws RequestRefused to answer a contract error; any
  // other exception answers malformedRequest. Never claims or blocks.
  std::function<PlainJob(std::string_view request)> decode;
};

ComputeService::JobHandler plainHandler(PlainKind kind);

// The idle time a kept model stays resident, from the request's seconds:
// absent an hour, negative (or not a number) none, capped at an hour.
exec::Duration residentIdleFor(std::optional<double> requestedSeconds);

// ---- Sealed frame.

// The decrypted input as the kind's parser receives it.
struct SealedInput {
  std::string plaintext;       // inline ciphertext
  std::filesystem::path file;  // ciphertext file: "tv-sealed-plain-<UUID>", removed by the frame
  // The handed-over files after the ciphertext, in selector order (open
  // during the worker's call; the kind bounds and copies what it reads).
  std::vector<int> handles;
};

// The encrypted result, for the kind's response.
struct SealedOutput {
  std::string ciphertext;  // data-reply kinds (it travels inside the response)
  SealedArtifactDescriptor descriptor;
};

// What the kind's worker gives back.
struct SealedWork {
  // The result plaintext; file-reply kinds may give a private file instead
  // (removed by the frame right after it is encrypted).
  std::string resultPlaintext;
  std::optional<std::filesystem::path> resultFile;
  // Builds the encoded sealed response around the encrypted result.
  std::function<std::string(const SealedOutput&)> respond;
};

using SealedWorker =
    std::function<SealedWork(const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context)>;

// A strictly decoded sealed request.
struct SealedJob {
  std::string signedManifestJSON;
  std::optional<std::string> inputCiphertext;  // inline-input kinds
  // The kind's rules for the verified manifest: throws the kind's
  // manifestMismatch. Runs before any key is touched.
  std::function<void(const SealedExecutionManifest&)> admit;
  SealedWorker run;
};

struct SealedKind {
  bool ciphertextFile = false;  // the input arrives as fds[0]
  bool fileReply = false;       // the ciphertext goes back as fds[0]
  std::size_t extraHandles = 0;  // files handed over after the ciphertext (SealedInput::handles)
  std::int64_t outputMaximumBytes = 0;  // the kind's output cap
  // Strict decoding; any exception answers malformedRequest.
  std::function<SealedJob(std::string_view request)> decode;
};

ComputeService::JobHandler sealedHandler(SealedKind kind);

}  // namespace tolvane::handlers
