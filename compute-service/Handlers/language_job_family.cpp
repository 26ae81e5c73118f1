// The "language" job family: language identification on CLD2 and translation
// on Apertium, opened by the service with the first such job.
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/language_handlers.h"
#include "compute-service/JobFamilies/job_family.h"
#include "platform/language/apertium_pairs.h"

namespace {

tolvane::ComputeService::JobTable familyJobs() {
  using namespace tolvane::handlers;
  using namespace tolvane::job_kinds;
  return kindTable({
      served(kNaturalLanguage, languageDetectionKind(), sealedNaturalLanguageKind()),
      served(kTranslation, translationKind(tolvane::language::apertiumModesDirectory()),
             sealedTranslationKind(tolvane::language::apertiumModesDirectory())),
  });
}

}  // namespace

TOLVANE_JOB_FAMILY(familyJobs())
