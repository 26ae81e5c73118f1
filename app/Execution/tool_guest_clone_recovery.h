#pragma once

#include "app/Execution/tool_guest_bundle_lease.h"
#include "app/Execution/tool_guest_clone_storage.h"

namespace tolvane {

// Removes the managed clones an earlier process left in the task directory,
// but only what it can prove to be its own stale clone: a managed name, a
// private root on the base's volume holding nothing but private copies of
// the bundle's files, none touched within `graceSeconds` of `nowSeconds`
// (seconds since 1970). Everything is admitted and checked again before the
// first removal; any doubt fails with ToolGuestCloneError and deletes
// nothing. On return the task directory is empty. The caller holds the
// directory's exclusive lock.
void reapStaleManagedClones(const ToolGuestBundleLease& base, ToolGuestCloneDirectoryLease& tasks, double nowSeconds,
                            double graceSeconds);

}  // namespace tolvane
