/*
 * Treats an undefined and an empty TOLVANE_VERSION alike, as "unknown".
 */
#include "app/app_version.h"

namespace tolvane {

const char* appVersion() {
#ifdef TOLVANE_VERSION
  return TOLVANE_VERSION[0] ? TOLVANE_VERSION : "unknown";
#else
  return "unknown";
#endif
}

}  // namespace tolvane
