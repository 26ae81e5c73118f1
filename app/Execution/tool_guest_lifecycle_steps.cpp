#include "app/Execution/tool_guest_lifecycle_steps.h"

namespace tolvane {

#ifdef TOLVANE_TESTING
namespace {
// Set once before the work starts; the clone life runs on one thread.
std::function<void(std::string_view)>& lifecycleStepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
}  // namespace

void setToolGuestLifecycleStepHookForTesting(std::function<void(std::string_view)> hook) {
  lifecycleStepHook() = std::move(hook);
}

void reachedToolGuestLifecycleStep(std::string_view step) {
  if (lifecycleStepHook()) lifecycleStepHook()(step);
}
#else
void reachedToolGuestLifecycleStep(std::string_view) {}
#endif

}  // namespace tolvane
