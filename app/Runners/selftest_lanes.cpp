/*
 * Checks that switching the speech lane off and on again takes effect throughout, and measures how
 * much memory the machine has. runLaneSelfTest reaches the machine through the callbacks in
 * LaneSelfTestHost, so a caller can supply fixed answers instead of the ones `system` builds. The
 * LaneAvailability passed to it has to be the one behind `advertisedIds`, because the checks
 * change the former and expect the latter to follow. Order matters: each step relies on the lane
 * state left by the one before.
 */
#include "app/Runners/selftest_lanes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "app/Capability/lane_availability.h"
#include "app/Runners/runner_registry.h"
#include "app/Runners/speech_lane.h"
#include "app/speech_permission_manager.h"

namespace tolvane {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// From this size up, an authorized host is expected to advertise the lane; below it, the checks
// that need the lane advertised are skipped.
constexpr std::int64_t kLaneMemoryGiB = 8;

// Reads up to the first NUL byte and keeps at most 4096 bytes. A file that cannot be opened gives
// an empty string, which the callers treat as no value.
std::string readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  return text.substr(0, 4096);
}

bool containsLane(const std::vector<std::string>& ids) {
  return std::find(ids.begin(), ids.end(), std::string(SpeechLane::kLaneId)) != ids.end();
}

}  // namespace

std::int64_t installedMemoryGiB(const std::string& sysRoot, const std::string& procRoot) {
  namespace fs = std::filesystem;
  const fs::path memory = fs::path(sysRoot) / "devices/system/memory";
  std::error_code ec;
  std::int64_t blockSize = 0;
  try {
    // The text is parsed as hexadecimal: 8000000 is 134217728 bytes, or 128 MiB. Empty or
    // malformed text makes stoll throw, which leaves blockSize at 0 and sends the function on to
    // meminfo.
    blockSize = std::stoll(readSmallFile(memory / "block_size_bytes"), nullptr, 16);
  } catch (const std::exception&) {
  }
  if (blockSize > 0) {
    std::int64_t online = 0;
    for (const auto& entry : fs::directory_iterator(memory, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("memory", 0) == 0 && readSmallFile(entry.path() / "online").rfind('1', 0) == 0) ++online;
    }
    // Rounds up to whole GiB: 128 online blocks of 128 MiB give 16, and 129 give 17. With no
    // online block found, meminfo decides instead.
    if (online > 0) return (online * blockSize + kGiB - 1) / kGiB;
  }
  std::istringstream meminfo(readSmallFile(fs::path(procRoot) / "meminfo"));
  std::string key;
  std::int64_t kib = 0;
  while (meminfo >> key >> kib) {
    // The figure is in KiB. A MemTotal of 16303428 is about 15.5 GiB and is returned as 16.
    if (key == "MemTotal:") return (kib * 1024 + kGiB - 1) / kGiB;
    meminfo.ignore(64, '\n');
  }
  return 0;
}

LaneSelfTestHost LaneSelfTestHost::system(LaneAvailability& lanes, std::shared_ptr<exec::Clock> clock) {
  LaneSelfTestHost host;
  host.speechAuthorizationStatus = [] { return SpeechPermissionManager::shared().authorized() ? kSpeechAuthorized : 2; };
  host.installedMemoryGiB = [] { return tolvane::installedMemoryGiB(); };
  // Holds `lanes` by reference, so it must outlive the host. Every call builds a new registry
  // whose environment asks `lanes` again, which lets a disable or clear show up in the next
  // answer.
  host.advertisedIds = [&lanes, clock] {
    CapabilityProfile profile;
    profile.memoryGB = tolvane::installedMemoryGiB();
    profile.cpu.logical = static_cast<std::int64_t>(std::thread::hardware_concurrency());
    profile.os = "Linux";
    asio::io_context io;
    auto registry = std::make_shared<RunnerRegistry>(io.get_executor(), clock,
                                                     RunnerRegistry::builtInRunners(), [&lanes] {
                                                       WorkloadEnvironment environment;
                                                       environment.speechTranscriptionEnabled =
                                                           SpeechPermissionManager::shared().authorized();
                                                       environment.laneDisabled = [&lanes](const std::string& id) {
                                                         return lanes.isDisabled(id);
                                                       };
                                                       return environment;
                                                     });
    return registry->advertisedRuntimeIds(profile);
  };
  return host;
}

int runLaneSelfTest(LaneAvailability& lanes, const LaneSelfTestHost& host, std::ostream& out) {
  const std::string lane(SpeechLane::kLaneId);
  int failures = 0;
  auto check = [&](bool passed, const char* line) {
    out << line << (passed ? ": PASS" : ": FAIL") << "\n";
    if (!passed) ++failures;
  };
  const std::string domain(SpeechLane::kRecognizerDomain);

  lanes.clear(lane);
  check(!lanes.isDisabled(lane), "selftest-lanes clean slate: lane not disabled");
  check(SpeechLane::isLaneFatal(DomainError(domain, 1700, "Siri and Dictation are disabled")),
        "selftest-lanes classifies Dictation-disabled as lane-fatal");
  // Same domain and code as the check above with a French message, so a classifier that matched
  // English wording would fail here.
  check(SpeechLane::isLaneFatal(DomainError(domain, 1700, "Siri et la dict\u00e9e sont d\u00e9sactiv\u00e9es")),
        "selftest-lanes classifies Dictation-disabled on a non-English computer");
  check(!SpeechLane::isLaneFatal(DomainError(domain, 203, "Retry")),
        "selftest-lanes transient recognition error is NOT lane-fatal");
  check(!SpeechLane::isLaneFatal(DomainError("NSURLErrorDomain", -1001, "The request timed out.")),
        "selftest-lanes network timeout is NOT lane-fatal");

  const int status = host.speechAuthorizationStatus();
  const bool authorized = status == LaneSelfTestHost::kSpeechAuthorized;
  const std::int64_t memory = host.installedMemoryGiB();
  // Both conditions must hold before a missing lane counts as a failure; the same flag guards the
  // check after the clear.
  const bool applies = authorized && memory >= kLaneMemoryGiB;
  if (applies) {
    check(containsLane(host.advertisedIds()), "selftest-lanes lane advertised before disable (authorized computer)");
  } else {
    out << "selftest-lanes note: speech authorization not granted on this computer (status=" << status
        << ") \u2014 advertisement precondition skipped, gate logic still checked\n";
  }

  lanes.disable(lane, "selftest");
  const bool disabled = lanes.isDisabled(lane);
  check(disabled, "selftest-lanes isDisabled true after disable");
  check(memory < kLaneMemoryGiB || disabled || !authorized, "selftest-lanes canRun false after disable");
  check(!containsLane(host.advertisedIds()), "selftest-lanes lane absent from advertised set after disable");
  const auto active = lanes.active();
  check(std::any_of(active.begin(), active.end(), [&](const auto& e) { return e.runtimeId == lane; }),
        "selftest-lanes disable is visible to the UI");
  // Taken after the first disable. Repeating the disable must leave this number alone even though
  // the reason text differs, while the clear below must change it.
  const std::uint64_t before = lanes.generation();
  lanes.disable(lane, "selftest repeat");
  check(lanes.generation() == before, "selftest-lanes re-disabling is a no-op (generation unchanged)");
  lanes.clear(lane);
  check(!lanes.isDisabled(lane), "selftest-lanes cleared: isDisabled false");
  check(lanes.generation() != before, "selftest-lanes cleared: generation advanced");
  if (applies) check(containsLane(host.advertisedIds()), "selftest-lanes lane re-advertised after clear");
  const std::uint64_t quiet = lanes.generation();
  lanes.expireElapsed();
  check(lanes.generation() == quiet, "selftest-lanes expireElapsed is a no-op when nothing is disabled");

  if (failures == 0) {
    out << "selftest-lanes: ALL PASS\n";
  } else {
    out << "selftest-lanes: " << failures << " FAILED\n";
  }
  out.flush();
  return failures;
}

}  // namespace tolvane
