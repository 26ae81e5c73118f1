// The decoding steps every kind whose input travels inside its request JSON
// shares, plain and sealed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/sealed_contract_frame.h"
#include "compute-service/Handlers/handler_frame.h"
#include "compute-service/Handlers/kind_builders.h"
#include "platform/json/strict_json.h"

namespace tolvane::handlers {

// A plain request: undecodable JSON answers malformedRequest (any exception
// but RequestRefused does); a request that decodes but breaks its contract is
// answered with the contract's own error, before any claim.
template <class Request>
Request decodeCheckedRequest(std::string_view data) {
  Request request = Request::fromJson(json::parse(data));
  try {
    request.validate();
  } catch (const contracts::ContractError& error) {
    throw RequestRefused{error};
  }
  return request;
}

// The check a built-in worker calls between its steps: the request's stop.
inline auto cancelCheck(const JobContext& context) {
  return [&context] { context.throwIfCancelled(); };
}

// A built-in worker that reads a resource file of the service's own (word
// vectors, translation modes) beside the request: `(request, context)` runs
// Worker::execute(request, resource, cancelCheck, clock).
template <class Worker>
auto onResource(std::filesystem::path resource) {
  return [resource = std::move(resource)](const auto& request, const JobContext& context) {
    return Worker::execute(request, resource, cancelCheck(context), context.clock());
  };
}

// A plain kind whose input travels inside its request: `execute(request,
// context)` gives the kind's Response, which goes back as it is encoded.
template <class Request, class Decode, class Execute>
PlainKind inlineRequestKind(Decode decode, Execute execute) {
  return requestKind<Request>(
      PlainKind{}, decode,
      [execute = std::move(execute)](const Request& request, const std::vector<JobInput>&, const JobContext& context) {
        return JobResult{execute(request, context).encode(), std::nullopt};
      });
}

// A plain kind of a built-in worker on a resource file (onResource): its
// checked request (decodeCheckedRequest) answered as the worker gives it.
template <class Worker, class Request>
PlainKind resourceRequestKind(std::filesystem::path resource) {
  return inlineRequestKind<Request>(decodeCheckedRequest<Request>, onResource<Worker>(std::move(resource)));
}

// A sealed request with inline ciphertext, strictly decoded: the job's
// manifest, ciphertext and admission by the kind's manifest rules (its
// manifestMismatch); the kind adds the worker.
template <class SealedRequest, class SealedError>
SealedJob inlineSealedJob(std::string_view data, const sealed::ManifestRules& rules) {
  return admittedInlineSealedJob<SealedError>(SealedRequest::decode(data), rules);
}

// The head of an inline sealed response around the encrypted result: the
// manifest's task id, the ciphertext, its descriptor, the worker's duration and
// the engine "<workload>:sealed_xpc_v1".
inline sealed::InlineResponseHead inlineSealedHead(const std::string& taskID, const std::string& workloadID,
                                                   double durationSeconds, const SealedOutput& output) {
  return {taskID, output.ciphertext, output.descriptor, durationSeconds, sealed::engineID(workloadID, false)};
}

// An inline sealed response of the kind's type with that head; the kind adds
// its metering.
template <class Response>
Response inlineSealedResponse(const std::string& taskID, const std::string& workloadID, double durationSeconds,
                              const SealedOutput& output) {
  Response response;
  static_cast<sealed::InlineResponseHead&>(response) = inlineSealedHead(taskID, workloadID, durationSeconds, output);
  return response;
}

// The work of an inline sealed job: its plaintext result, sealed into the
// kind's Response, to which `meter(response)` adds the kind's metering.
template <class Response, class Meter = NoMetering>
SealedWork inlineSealedWork(const SealedExecutionManifest& manifest, std::string resultPlaintext,
                            double durationSeconds, Meter meter = {}) {
  SealedWork work;
  work.resultPlaintext = std::move(resultPlaintext);
  work.respond = [taskID = manifest.taskID, workload = manifest.workloadID, durationSeconds,
                  meter = std::move(meter)](const SealedOutput& output) {
    auto response = inlineSealedResponse<Response>(taskID, workload, durationSeconds, output);
    meter(response);
    return contracts::encodeJson(response.toJson());
  };
  return work;
}

// A sealed kind whose ciphertext travels inside its request, by its sealed
// Input's manifest rules and output cap: the job decoded and admitted as
// inlineSealedJob does, then `run(manifest, input, context)` for its work.
template <class Input, class SealedRequest, class SealedError, class Run>
SealedKind inlineSealedKind(Run run) {
  SealedKind kind;
  kind.outputMaximumBytes = Input::kOutputMaximumBytes;
  kind.decode = [run = std::move(run)](std::string_view data) {
    SealedJob job = inlineSealedJob<SealedRequest, SealedError>(data, Input::kManifest);
    job.run = run;
    return job;
  };
  return kind;
}

// A sealed kind of a built-in worker on a resource file (onResource) whose
// ciphertext travels inside its request: `read(plaintext, manifest)` gives
// the plain request the worker runs on, then `sealing(result)` checks the
// worker's result and gives the metering its SealedResponse takes
// (inlineSealedWork's meter).
template <class Worker, class Input, class SealedRequest, class SealedError, class SealedResponse, class Read,
          class Sealing>
SealedKind resourceSealedKind(std::filesystem::path resource, Read read, Sealing sealing) {
  return inlineSealedKind<Input, SealedRequest, SealedError>(
      [run = onResource<Worker>(std::move(resource)), read = std::move(read), sealing = std::move(sealing)](
          const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context) {
        auto result = run(read(input.plaintext, manifest), context);
        auto meter = sealing(std::as_const(result));
        return inlineSealedWork<SealedResponse>(manifest, std::move(result.inlineResultJSON), result.durationSeconds,
                                                std::move(meter));
      });
}

}  // namespace tolvane::handlers
