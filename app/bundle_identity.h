#pragma once

// Build-time identity of the deliverables. The app's bundle identifier names
// its folders (caches, application support), its keychain service and its log
// subsystem; the compute service's identifier is also its IPC service name.
namespace tolvane {

inline constexpr char kAppBundleIdentifier[] = "io.tolvane.provider";
inline constexpr char kComputeServiceBundleIdentifier[] = "io.tolvane.provider.compute-service";
inline constexpr char kToolExecutorBundleIdentifier[] = "io.tolvane.provider.tool-executor";

}  // namespace tolvane
