#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Tolvane %s\n", TOLVANE_VERSION);
      return 0;
    }
  }
  std::printf("Tolvane %s: the provider app is not assembled yet in this build.\n", TOLVANE_VERSION);
  return 0;
}
