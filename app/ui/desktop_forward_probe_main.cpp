// A second start of the desktop app, with the instance name taken from
// TOLVANE_INSTANCE_NAME: it should hand its links to the running instance and
// end with status 0 at once.
#include <cstdlib>

#include "app/ui/desktop_app.h"

int main(int argc, char** argv) {
  tolvane::DesktopAppHooks hooks;
  hooks.clock = tolvane::exec::systemClock();
  if (const char* name = std::getenv("TOLVANE_INSTANCE_NAME")) hooks.instanceName = name;
  return tolvane::runDesktopApp(argc, argv, std::move(hooks));
}
