#pragma once

namespace tolvane {

// The app's short version as built, "unknown" when the build set none. Sent
// with every request to the coordinator and stamped into crash reports.
const char* appVersion();

}  // namespace tolvane
