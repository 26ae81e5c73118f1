/*
 * Builds the text of the admission self-test: a header with cores and memory, then one verdict for
 * each available catalogue entry. The result starts with exit status 1 and turns to 0 after the
 * loop, so both early returns report failure.
 */
#include "app/Models/model_admission_report.h"

#include "app/Models/mlx_model_catalog.h"
#include "app/Models/model_download_admission.h"

namespace tolvane::ModelAdmissionReport {

Result run(const HostCompute& host) {
  Result result;
  const std::int64_t cores = host.admissionCores();
  if (cores < 1) {
    result.stderrText = "model-admission: GPU probe unavailable\n";
    return result;
  }
  // The shift rounds down to whole GB.
  result.stdoutText = "model-admission: " + std::to_string(cores) + " GPU cores; " +
                      std::to_string(host.memoryBytes >> 30) + " GB RAM\n";
  for (const auto& entry : MLXModelCatalog::availableEntries()) {
    // Only language and vision-language models carry resource profiles; the
    // others pass admission at once (as their snapshots do).
    if (entry.kind != MLXModelKind::llm && entry.kind != MLXModelKind::vlm) {
      result.stdoutText += entry.id + ": hardware eligible\n";
      continue;
    }
    ModelResourceProfile profile;
    try {
      // One missing profile ends the whole report; lines already written stay in stdoutText.
      profile = ModelDownloadAdmission::profile(entry, false);
    } catch (const ModelResourceProfile::AdmissionError&) {
      result.stderrText = "model-admission: missing verified profile\n";
      return result;
    }
    const auto reason = hardwareBlockReason(profile, host);
    result.stdoutText += entry.id + ": " + reason.value_or("hardware eligible") + "\n";
  }
  // Zero means the report is complete, even when some models are blocked.
  result.exitStatus = 0;
  return result;
}

}  // namespace tolvane::ModelAdmissionReport
