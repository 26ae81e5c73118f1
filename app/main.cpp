#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/Capability/lane_availability.h"
#include "app/Capability/lane_self_test.h"
#include "app/headless_provider.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Tolvane %s\n", TOLVANE_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--selftest-lanes") == 0) {
      auto& lanes = tolvane::LaneAvailability::shared();
      return tolvane::runLaneSelfTest(lanes, tolvane::LaneSelfTestHost::system(lanes), std::cout);
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return tolvane::runHeadlessProvider(argc, argv);
  }
  std::printf("Tolvane %s: this build has no window yet; start the provider with --headless.\n", TOLVANE_VERSION);
  return 0;
}
