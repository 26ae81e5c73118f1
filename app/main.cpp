#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/Capability/lane_availability.h"
#include "app/Capability/lane_self_test.h"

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
  std::printf("Tolvane %s: the provider app is not assembled yet in this build.\n", TOLVANE_VERSION);
  return 0;
}
