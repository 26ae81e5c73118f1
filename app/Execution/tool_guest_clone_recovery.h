#pragma once

#include <chrono>

#include "app/Execution/tool_guest_bundle_lease.h"
#include "app/Execution/tool_guest_clone_storage.h"

namespace tolvane {

// Wall time and spans in fractional seconds, as file times carry them; a value
// that is not finite (a clock gone wrong) is refused rather than wrapped.
using ToolGuestRecoveryTime = std::chrono::sys_time<std::chrono::duration<double>>;
using ToolGuestRecoverySpan = std::chrono::duration<double>;

// Removes the managed clones an earlier process left in the task directory,
// but only what it can prove to be its own stale clone: a managed name, a
// private root on the base's volume holding nothing but private copies of
// the bundle's files, none touched within `grace` of `now`. Everything is admitted and checked again before the
// first removal; any doubt fails with ToolGuestCloneError and deletes
// nothing. On return the task directory is empty. The caller holds the
// directory's exclusive lock.
void reapStaleManagedClones(const ToolGuestBundleLease& base, ToolGuestCloneDirectoryLease& tasks,
                            ToolGuestRecoveryTime now, ToolGuestRecoverySpan grace);

}  // namespace tolvane
