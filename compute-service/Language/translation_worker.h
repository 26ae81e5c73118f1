// Translation of a list of texts into one target language ("apple_translate")
// on the Apertium pairs installed on this machine. Each text is translated on
// its own, from the request's source language or, when it names none, from
// the language CLD2 identifies in that text. No pair is ever downloaded.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/Execution/translation_contract.h"
#include "platform/exec/time_point.h"

namespace tolvane::language {

struct SystemTranslationWorker {
  static constexpr std::string_view kObject = "translation.result";
  static constexpr std::string_view kEngine = "apertium:xpc_v1";
  // One text's chain may run this long.
  static constexpr exec::Duration kTextDeadline = std::chrono::seconds(120);

  struct Result {
    std::string inlineResultJSON;
    double durationSeconds = 0;
  };

  // Texts in order, cancellation checked before each. invalidInput when no
  // source is given and none is identified; unavailableLanguagePack when the
  // pair is not installed or its chain fails; malformedResponse for an empty
  // translation or a result above 2 MiB.
  static Result execute(const XPCTranslationRequest& request, const std::filesystem::path& modes,
                        const std::function<void()>& throwIfCancelled);
};

}  // namespace tolvane::language
