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

#include <string>
#include <vector>

#include "app/Execution/embedding_contract.h"
#include "app/Execution/text_scoring_lanes.h"
#include "app/Runners/signed_model_runner.h"

namespace tolvane {

// The input: "input", one text or an array of texts.
using XPCMLXEmbedRunner = TextScoringKind<job_kinds::workloads::kMLXEmbed, MLXModelKind::embedding,
                                          ServedCatalogStore::Family::mlxEmbed, job_kinds::kEmbedLane,
                                          std::vector<std::string>>;

template <>
std::vector<std::string> XPCMLXEmbedRunner::inputOf(const json::Json& object, const TaskAssignment& task);
template <>
void XPCMLXEmbedRunner::setInput(XPCMLXEmbedRequest& request, std::vector<std::string> input);

}  // namespace tolvane
