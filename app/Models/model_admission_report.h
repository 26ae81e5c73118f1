// "--selftest-model-admission": which offered models this machine can run,
// one line per available catalogue entry.
#pragma once

#include <string>

#include "app/Models/model_resource_profile.h"

namespace tolvane::ModelAdmissionReport {

struct Result {
  int exitStatus = 1;
  std::string stdoutText;
  std::string stderrText;
};

// Without a GPU the count shown and checked is the cores the CPU path admits on.
Result run(const HostCompute& host = HostCompute::thisMachine());

}  // namespace tolvane::ModelAdmissionReport
