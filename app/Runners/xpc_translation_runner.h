// Runner of workload "apple_translate": the compute service translates a
// list of texts on the installed Apertium pairs; the runner reads the texts
// and languages from the inline input, checks the reply and returns the
// service's document unread. Sealed: ciphertext only.
#pragma once

#include <string_view>

#include "app/Execution/translation_contract.h"
#include "app/Runners/inline_text_runner.h"
#include "app/Runners/two_road_kind.h"

namespace tolvane {

// Only "apple_translate" is held (anything else, or a cancelled id, is
// notPrepared); without a held task execute answers the cancellation error.
using XPCTranslationRunner = RequestKind<job_kinds::workloads::kTranslation, XPCTranslationRequest, EngineClass::ane,
                                         TwoRoadHolding::ownWorkloadElseCancelled, InlineTextRunner>;

// The request of a plain assignment: texts ("texts", else "text", else
// "input"; empty ones dropped), source ("source_lang", "source_language",
// "source"; else empty) and target ("target_lang", "target_language",
// "target"; else "en"), inside "payload" when that is an object; then
// validated. Failures are RunnerError::executionFailed "input_rejected: ...".
template <>
XPCTranslationRequest XPCTranslationRunner::request(const TaskAssignment& task);
template <>
asio::awaitable<RunnerResult> XPCTranslationRunner::executePlain(TaskAssignment task, Progress progress);
template <>
asio::awaitable<RunnerResult> XPCTranslationRunner::executeSealed(TaskAssignment task, Progress progress);

}  // namespace tolvane
