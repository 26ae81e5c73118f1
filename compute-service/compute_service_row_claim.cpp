#include "compute-service/compute_service_row_claim.h"

#include "compute-service/compute_service.h"

namespace tolvane {

std::optional<ClaimToken> ComputeServiceRowClaim::pending(ComputeService& service) {
  std::lock_guard lock(service.lock_);
  if (!service.claimToken_ || !service.callerConnection_ || service.requestStarted_ || service.lifecycleFinalized_)
    return std::nullopt;
  return service.claimToken_;
}

bool ComputeServiceRowClaim::begin(ComputeService& service, ClaimToken token, double residentIdleSeconds,
                                   std::string textTaskID, std::function<void(std::stop_token)> row) {
  {
    std::lock_guard lock(service.lock_);
    if (service.claimToken_ != token || !service.callerConnection_ || service.requestStarted_ ||
        service.lifecycleFinalized_)
      return false;
    service.requestStarted_ = true;
    service.batchRow_ = true;
    service.residentIdleSeconds_ = residentIdleSeconds;
    service.keepsResidentModel_ = residentIdleSeconds > 0;
    service.textTaskID_ = std::move(textTaskID);
  }
  service.startExecution(std::move(row));
  // A cancel that arrived between the start mark and the row's execution
  // found nothing to stop: it reaches the row now.
  std::lock_guard lock(service.lock_);
  if (!service.cancelled_.empty() && service.execution_) service.execution_->stop.request_stop();
  return true;
}

}  // namespace tolvane
