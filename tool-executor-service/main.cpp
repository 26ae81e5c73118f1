#include <cstdio>

int main() {
  std::fprintf(stderr, "TolvaneToolExecutorService: started without a listening socket; nothing to serve.\n");
  return 1;
}
