// The request record of a job on a signed model: the task, the model and the
// manifest the service checks it against, then the kind's own fields, then
// the record's own check (its contract errors pass on).
#pragma once

#include <string>
#include <utility>

namespace tolvane {

template <class Request, class Fill>
Request modelRequest(std::string taskID, std::string modelID, std::string signedManifestJSON, Fill fill) {
  Request request;
  request.taskID = std::move(taskID);
  request.modelID = std::move(modelID);
  request.signedManifestJSON = std::move(signedManifestJSON);
  fill(request);
  request.validate();
  return request;
}

}  // namespace tolvane
