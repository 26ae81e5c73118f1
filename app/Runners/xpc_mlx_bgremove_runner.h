// Runner of workload "mlx_bgremove": the background of one image removed by
// the compute service's BiRefNet network. The app fetches the image, stages
// and fully verifies the signed BiRefNet snapshot in the shared model store,
// fetches the manifest once more to make sure the authorisation still stands,
// hands the service one read handle of the image and copies the returned PNG
// into the task's scratch directory, from where it is delivered inline or
// uploaded. Plain jobs only: a sealed assignment is refused at preparation.
//
// Preparation, cancel and teardown are the shared SignedModelRunner's.
#pragma once

#include <cstdint>
#include <string>

#include "app/Execution/background_removal_contract.h"
#include "app/Runners/signed_model_runner.h"

namespace tolvane {

// The catalogue kind is never read: BiRefNet lies outside the language
// models' catalogue and is authorised by its own compiled pin.
class XPCMLXBgRemoveRunner : public SignedModelLane<job_kinds::workloads::kMLXBgRemove, MLXModelKind::vlm,
                                                    ServedCatalogStore::Family::mlxBgRemove> {
 public:
  static constexpr std::uint64_t kInputMaxBytes = kWorkload.payloadMaxBytes;
  static constexpr std::size_t kReplyMaxBytes = 16'384;

  using SignedModelLane::SignedModelLane;

  // The service's reply JSON checked against the request: malformedResponse
  // when oversized, undecodable, failing its check, or for another task or model.
  static XPCMLXBgRemoveResponse checkedReply(const std::string& reply, const XPCMLXBgRemoveRequest& request);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
};

}  // namespace tolvane
