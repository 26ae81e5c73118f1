// The language job methods of the "language" job family module (CLD2 and
// Apertium): language identification (executeLanguageDetection:reply:),
// translation (executeTranslation:reply:) and their sealed forms
// (executeSealedNaturalLanguage:reply:, executeSealedTranslation:reply:).
// Named entities and sentiment have no library here: their plain methods are
// not built (the job table answers unsupportedRunner) and a sealed analysis
// whose manifest names them answers unsupportedRunner after admission.
#pragma once

#include <filesystem>

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

PlainKind languageDetectionKind();
SealedKind sealedNaturalLanguageKind();
// `modes`: where the installed Apertium pairs keep their mode files.
PlainKind translationKind(std::filesystem::path modes);
SealedKind sealedTranslationKind(std::filesystem::path modes);

}  // namespace tolvane::handlers
