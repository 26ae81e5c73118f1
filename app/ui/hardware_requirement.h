// The hardware the app takes jobs on, and the gate between the app and the
// blocking page that says why a machine falls short. No toolkit here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

namespace defaults {
class Defaults;
}
namespace exec {
class Clock;
}

// The hardware this app takes jobs on: 64-bit x86 with AVX2, or 64-bit ARM,
// with at least 8 GB of memory (the smallest memory tier any offered workload
// runs in). On a machine that fails it the whole window is a page that says why.
namespace HardwareRequirement {
inline constexpr std::int64_t kMinimumMemoryGB = 8;
struct Host {
  std::string machine;  // uname's machine: "x86_64", "aarch64", ...
  std::string cpuinfo;  // /proc/cpuinfo
  std::uint64_t memoryBytes = 0;
};
struct Verdict {
  bool supported = false;
  // Why not, in the owner's words; one line each.
  std::vector<std::string> problems;
  // This computer's processor and memory, for the page's box.
  std::string description;
};
Verdict evaluate(const Host& host, const std::string& chipName);
// Reads this machine (uname, /proc/cpuinfo, the memory probe on `clock`).
Verdict evaluateThisMachine(std::shared_ptr<const exec::Clock> clock);
// Whether the window shows the app: a supported machine, or one that was
// already enrolled (the coordinator decides then, through "legacy_arch").
inline bool gateOpen(const Verdict& verdict, bool hasEnrolledOnThisMachine) {
  return verdict.supported || hasEnrolledOnThisMachine;
}
inline constexpr std::string_view kTitle = "This app requires a supported processor";
inline constexpr std::string_view kBody =
    "The offered runners need a 64-bit x86 processor with AVX2 or a 64-bit ARM processor, and at least 8 GB of "
    "memory. This computer can't take jobs from the network.";
inline constexpr std::string_view kFootnote =
    "Any 64-bit ARM computer, or an x86 one from Intel Haswell or AMD Excavator on, with 8 GB of memory will work.";
inline constexpr std::string_view kHasEnrolledKey = "hasEnrolledOnThisMac";
inline constexpr std::string_view kGrandfatherSeededKey = "siliconGrandfatherSeeded";
// At every start, before the windows: a machine below the requirement gets one
// chance, at the first start of a build with this rule, to keep the app when
// somebody was signed in then. Nothing is written on a supported machine.
void seedGrandfatherForExistingInstall(const Verdict& verdict, defaults::Defaults& settings,
                                       const std::function<bool()>& hasStoredSession);
// Above the window's content while the coordinator marks this machine as one
// kept only because it was connected before the requirement.
inline constexpr std::string_view kLegacyNotice =
    "This app requires a supported processor. This computer keeps running only because it was connected before the "
    "requirement took effect \xE2\x80\x94 most workloads will never be routed to it.";
}  // namespace HardwareRequirement

}  // namespace tolvane
