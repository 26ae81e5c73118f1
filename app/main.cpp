#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/headless_provider.h"
#include "app/program_entry.h"
#if TOLVANE_DESKTOP_APP
#include "app/desktop_start.h"
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto has = [&](const char* name) { return std::find(arguments.begin(), arguments.end(), name) != arguments.end(); };
  if (has("--version")) {
    std::printf("Tolvane %s\n", TOLVANE_VERSION);
    return 0;
  }
  // Self-test switches first; without one, the app: headless when asked, else the desktop windows.
  return tolvane::ProgramEntry::run(arguments, [&] {
    if (has("--headless")) return tolvane::runHeadlessProvider(argc, argv);
#if TOLVANE_DESKTOP_APP
    return tolvane::DesktopStart::run(argc, argv);
#else
    std::printf("Tolvane %s: this build has no window (Qt 6 was not found); start the provider with --headless.\n",
                TOLVANE_VERSION);
    return 0;
#endif
  });
}
