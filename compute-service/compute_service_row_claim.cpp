#include "compute-service/compute_service_row_claim.h"

#include "compute-service/compute_service.h"

namespace tolvane {

std::optional<ClaimToken> ComputeServiceRowClaim::pending(ComputeService& service) {
  if (!service.claimToken_ || !service.callerConnection_ || service.requestStarted_ || service.lifecycleFinalized_)
    return std::nullopt;
  return service.claimToken_;
}

bool ComputeServiceRowClaim::begin(ComputeService& service, ClaimToken token, exec::Duration residentIdle,
                                   std::string textTaskID, std::function<void(std::stop_token)> row) {
  if (service.claimToken_ != token || !service.callerConnection_ || service.requestStarted_ ||
      service.lifecycleFinalized_)
    return false;
  service.requestStarted_ = true;
  service.batchRow_ = true;
  service.residentIdle_ = residentIdle;
  service.keepsResidentModel_ = residentIdle > exec::Duration::zero();
  service.textTaskID_ = std::move(textTaskID);
  // A cancel runs on the same strand, so none can fall between the start
  // mark and the row's execution.
  service.startExecution(std::move(row));
  return true;
}

}  // namespace tolvane
