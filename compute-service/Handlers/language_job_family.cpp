// The "language" job family: language identification on CLD2 and translation
// on Apertium, opened by the service with the first such job.
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/language_handlers.h"
#include "compute-service/JobFamilies/job_family.h"
#include "platform/language/apertium_pairs.h"

TOLVANE_KIND_FAMILY(
    served(kNaturalLanguage, languageDetectionKind(), sealedNaturalLanguageKind()),
    served(kTranslation, translationKind(tolvane::language::apertiumModesDirectory()),
           sealedTranslationKind(tolvane::language::apertiumModesDirectory())))
