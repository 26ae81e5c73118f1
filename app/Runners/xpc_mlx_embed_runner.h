// Runner of workload "llama_embed": text embeddings from an embedding model of
// the pinned catalogue, computed by the no-network compute service. The app
// authorises the model against the signed model manifest, stages and fully
// verifies its snapshot in the shared store, fetches the manifest once more to
// make sure the authorisation still stands, and sends one request on a fresh
// connection. Plain jobs only.
//
// The signed model preparation, cancel and teardown are the shared
// SignedModelRunner's, as for the rerank runner.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/Execution/embedding_contract.h"
#include "app/Runners/signed_model_runner.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class XPCMLXEmbedRunner : public SignedModelLane<job_kinds::workloads::kMLXEmbed, MLXModelKind::embedding,
                                                 ServedCatalogStore::Family::mlxEmbed> {
 public:
  using SignedModelLane::SignedModelLane;

  // The texts of an input object (after readPayloadObject); probe-checked
  // against the request limits with the assignment's task and model ids.
  static std::vector<std::string> inputsOf(const json::Json& object, const TaskAssignment& task);
  // The service's reply to `request`, refused as malformed above 16 MiB,
  // undecodable or failing the contract's check.
  static XPCMLXEmbedResponse checkedReply(const std::string& reply, const XPCMLXEmbedRequest& request);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
};

}  // namespace tolvane
