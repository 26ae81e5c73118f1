// Runner of workload "mlx_rerank": scores documents against one query with a
// reranking language model of the pinned catalogue, run by the no-network
// compute service. Its model preparation, cancel and teardown are the
// shared SignedModelRunner's; only the input, request,
// reply and metering are its own. Plain jobs only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/Execution/rerank_contract.h"
#include "app/Runners/signed_model_runner.h"

namespace tolvane {

class XPCMLXRerankRunner : public SignedModelLane<job_kinds::workloads::kMLXRerank, MLXModelKind::rerank,
                                                  ServedCatalogStore::Family::mlxRerank> {
 public:
  struct Input {
    std::string query;
    std::vector<std::string> documents;
    std::optional<std::string> instruction;
  };

  using SignedModelLane::SignedModelLane;

  // The query, documents and instruction of an input object (after
  // readPayloadObject); probe-checked against the request limits.
  static Input inputOf(const json::Json& object, const TaskAssignment& task);
  // The service's reply to `request`, refused as malformed above 2 MiB,
  // undecodable or failing the contract's check.
  static XPCMLXRerankResponse checkedReply(const std::string& reply, const XPCMLXRerankRequest& request);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
};

}  // namespace tolvane
