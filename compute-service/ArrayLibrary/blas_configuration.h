// What LibTorch was built with and which BLAS serves its matrix products in
// this process. Free of LibTorch types.
#pragma once

#include <string>

namespace tolvane::array {

// The path of the shared library that defines sgemm_ here; empty when none
// does.
std::string sgemmProvider();

// Whether that library is the reference BLAS (about 20x slower than OpenBLAS).
bool usesReferenceBlas();

// Sizes LibTorch's intra-op pool and the BLAS pool behind it to the cores
// this process may run on (its affinity and cgroup quota: what the job was
// given). LibTorch alone would start one thread per core of the machine.
// Returns the count.
int useAvailableCores();

// LibTorch's build configuration and threading, then the sgemm_ provider.
std::string arrayLibraryConfiguration();

}  // namespace tolvane::array
