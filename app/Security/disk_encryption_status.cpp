/*
 * Reports whether the root file system is on an encrypted device and remembers the answer for a
 * while. state returns the remembered answer while it is fresh, otherwise it runs the probe given
 * at construction and stores the result with its time.
 */
#include "app/Security/disk_encryption_status.h"

#include <fcntl.h>

#include "app/bundle_identity.h"
#include "platform/posix/unique_fd.h"
#include "platform/storage/block_device_facts.h"

namespace tolvane {

std::string_view toWire(FileVaultState state) noexcept {
  switch (state) {
    case FileVaultState::on: return "on";
    case FileVaultState::off: return "off";
    case FileVaultState::unknown: return "unknown";
  }
  return "unknown";
}

FileVaultStatus::FileVaultStatus(std::shared_ptr<exec::Clock> clock, Probe probe)
    : clock_(std::move(clock)), probe_(std::move(probe)), log_(kAppBundleIdentifier, "filevault") {}

FileVaultState FileVaultStatus::state(bool force) {
  // Held during the probe too, so callers arriving meanwhile wait and can then use its answer
  // instead of starting their own.
  std::lock_guard lock(mutex_);
  if (!force && cached_) {
    const auto age = clock_->monotonicNow() - cached_->second;
    const auto lifetime = cached_->first == FileVaultState::on ? kOnLifetime : kOtherLifetime;
    // The limit itself counts as stale: an "on" aged exactly 30 s is probed again.
    if (age < lifetime) return cached_->first;
  }
  const FileVaultState result = probe_();
  // Timed after the probe, so a slow one does not shorten the answer's lifetime.
  cached_ = std::make_pair(result, clock_->monotonicNow());
  if (result != FileVaultState::on) log_.error("filevault state={}", toWire(result));
  return result;
}

FileVaultState FileVaultStatus::probe() {
  // Through the root's own mount: a btrfs root has an anonymous device
  // number that no mount table lists.
  const posix::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return FileVaultState::unknown;
  const auto facts = probeBlockDeviceFactsOf(root.get());
  if (!facts) return FileVaultState::unknown;
  return facts->encrypted ? FileVaultState::on : FileVaultState::off;
}

int FileVaultStatus::runSelfTest(std::ostream& out, std::string_view name) {
  out << name << ": " << toWire(probe()) << "\n";
  out.flush();
  return 0;
}

}  // namespace tolvane
