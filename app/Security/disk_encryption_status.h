// Whether the startup disk is encrypted: the provider takes work only while
// it is. On Linux the root file system's block device must reach a LUKS
// device-mapper target (the same walk as the storage policy; no child
// process). Answers are kept briefly so frequent callers do not walk sysfs
// each time. The states keep the wire names "on", "off" and "unknown".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>

#include "platform/exec/clock.h"
#include "platform/log/logger.h"

namespace tolvane {

enum class FileVaultState { on, off, unknown };
std::string_view toWire(FileVaultState state) noexcept;

class FileVaultStatus {
 public:
  static constexpr std::chrono::seconds kOnLifetime{30};
  static constexpr std::chrono::seconds kOtherLifetime{5};

  using Probe = std::function<FileVaultState()>;

  FileVaultStatus(std::shared_ptr<exec::Clock> clock, Probe probe = &FileVaultStatus::probe);

  // The cached answer while fresh (30 s for on, 5 s otherwise), else a new
  // probe; `force` always probes and refreshes the cache. A fresh probe that
  // does not answer on is logged.
  FileVaultState state(bool force = false);

  // One probe of "/", uncached: on when its device reaches a LUKS mapping, off
  // when it does not, unknown when the device cannot be identified.
  static FileVaultState probe();

  // "--selftest-filevault": prints "<name>: <state>" and answers the exit
  // status, 0 whatever the state; the name is the switch's, without its dashes.
  static int runSelfTest(std::ostream& out, std::string_view name = "selftest-filevault");

 private:
  std::shared_ptr<exec::Clock> clock_;
  Probe probe_;
  log::Logger log_;
  std::mutex mutex_;
  std::optional<std::pair<FileVaultState, exec::MonotonicTime>> cached_;
};

}  // namespace tolvane
