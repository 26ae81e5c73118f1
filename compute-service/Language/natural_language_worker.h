// Language identification of a list of texts ("nl_langdetect") on CLD2. The
// other two analyses of the natural-language contract, named entities and
// sentiment, have no library on this platform and are not served: their job
// methods answer unsupportedRunner and their workloads are not advertised.
#pragma once

#include <functional>
#include <string_view>

#include "app/Execution/natural_language_contract.h"
#include "platform/exec/clock.h"

namespace tolvane::language {

struct SystemNaturalLanguageWorker {
  static constexpr std::string_view kDetectionObject = "nl.langdetect.result";
  static constexpr std::string_view kEngine = "cld2";
  static constexpr std::size_t kMaxHypotheses = 3;

  // Validates the request (its contract errors pass on unchanged), then
  // identifies each text in order, calling throwIfCancelled() before each.
  // The result JSON has sorted keys; beyond 2 MiB it is resultTooLarge.
  static XPCNaturalLanguageResponse executeLanguageDetection(const XPCNaturalLanguageRequest& request,
                                                             const std::function<void()>& throwIfCancelled,
                                                             const exec::Clock& clock);
};

}  // namespace tolvane::language
