#include <cstdio>

int main() {
  std::fprintf(stderr, "TolvaneComputeService: started without a listening socket; nothing to serve.\n");
  return 1;
}
