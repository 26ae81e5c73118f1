// Runner of workload "bge_rerank": the compute service orders documents by
// their semantic closeness to a query; the runner reads both from the inline
// input, checks the reply and returns the service's ranking unread. Sealed:
// ciphertext only.
#pragma once

#include "app/Execution/sentence_rerank_contract.h"
#include "app/Runners/inline_text_runner.h"
#include "app/Runners/two_road_kind.h"

namespace tolvane {

using BgeRerankRunner = RequestKind<job_kinds::workloads::kSemanticRerank, XPCRerankRequest, EngineClass::ane,
                                    TwoRoadHolding::anyTask, InlineTextRunner>;

// The request of a plain assignment: "query", "documents" (else "texts"),
// the count from "top_n" (else "top_k", else all) held to 1..documents,
// inside "payload" when that is an object; then validated. Input faults
// are RunnerError::executionFailed; a JSON parse error passes on.
template <>
XPCRerankRequest BgeRerankRunner::request(const TaskAssignment& task);
template <>
asio::awaitable<RunnerResult> BgeRerankRunner::executePlain(TaskAssignment task, Progress progress);
template <>
asio::awaitable<RunnerResult> BgeRerankRunner::executeSealed(TaskAssignment task, Progress progress);

}  // namespace tolvane
