#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace tolvane {

struct ClaimToken {
  std::uint64_t value = 0;
  auto operator<=>(const ClaimToken&) const = default;
};

// What the process does after a gate event: stay, or exit with a status.
struct GateDecision {
  bool retire = false;
  int status = 0;
  // Set when residency (re)started: the idle check for this generation is
  // due after idleSeconds + 1 s.
  std::optional<std::uint64_t> residentGeneration;
  bool evictResidentModel = false;
};

// The claim budget of one service process, without clocks or threads: every
// operation takes "now" (seconds since an arbitrary origin), so the owner
// decides how to wait and when to fire the start deadline and idle checks.
// Exclusive claims only; one job per process at a time.
class ProcessGateState {
 public:
  static constexpr double kStartWindowSeconds = 12.0;
  static constexpr int kMaxStartWindowClaims = 32;
  static constexpr int kMaxResidentClaims = 512;
  static constexpr double kIdleCheckSlackSeconds = 1.0;

  explicit ProcessGateState(double processStartedAt) : processStartedAt_(processStartedAt) {}

  // Nothing = refuse now. `mayWait` tells the caller whether waiting (up to
  // 3 s) for the active claim's release could still help.
  std::optional<ClaimToken> claim(double now);
  bool mayWait() const;

  GateDecision release(ClaimToken token, double now, bool cleanupSucceeded, bool keepsResidentModel,
                       double idleSeconds);
  GateDecision startDeadlineFired();
  GateDecision residentIdleCheck(std::uint64_t generation, double now);
  GateDecision memoryPressure();

  bool retiring() const { return retiring_; }
  bool hasActiveClaim() const { return !activeTokens_.empty(); }
  int completedClaims() const { return completedClaims_; }
  std::optional<double> residentUntil() const { return residentUntil_; }

 private:
  GateDecision retire(int status);

  double processStartedAt_;
  std::set<ClaimToken> activeTokens_;
  std::uint64_t nextToken_ = 1;
  int completedClaims_ = 0;
  bool deadlineReached_ = false;
  bool retiring_ = false;
  std::optional<double> residentUntil_;
  std::uint64_t residentGeneration_ = 0;
  bool residencyDisabled_ = false;
};

}  // namespace tolvane
