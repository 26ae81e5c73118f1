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
#include "app/Execution/text_scoring_lanes.h"
#include "app/Runners/signed_model_runner.h"

namespace tolvane {

// The input: a text "query", a text "documents" array and an optional
// text "instruction".
struct XPCMLXRerankInput {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> instruction;
};

using XPCMLXRerankRunner = TextScoringKind<job_kinds::workloads::kMLXRerank, MLXModelKind::rerank,
                                           ServedCatalogStore::Family::mlxRerank, job_kinds::kRerankLane,
                                           XPCMLXRerankInput>;

template <>
XPCMLXRerankInput XPCMLXRerankRunner::inputOf(const json::Json& object, const TaskAssignment& task);
template <>
void XPCMLXRerankRunner::setInput(XPCMLXRerankRequest& request, XPCMLXRerankInput input);

}  // namespace tolvane
