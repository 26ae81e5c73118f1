// The decoding steps every kind whose input travels inside its request JSON
// shares, plain and sealed.
#pragma once

#include <string_view>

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

}  // namespace tolvane::handlers
