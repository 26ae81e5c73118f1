// The result of a checked sealed reply whose ciphertext now lies at `uri`:
// the reply's duration, engine and output descriptor, the plaintext's
// `contentType`, and `metering` when the kind meters one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/runner_result.h"

namespace tolvane {

template <class Response>
RunnerResult sealedResult(const Response& response, const std::string& taskID, std::string uri,
                          std::string contentType,
                          std::optional<std::map<std::string, double>> metering = std::nullopt) {
  RunnerResult result;
  result.taskId = taskID;
  result.resultURI = std::move(uri);
  result.durationSeconds = response.durationSeconds;
  result.engineUsed = response.engineUsed;
  result.metering = std::move(metering);
  result.sealedOutput = SealedOutput{response.outputDescriptor, std::move(contentType)};
  return result;
}

}  // namespace tolvane
