// Translation of a list of texts into one target language ("apple_translate")
// on the Apertium pairs installed on this machine. Each text is translated on
// its own (the texts of one direction share one chain run in null-flush mode,
// which ends every text's state), from the request's source language or,
// when it names none, from the language CLD2 identifies in that text. No pair
// is ever downloaded.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/Execution/translation_contract.h"
#include "platform/exec/clock.h"
#include "platform/exec/time_point.h"

namespace tolvane::language {

struct SystemTranslationWorker {
  static constexpr std::string_view kObject = "translation.result";
  static constexpr std::string_view kEngine = "apertium:xpc_v1";
  // Each run of a program chain (a direction's texts, or one text's
  // formatting) may take this long.
  static constexpr exec::Duration kChainDeadline = std::chrono::seconds(120);

  struct Result {
    std::string inlineResultJSON;
    double durationSeconds = 0;
  };

  // Texts in order, cancellation checked before each. invalidInput when no
  // source is given and none is identified; unavailableLanguagePack when the
  // pair is not installed or its chain fails; malformedResponse for an empty
  // translation or a result above 2 MiB.
  static Result execute(const XPCTranslationRequest& request, const std::filesystem::path& modes,
                        const std::function<void()>& throwIfCancelled, const exec::Clock& clock);
};

}  // namespace tolvane::language
