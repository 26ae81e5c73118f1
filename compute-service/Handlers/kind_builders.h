// The parts the kinds on the handler frames (handler_frame.h) have in common,
// so that a kind writes only what sets it apart: its records, its worker and
// its response.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/execution_progress.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_contract_frame.h"
#include "compute-service/Handlers/handler_frame.h"
#include "compute-service/Handlers/private_files.h"
#include "compute-service/Handlers/reply_error.h"
#include "compute-service/Handlers/worker_calls.h"
#include "platform/files/compute_service_private_scratch.h"

namespace tolvane::handlers {

// A plain request of a JSON object whose validation failures are answered
// with the contract's own error (anything else that fails: malformedRequest).
template <class Request>
Request decodeValidatedRequest(std::string_view data) {
  const std::optional<contracts::Json> object = contracts::detail::parseObject(data);
  if (!object) throw std::invalid_argument("not a JSON object");  // answered malformedRequest
  Request request = Request::fromJson(*object);
  try {
    request.validate();
  } catch (...) {
    throw RequestRefused{replyError(std::current_exception())};
  }
  return request;
}

// A plain kind whose one handed-over file is brought in by `rule`, its
// failures answered as `failures` says with the contract's inputTooLarge.
template <class Error>
PlainKind oneInputKind(InputRule rule, InputFailures failures, bool keepsResidentModel = false) {
  PlainKind kind;
  kind.keepsResidentModel = keepsResidentModel;
  kind.inputs = {std::move(rule)};
  kind.inputFailures = failures;
  kind.raiseInputTooLarge = [] { contracts::raise(Error::inputTooLarge); };
  return kind;
}

// What a decoded request sets of its job before it runs (shapes for
// requestKind): nothing; the extension its one private copy takes; how long
// its kept model stays resident.
struct NoShape {
  template <class Request>
  void operator()(const Request&, PlainJob&) const {}
};

struct NamedExtension {
  template <class Request>
  void operator()(const Request& request, PlainJob& job) const {
    job.fileExtensions = {request.fileExtension};
  }
};

struct ResidentIdle {
  template <class Request>
  void operator()(const Request& request, PlainJob& job) const {
    if (request.residentIdleSeconds) job.residentIdleSeconds = static_cast<double>(*request.residentIdleSeconds);
  }
};

// Both of the above, for kept-model kinds reading one named file.
struct NamedExtensionResidentIdle {
  template <class Request>
  void operator()(const Request& request, PlainJob& job) const {
    NamedExtension{}(request, job);
    ResidentIdle{}(request, job);
  }
};

// A plain kind that decodes its Request with `decode` (on the request's
// strand), lets `shape(request, job)` set what the request decides of its
// job, and answers `run(request, inputs, context)` from the job pool; `kind`
// brings the rest (the inputs and their failures, residency).
template <class Request, class Decode, class Run, class Shape = NoShape>
PlainKind requestKind(PlainKind kind, Decode decode, Run run, Shape shape = {}) {
  kind.decode = [decode, run, shape](std::string_view data) {
    Request request = decode(data);
    PlainJob job;
    shape(std::as_const(request), job);
    job.run = [run, request = std::move(request)](const std::vector<JobInput>& inputs, const JobContext& context) {
      return run(request, inputs, context);
    };
    return job;
  };
  return kind;
}

// A method's Response with the private file that goes back beside it as the
// reply's file (removed by the frame once the reply has left).
template <class Response>
struct WithFile {
  Response response;
  std::optional<std::filesystem::path> file;
};

// The reply of a method that answers `Response`: the response alone, or with
// its file. Anything else does not compile: a kind answers its method's record.
template <class Response, class Answer>
JobResult replyOf(Answer answer) {
  if constexpr (std::is_same_v<Answer, WithFile<Response>>) {
    return JobResult{answer.response.encode(), std::move(answer.file)};
  } else {
    static_assert(std::is_same_v<Answer, Response>, "the kind answers its method's Response");
    return JobResult{answer.encode(), std::nullopt};
  }
}

// A plain kind of one handed-over file on the method's strictly decoded
// Request: the file brought in by `rule` (its failures answered as
// `failures` says with Error::inputTooLarge), then `run(request, input,
// context)` answers the method's Response (or WithFile<Response>). `shape`
// as for requestKind.
template <class Error, class Request, class Response, class Run, class Shape = NoShape>
PlainKind fileInputKind(Selector<Request, Response>, InputRule rule, InputFailures failures, Run run, Shape shape = {}) {
  return requestKind<Request>(
      oneInputKind<Error>(std::move(rule), failures), Request::decode,
      [run = std::move(run)](const Request& request, const std::vector<JobInput>& inputs, const JobContext& context) {
        return replyOf<Response>(run(request, inputs.at(0), context));
      },
      shape);
}

// The worker's result as the method's Response, for workers that answer it.
struct AsResponse {
  template <class Request, class Result>
  Result operator()(const Request&, Result result) const {
    return result;
  }
};

// A plain kind of a system worker on the one handed-over file, brought in by
// `rule` (failures as fileInputKind): executeOnFile<Worker>, then
// `respond(request, result)` answers the method's Response (or
// WithFile<Response>). `shape` as for requestKind.
template <class Worker, class Error, class Request, class Response, class Respond = AsResponse, class Shape = NoShape>
PlainKind fileWorkerKind(Selector<Request, Response> method, InputRule rule, InputFailures failures,
                         Respond respond = {}, Shape shape = {}) {
  return fileInputKind<Error>(
      method, std::move(rule), failures,
      [respond = std::move(respond)](const Request& request, const JobInput& input, const JobContext& context) {
        return respond(request, executeOnFile<Worker>(request, input.file, context));
      },
      shape);
}

// A plain kind of one worker call on the method's decoded Request whose
// result holds its encoded Response (`response`) and a private `outputURL`
// handed back as the reply's file: `execute(request, context)` returns that
// result. With `progressPolled` the request's task id polls the job's
// progress. No model stays resident.
template <class Request, class Response, class Execute>
PlainKind fileResultKind(Selector<Request, Response>, Execute execute, bool progressPolled = false) {
  PlainKind kind;
  kind.keepsResidentModel = false;
  kind.decode = [execute, progressPolled](std::string_view data) {
    Request request = Request::decode(data);
    PlainJob job;
    if (progressPolled) job.progressTaskID = request.taskID;
    job.run = [execute, request = std::move(request)](const std::vector<JobInput>&, const JobContext& context) {
      auto result = execute(request, context);
      const Response& response = result.response;
      return JobResult{response.encode(), std::move(result.outputURL)};
    };
    return job;
  };
  return kind;
}

// A worker's stage reports as the job's progress.
inline auto progressTo(const JobContext& context) {
  return [&context](std::string_view stage, std::int64_t done, std::int64_t total) {
    context.reportProgress(XPCExecutionProgress{std::string(stage), done, total});
  };
}

// A staged worker (Worker::execute(request, progress, dependencies, stop))
// with the system's dependencies, its stages polled as progress.
template <class Worker, class Dependencies, class Request, class Response>
PlainKind stagedFileResultKind(Selector<Request, Response> method) {
  return fileResultKind(
      method,
      [](const Request& request, const JobContext& context) {
        const Dependencies dependencies = Dependencies::system(context.sharedClock());
        return Worker::execute(request, progressTo(context), dependencies, context.stopToken());
      },
      true);
}

// A text model's token counts, from its plain response into its sealed one.
template <class SealedResponse, class PlainResponse>
void copyTokenCounts(SealedResponse& sealed, const PlainResponse& plain) {
  sealed.promptTokens = plain.promptTokens;
  sealed.completionTokens = plain.completionTokens;
}

// A response that carries nothing beyond its head.
struct NoMetering {
  template <class Response>
  void operator()(Response&) const {}
};

// The reply of a sealed kind whose output goes back as a file: its Response
// with the head filled (the manifest's task id, the sealed file's descriptor,
// the worker's duration, the engine), to which `meter(response)` adds the
// kind's metering.
template <class Response, class Meter = NoMetering>
auto sealedFileReply(std::string taskID, double durationSeconds, std::string engineUsed, Meter meter = {}) {
  return [taskID = std::move(taskID), durationSeconds, engineUsed = std::move(engineUsed),
          meter = std::move(meter)](const SealedOutput& output) {
    Response response;
    response.taskID = taskID;
    response.outputDescriptor = output.descriptor;
    response.durationSeconds = durationSeconds;
    response.engineUsed = engineUsed;
    meter(response);
    return contracts::encodeJson(response.toJson());
  };
}

// A decrypted input file read whole as the kind's plaintext; larger than
// `maximumBytes` (or gone) is the kind's invalidInput.
template <class Error>
std::string sealedPlaintextFile(const SealedInput& input, std::uint64_t maximumBytes) {
  std::error_code error;
  const auto size = std::filesystem::file_size(input.file, error);
  if (error || size > maximumBytes) contracts::raise(Error::invalidInput);
  return PrivateFiles::readPrivateFile(input.file, maximumBytes);
}

// The usual start of a sealed job: the signed manifest of the strictly
// decoded request, admitted by the kind's rules or refused with
// Error::manifestMismatch. For kinds whose input arrives as a file.
template <class Error, class SealedRequest>
SealedJob admittedSealedJob(const SealedRequest& request, const sealed::ManifestRules& rules) {
  SealedJob job;
  job.signedManifestJSON = request.signedManifestJSON;
  job.admit = [rules](const SealedExecutionManifest& manifest) {
    sealed::requireManifest<Error>(manifest, rules, std::nullopt);
  };
  return job;
}

// The same for kinds whose ciphertext travels inside the request; its length
// is held against the manifest too.
template <class Error, class SealedRequest>
SealedJob admittedInlineSealedJob(const SealedRequest& request, const sealed::ManifestRules& rules) {
  SealedJob job;
  job.signedManifestJSON = request.signedManifestJSON;
  job.inputCiphertext = request.inputCiphertext;
  job.admit = [rules, bytes = request.inputCiphertext.size()](const SealedExecutionManifest& manifest) {
    sealed::requireManifest<Error>(manifest, rules, bytes);
  };
  return job;
}

// The frame's settings for a sealed kind whose ciphertext arrives and goes
// back as a file, its output capped at `outputMaximumBytes` (or by its
// descriptor).
inline SealedKind sealedFileKind(std::int64_t outputMaximumBytes) {
  SealedKind kind;
  kind.ciphertextFile = true;
  kind.fileReply = true;
  kind.outputMaximumBytes = outputMaximumBytes;
  return kind;
}

inline SealedKind sealedFileKind(const job_kinds::JobKind& descriptor) {
  return sealedFileKind(descriptor.sealedOutputMaximumBytes);
}

// Capped at the most the kind's manifest rules let a manifest ask for.
inline SealedKind sealedFileKind(const sealed::ManifestRules& rules) { return sealedFileKind(rules.outputMaximumMax); }

// A sealed kind on its sealed request (sealed::Request): strict decoding,
// the manifest admitted by `rules` (Error::manifestMismatch), then
// `run(request, manifest, input, context)` for the job's SealedWork. An
// inline ciphertext travels in the job, not in the request `run` sees.
template <class SealedRequest, class Error, class Run>
SealedKind sealedRequestKind(SealedKind kind, const sealed::ManifestRules& rules, Run run) {
  kind.decode = [rules, run](std::string_view data) {
    SealedRequest request = SealedRequest::decode(data);
    SealedJob job;
    if constexpr (SealedRequest::kRules.ciphertextMax != 0) {
      job = admittedInlineSealedJob<Error>(request, rules);
      request.inputCiphertext = {};
    } else {
      job = admittedSealedJob<Error>(request, rules);
    }
    job.run = [run, request = std::move(request)](const SealedExecutionManifest& manifest, const SealedInput& input,
                                                  const JobContext& context) {
      return run(request, manifest, input, context);
    };
    return job;
  };
  return kind;
}

// A sealed kind whose ciphertext file decrypts to the kind's packed input
// Bundle: strict decoding, the manifest admitted by the bundle's rules
// (Error::manifestMismatch), the bundle unpacked into the private scratch for
// the manifest's task, then `run(unpacked, manifest, context)` for the job's
// SealedWork; its output capped by the bundle's rules.
template <class SealedRequest, class Error, class Bundle, class Run>
SealedKind unpackedSealedKind(Run run) {
  return sealedRequestKind<SealedRequest, Error>(
      sealedFileKind(Bundle::kManifest), Bundle::kManifest,
      [run = std::move(run)](const SealedRequest&, const SealedExecutionManifest& manifest, const SealedInput& input,
                             const JobContext& context) {
        return run(Bundle::unpack(input.file, manifest.taskID, ComputeServicePrivateScratch::directory()), manifest,
                   context);
      });
}

// A sealed kind whose ciphertext file decrypts to a plaintext read whole
// (sealedPlaintextFile: over `maximumBytes` is Error::invalidInput): strict
// decoding, the manifest admitted by `rules` (Error::manifestMismatch), then
// `run(plaintext, manifest, context)` for the job's SealedWork; its output
// capped by the rules.
template <class SealedRequest, class Error, class Run>
SealedKind plaintextSealedKind(const sealed::ManifestRules& rules, std::uint64_t maximumBytes, Run run) {
  return sealedRequestKind<SealedRequest, Error>(
      sealedFileKind(rules), rules,
      [maximumBytes, run = std::move(run)](const SealedRequest&, const SealedExecutionManifest& manifest,
                                           const SealedInput& input, const JobContext& context) {
        return run(sealedPlaintextFile<Error>(input, maximumBytes), manifest, context);
      });
}

// A sealed output bundle "tv-sealed-<name>-output-<UUID>.bin" in the private
// scratch, written by `pack(bundle)`; removed again if packing fails.
std::filesystem::path sealedOutputBundlePath(std::string_view name);

// A worker's output `file` moved out of its working directory (on the same
// file system, its mode kept) to "tv-xpc-<name>-output-<UUID><extension>" in
// the private scratch, so that the directory can go before the reply.
std::filesystem::path movedToScratch(const std::filesystem::path& file, std::string_view name,
                                     std::string_view extension);

template <class Pack>
std::filesystem::path packedSealedOutput(std::string_view name, Pack pack) {
  const std::filesystem::path bundle = sealedOutputBundlePath(name);
  try {
    pack(bundle);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(bundle, ignored);
    throw;
  }
  return bundle;
}

// The sealed output bundle of a worker's result `file` beside the result
// document of its `response`, as the kind's OutputBundle writes and packs
// them (resultDocument, pack); the caller keeps the removal of `file`.
template <class OutputBundle, class Response>
std::filesystem::path packedResultBundle(std::string_view name, const Response& response,
                                         const std::filesystem::path& file) {
  return packedSealedOutput(name, [&](const std::filesystem::path& bundle) {
    OutputBundle::pack(OutputBundle::resultDocument(response), file, bundle);
  });
}

}  // namespace tolvane::handlers
