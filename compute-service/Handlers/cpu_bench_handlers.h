// The CPU benchmark's two job methods: plain (executeCPUBench:reply:) and
// sealed (executeSealedCPUBench:reply:).
#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

PlainKind cpuBenchKind();
SealedKind sealedCpuBenchKind();

}  // namespace tolvane::handlers
