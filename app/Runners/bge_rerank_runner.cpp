/*
 * Turns a rerank assignment into a call to the compute service and the reply into a runner result,
 * by a plain and a sealed road. The plain road builds a checked request from the inline JSON,
 * sends it through callPlain and accepts the reply only when it names the same task and one query.
 * The sealed road reads no input here: it hands the task to runSealedInline with its limits and a
 * test for the reply. Both meter one query per task.
 */
#include "app/Runners/bge_rerank_runner.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_inline_input.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/runner_error.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

// The sealed reply must name exactly this engine, or the test in executeSealed turns it down.
constexpr char kRerankSealedEngine[] = "bge_rerank:sealed_xpc_v1";
constexpr char kNoInput[] = "input_rejected: bge_rerank requires JSON input with 'query' and 'documents'";

[[noreturn]] void raiseRerankMalformed() { contracts::raise(XPCRerankContractError::malformedResponse); }

// Gives nullopt for a missing key and for a value that is not an integer, such as "3" or 3.5, so
// the caller goes on to its next choice. An unsigned value above the int64 maximum is capped,
// since a plain cast would make 2^63 negative and the later clamp would turn it into 1 instead of
// the document count.
std::optional<std::int64_t> integer(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                        it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                                  : it->get<std::int64_t>();
}

}  // namespace

template <>
XPCRerankRequest BgeRerankRunner::request(const TaskAssignment& task) {
  if (!task.inlineInputJSON) throw RunnerError::executionFailed(kNoInput);
  const json::Json parsed = json::parse(*task.inlineInputJSON);
  if (!parsed.is_object()) throw RunnerError::executionFailed(kNoInput);
  // May refer into `parsed`, which therefore has to live as long as `object` is read.
  const json::Json& object = sealed::payloadObjectOr(parsed);

  XPCRerankRequest request;
  request.taskID = task.id;
  const auto query = object.find("query");
  if (query == object.end() || !query->is_string() || query->get<std::string>().empty())
    throw RunnerError::executionFailed("input_rejected: bge_rerank: 'query' is required");
  request.query = query->get<std::string>();
  // "texts" is tried only when "documents" yields no list. A list that is present but empty is
  // refused below, whatever "texts" holds.
  std::optional<std::vector<std::string>> documents = sealed::stringArray(sealed::member(object, "documents"));
  if (!documents) documents = sealed::stringArray(sealed::member(object, "texts"));
  if (!documents || documents->empty())
    throw RunnerError::executionFailed("input_rejected: bge_rerank: 'documents' is empty");
  request.documents = std::move(*documents);
  std::optional<std::int64_t> count = integer(object, "top_n");
  if (!count) count = integer(object, "top_k");
  const auto n = static_cast<std::int64_t>(request.documents.size());
  // With 5 documents, a count of 0 or -2 becomes 1, 9 becomes 5, and no count gives 5. std::clamp
  // needs 1 <= n, which the check for empty documents ensures.
  request.topK = count ? std::clamp<std::int64_t>(*count, 1, n) : n;
  // A broken contract here is the input's fault, so it leaves as the same error type as the checks
  // above.
  try {
    request.validate();
  } catch (const contracts::ContractError& error) {
    throw RunnerError::executionFailed(error.what());
  }
  return request;
}

template <>
asio::awaitable<RunnerResult> BgeRerankRunner::executePlain(TaskAssignment task, Progress progress) {
  asio::awaitable<XPCRerankResponse> calling =
      callPlain<XPCRerankResponse>(request(task), "Starting isolated semantic reranker\u2026",
                                   job_kinds::kSemanticRerank.plain, XPCRerankContractError::malformedResponse, progress);
  const XPCRerankResponse response = co_await std::move(calling);
  // Tested before the final progress call, so a reply for another task is never reported as
  // complete here.
  if (response.taskID != task.id || response.queryCount != 1) raiseRerankMalformed();
  progress(1.0, std::nullopt);

  co_return inlineResult(task, response.durationSeconds, response.engineUsed, response.inlineResultJSON,
                         {{"queries", 1.0}});
}

template <>
asio::awaitable<RunnerResult> BgeRerankRunner::executeSealed(TaskAssignment task, Progress progress) {
  const bool owned = task.type == kWorkloadID;
  // Holds `task` by reference, which stays valid because the parameter lives in this coroutine's
  // frame until the awaited run ends. The finiteness test is needed beside ">= 0", which infinity
  // would pass.
  const auto matches = [&task](const SealedXPCRerankResponse& response) {
    return response.taskID == task.id && response.queryCount == 1 && std::isfinite(response.durationSeconds) &&
           response.durationSeconds >= 0 && response.engineUsed == kRerankSealedEngine;
  };
  asio::awaitable<RunnerResult> running = runSealedInline<SealedXPCRerankRequest, SealedXPCRerankResponse>(
      task, owned,
      {"rerank", kSealedManifestMaxBytes, TrustedDownloadPurpose::sealedWideTextCiphertext,
       kSealedWideTextInputMaxBytes, job_kinds::kSemanticRerank.sealed},
      XPCRerankContractError::malformedResponse, matches,
      [](const SealedXPCRerankResponse&) { return std::map<std::string, double>{{"queries", 1.0}}; }, progress);
  co_return co_await std::move(running);
}

}  // namespace tolvane
