// The "language" job family: language identification on CLD2 and translation
// on Apertium, opened by the service with the first such job.
#include "compute-service/Handlers/language_handlers.h"
#include "compute-service/JobFamilies/job_family.h"
#include "platform/language/apertium_pairs.h"

TOLVANE_JOB_FAMILY(tolvane::ComputeService::JobTable{
    {"executeLanguageDetection:reply:", tolvane::handlers::plainHandler(tolvane::handlers::languageDetectionKind())},
    {"executeSealedNaturalLanguage:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedNaturalLanguageKind())},
    {"executeTranslation:reply:",
     tolvane::handlers::plainHandler(tolvane::handlers::translationKind(tolvane::language::apertiumModesDirectory()))},
    {"executeSealedTranslation:reply:", tolvane::handlers::sealedHandler(tolvane::handlers::sealedTranslationKind(
                                            tolvane::language::apertiumModesDirectory()))},
})
