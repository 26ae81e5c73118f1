// Prints LibTorch's build and BLAS configuration (CI calls it after the
// tests). Exits 1 when the products would run on a reference BLAS.
#include <iostream>

#include "compute-service/ArrayLibrary/blas_configuration.h"

int main() {
  std::cout << "==> LibTorch configuration\n" << tolvane::array::arrayLibraryConfiguration() << std::flush;
  return tolvane::array::usesReferenceBlas() ? 1 : 0;
}
