// Whether a catalogue model, or a pinned snapshot, may be downloaded and run
// here: it must have a current verified resource profile and this machine
// must meet it. Refusals carry the owner-facing texts.
#pragma once

#include <string>

#include "app/Models/mlx_model_catalog.h"
#include "app/Models/model_resource_profile.h"
#include "app/Security/model_snapshot_descriptor.h"

namespace tolvane::ModelDownloadAdmission {

// The profile of an entry among the offered rows (every catalogue row when
// `qualification`). Throws ModelResourceProfile::AdmissionError.
ModelResourceProfile profile(const MLXCatalogEntry& entry, bool qualification);

void requireHardware(const MLXCatalogEntry& entry, bool qualification, const HostCompute& host = HostCompute::thisMachine());
// Language and vision-language snapshots only; other frameworks pass.
void requireHardware(const ModelSnapshotDescriptor& descriptor, bool qualification,
                     const HostCompute& host = HostCompute::thisMachine());

// Whether the descriptor is exactly the snapshot the build pins for the model.
bool matchesQualificationPin(const ModelSnapshotDescriptor& descriptor, const std::string& modelID);

}  // namespace tolvane::ModelDownloadAdmission
