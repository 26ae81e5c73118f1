// The availability snapshot that tells the coordinator whether this machine
// takes work now, the keep-awake assertion that follows it, and the FileVault
// and storage gates in front of customer data.
#include <chrono>

#include "app/device_state.h"

namespace tolvane {
namespace {

// Serves as the reason in the availability snapshot and, behind the policy_blocked prefix, as the
// refusal text that the admission test compares word for word.
constexpr const char* kStorageBlocked = "Customer task storage must be on this computer's internal SSD";

}  // namespace

asio::awaitable<void> DeviceState::refreshAvailability() { co_await isolated(refreshOnStrand()); }

// The branches are in order of precedence and the first match decides both state and reason: with
// an update required and the disk unencrypted, the coordinator is told updateRequired. Moving a
// branch changes what is reported.
asio::awaitable<void> DeviceState::refreshOnStrand() {
  // Asks with false, where the gate in front of a task asks with true. Without a hook the state is
  // unknown, which blocks work just as off does.
  fileVaultState_ = env_.fileVault ? env_.fileVault(false) : FileVaultState::unknown;
  const FileVaultState fileVault = fileVaultState_;
  const PostureReport posture = env_.posture ? env_.posture() : PostureReport{};

  AvailabilityState state = AvailabilityState::sleepingOrUnreachable;
  std::string reason;
  // A lambda, so that the run conditions are evaluated only in the two branches that need them,
  // after the stronger blocks are ruled out.
  auto runConditions = [this] {
    return env_.runConditions ? env_.runConditions(policy_, telemetry_) : RunConditionVerdict{};
  };
  if (updatePolicy_ && updatePolicy_->requiresUpdate()) {
    state = AvailabilityState::updateRequired;
    reason = updatePolicy_->message;
  } else if (fileVault == FileVaultState::off) {
    state = AvailabilityState::diskUnencrypted;
    reason = "Disk encryption is off — put Tolvane's data on an encrypted (LUKS) disk to receive work";
  } else if (fileVault == FileVaultState::unknown) {
    // Unknown shares the state of an unencrypted disk; only the reason tells the two apart.
    state = AvailabilityState::diskUnencrypted;
    reason = "Couldn't verify disk encryption — resolve the disk-encryption check before receiving work";
  } else if (auto storage = sensitiveStorageBlockReason()) {
    state = AvailabilityState::sensitiveStorageUnprotected;
    reason = *storage;
  } else if (manuallyPaused_) {
    state = AvailabilityState::pausedByUser;
    reason = "Paused by you";
  } else if (status_ == DeviceStatus::disconnected || status_ == DeviceStatus::enrolling ||
             status_ == DeviceStatus::reconnecting) {
    state = AvailabilityState::sleepingOrUnreachable;
    reason = statusError_.value_or("Router connection is not ready");
  } else if (status_ == DeviceStatus::connected) {
    const RunConditionVerdict verdict = runConditions();
    if (verdict.allowed) {
      state = hasActiveTask() ? AvailabilityState::running : AvailabilityState::ready;
      reason = hasActiveTask() ? "Running work" : "Ready for work";
    } else {
      state = verdict.state;
      reason = verdict.reason.value_or("Paused by routine settings");
    }
  } else {  // paused
    // While paused, a refusing verdict takes precedence over the pause, so the coordinator sees
    // the actual condition; pausedByUser is reported only if the conditions would allow work.
    const RunConditionVerdict verdict = runConditions();
    if (verdict.allowed) {
      state = AvailabilityState::pausedByUser;
      reason = "Paused";
    } else {
      state = verdict.state;
      reason = verdict.reason.value_or("Paused");
    }
  }

  AvailabilitySnapshot snapshot(state, std::move(reason), policy_.idleOnlyMode ? "idle_only" : "balanced",
                                static_cast<std::int64_t>(activeTaskCount()), exec::UnixSeconds(env_.clock->wallNow()));
  snapshot.fileVault = std::string(toWire(fileVault));
  snapshot.sip = std::string(tolvane::rawValue(posture.sip));
  snapshot.secureBoot = std::string(tolvane::rawValue(posture.secureBoot));
  snapshot.appSandboxed = std::string(tolvane::rawValue(posture.appSandboxed));
  availability_ = snapshot;
  // The local copy keeps this call on one link even if heartbeat_ is replaced during the await.
  // availability_ is already set by then, so it is current with or without a link.
  if (auto link = heartbeat_) co_await link->updateAvailability(snapshot);
  updateKeepAwake(snapshot);
}

// Acts only when the wish changes. keepAwakeHeld_ pairs each acquire with one release, however
// often a refresh repeats the same state.
void DeviceState::updateKeepAwake(const AvailabilitySnapshot& snapshot) {
  // Without a battery hook the machine counts as not on battery.
  const bool wanted = policy_.keepAwakeWhileEarning &&
                      (snapshot.state == AvailabilityState::ready || snapshot.state == AvailabilityState::running) &&
                      !(env_.isOnBattery && env_.isOnBattery());
  if (wanted && !keepAwakeHeld_) {
    if (env_.keepAwakeAcquire) env_.keepAwakeAcquire("Tolvane is available to earn");
    keepAwakeHeld_ = true;
  } else if (!wanted && keepAwakeHeld_) {
    if (env_.keepAwakeRelease) env_.keepAwakeRelease();
    keepAwakeHeld_ = false;
  }
}

// Uses the probe already attached to the task's record if there is one, and otherwise asks now. An
// empty result lets the task through; a text is the reason to refuse it.
asio::awaitable<std::optional<std::string>> DeviceState::fileVaultGate(const std::string& taskId) {
  FileVaultState state = FileVaultState::unknown;
  if (TaskRecord* record = findTask(taskId); record && record->fileVaultProbe) {
    // The probe is moved out and its fields cleared before the await, and the record is not
    // touched after settle(), so nothing here relies on the record outliving the suspension.
    exec::SharedTask<FileVaultState> task = std::move(*record->fileVaultProbe);
    record->fileVaultProbe.reset();
    record->probeOwner.reset();
    settle(taskId);
    try {
      state = co_await task.value();
    } catch (const std::exception&) {
      // A probe that fails counts as unknown and therefore blocks.
      state = FileVaultState::unknown;
    }
  } else {
    state = env_.fileVault ? env_.fileVault(true) : FileVaultState::unknown;
  }
  co_return fileVaultBlockReason(state);
}

std::optional<std::string> DeviceState::fileVaultBlockReasonText(FileVaultState state) {
  switch (state) {
    case FileVaultState::on: return std::nullopt;
    case FileVaultState::off: return "Disk encryption is off — customer data must not be written to an unencrypted disk";
    case FileVaultState::unknown:
      return "Disk encryption could not be verified — customer data must not be written until disk encryption is verified";
  }
  return std::nullopt;
}

// Also stores the state, so what the gate learned replaces the value of the last refresh.
std::optional<std::string> DeviceState::fileVaultBlockReason(FileVaultState state) {
  fileVaultState_ = state;
  return fileVaultBlockReasonText(state);
}

// Fails closed: a missing hook, a false answer and an exception all give the blocking text.
std::optional<std::string> DeviceState::sensitiveStorageBlockReason() const {
  bool eligible = false;
  try {
    eligible = env_.storageEligible && env_.storageEligible();
  } catch (const std::exception&) {
    eligible = false;
  }
  if (eligible) return std::nullopt;
  return std::string(kStorageBlocked);
}

}  // namespace tolvane
