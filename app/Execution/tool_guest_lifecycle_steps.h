#pragma once

#include <functional>
#include <string_view>

namespace tolvane {

// Marks that the clone life (or the restart clean-up) has just completed one
// step that leaves the task directory in a new state: "locked", "reaped",
// "clone-root-made", "component-copied:<name>" (the unnamed copy, before it
// is linked), "component-cloned:<name>", "clone-made",
// "configuration-checked", "component-removed:<name>", "clone-removed",
// "recovery-renamed-partial", "recovery-component-removed:<name>",
// "recovery-clone-removed". Does nothing outside test builds.
void reachedToolGuestLifecycleStep(std::string_view step);

#ifdef TOLVANE_TESTING
// Test builds: `hook` sees every step as it is reached (a test may end the
// process there); an empty function removes it. Process-wide on purpose: it is
// the crash point of a spawned service, set from that service's command line.
void setToolGuestLifecycleStepHookForTesting(std::function<void(std::string_view)> hook);
#endif

}  // namespace tolvane
