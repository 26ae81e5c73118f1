// What a job family module gives the compute service.
//
// The job kinds that need a heavy library (LibTorch, FFmpeg, OpenCV,
// Tesseract, Poppler) are built into one shared object per family
// ("libtolvane-jobs-<family>.so" beside the service's executable) instead of
// the service itself, so a service start pays only for what every job needs.
// The service knows each family's methods and the SHA-256 of its module from
// the build, and opens the module the first time one of those methods is
// called (job_family_module.h).
//
// A module exports one function, tolvane_job_family, that returns its table:
// the handler of every method it serves (the same frames as the service's own
// kinds, compute-service/Handlers/handler_frame.h). The module is built from
// the same tree and pinned by its hash, so C++ types cross freely; the
// service and its modules share one copy of the service's libraries (the
// base library, cmake/TolvaneJobFamilies.cmake), so process-wide state the
// module reaches (the resident model store, the job pool, the logs) is the
// service's own, which the table's residentStore lets the loader confirm.
#pragma once

#include <string>
#include <vector>

#include "compute-service/compute_service.h"
#include "compute-service/resident_model_store.h"

namespace tolvane::families {

struct JobFamilyTable {
  ComputeService::JobTable handlers;
  // &ResidentModelStore::shared() as the module sees it.
  const ResidentModelStore* residentStore = nullptr;
};

using JobFamilyEntry = const JobFamilyTable* (*)();
inline constexpr char kJobFamilyEntrySymbol[] = "tolvane_job_family";

// A family as the service was built with it.
struct JobFamilyDeclaration {
  std::string name;      // "array"
  std::string fileName;  // "libtolvane-jobs-array.so", in the service's own folder
  std::string sha256;    // lower-case hex of the module file
  std::vector<std::string> methods;
};

// The families of this build (generated at build time into the service's
// executable; other programs do not have it).
const std::vector<JobFamilyDeclaration>& builtJobFamilies();

}  // namespace tolvane::families

// Defines a module's entry: TOLVANE_JOB_FAMILY(table) where `table` is an
// expression of type ComputeService::JobTable, evaluated once.
#define TOLVANE_JOB_FAMILY(...)                                                               \
  extern "C" __attribute__((visibility("default"))) const ::tolvane::families::JobFamilyTable* \
  tolvane_job_family() {                                                                      \
    static const ::tolvane::families::JobFamilyTable table{(__VA_ARGS__),                      \
                                                            &::tolvane::ResidentModelStore::shared()}; \
    return &table;                                                                            \
  }
