/*
 * Decides admission in two steps: find the exact row among the offered or, for qualification, all
 * catalogue entries, then compare its generated profile with the host. Both requireHardware()
 * overloads go through profile(), so a row without a current profile is refused before any
 * hardware comparison.
 */
#include "app/Models/model_download_admission.h"

#include "app/Models/generated_offering_policy.h"

namespace tolvane::ModelDownloadAdmission {

namespace {

std::vector<MLXCatalogEntry> admissionRows(bool qualification) {
  return qualification ? MLXModelCatalog::entries() : MLXModelCatalog::availableEntries();
}

void checkHardware(const ModelResourceProfile& profile, const HostCompute& host) {
  if (auto reason = hardwareBlockReason(profile, host)) throw ModelResourceProfile::AdmissionError(*reason);
}

}  // namespace

ModelResourceProfile profile(const MLXCatalogEntry& entry, bool qualification) {
  static const char* const kNoProfile = "This model has no current verified resource profile or is not offered.";
  bool found = false;
  for (const auto& row : admissionRows(qualification)) {
    // All four fields must agree; a known id with another revision does not count as found.
    if (row.id == entry.id && row.repo == entry.repo && row.revision == entry.revision && row.kind == entry.kind) {
      found = true;
      break;
    }
  }
  if (!found) throw ModelResourceProfile::AdmissionError(kNoProfile);
  const ModelResourceProfile* p = GeneratedModelResourceProfiles::profile(entry.id);
  // The catalogue and the generated profiles are separate tables. This refuses a row whose profile
  // still describes a different revision.
  if (p == nullptr || p->revision != entry.revision) throw ModelResourceProfile::AdmissionError(kNoProfile);
  return *p;
}

void requireHardware(const MLXCatalogEntry& entry, bool qualification, const HostCompute& host) {
  checkHardware(profile(entry, qualification), host);
}

void requireHardware(const ModelSnapshotDescriptor& descriptor, bool qualification, const HostCompute& host) {
  if (descriptor.framework != "MLXLLM" && descriptor.framework != "MLXVLM") return;
  for (const auto& row : admissionRows(qualification)) {
    // A descriptor carries no catalogue id here, so repo and revision select the row, and the
    // first match decides.
    if (row.repo == descriptor.repo && row.revision == descriptor.revision) {
      checkHardware(profile(row, qualification), host);
      return;
    }
  }
  throw ModelResourceProfile::AdmissionError("No offered resource profile for this pinned snapshot.");
}

bool matchesQualificationPin(const ModelSnapshotDescriptor& descriptor, const std::string& modelID) {
  // A model without a pin gives a null pointer and matches no descriptor.
  const auto* pin = GeneratedOfferingPolicy::snapshotPin(modelID);
  return pin != nullptr && pin->framework == descriptor.framework && pin->repo == descriptor.repo &&
         pin->revision == descriptor.revision && pin->treeSHA256 == descriptor.treeSHA256;
}

}  // namespace tolvane::ModelDownloadAdmission
