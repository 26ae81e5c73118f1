// What this machine is, for the hardware fields of the capability profile:
// CPU brand and cores, memory, GPU, Neural Engine, media codecs, operating
// system, free disk. Every host source is read through an injectable probe so
// tests can present any machine; every probe has a fixed fallback and none
// throws. Nothing is cached: each call reads the host again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Models/model_resource_profile.h"
#include "app/capability_profile.h"
#include "platform/exec/clock.h"

namespace tolvane {

// Figures that cannot be queried, by Apple chip name.
struct ChipVariant {
  std::string name = "Unknown";
  std::int64_t gpuCores = 0;
  std::int64_t aneGeneration = 0;
  double aneTOPS = 0;
  std::int64_t mediaEngines = 0;
  friend bool operator==(const ChipVariant&, const ChipVariant&) = default;
};

namespace ChipVariantTable {
// Generation by the first of "m4", "m3", "m2", "m1" found anywhere in the
// lower-cased name, tier by the first of "ultra", "max", "pro"; "Unknown"
// with zero figures when no generation occurs.
ChipVariant lookup(std::string_view chipName);
}  // namespace ChipVariantTable

// The hardware part of a profile, in the order the profile is filled.
struct HardwareSnapshot {
  std::string chip;
  ChipVariant variant;
  CPUCapabilities cpu;
  GPUCapabilities gpu;
  ANECapabilities ane;
  MediaCapabilities media;
  std::uint64_t memoryBytes = 0;
  std::int64_t memoryGB = 0;
  std::string os;
  std::vector<std::string> xcodeVersions;
  std::int64_t freeDiskGB = 0;
};

class CapabilityProber {
 public:
  // Each probe answers nothing when its source cannot be read.
  struct HostProbes {
    std::function<std::optional<std::string>()> cpuinfo;          // /proc/cpuinfo
    std::function<std::optional<std::string>()> deviceTreeModel;  // /sys/firmware/devicetree/base/model
    // CPU lists ("0-7,16") of the performance and efficiency core types of a
    // hybrid processor; nothing on other processors.
    std::function<std::optional<std::string>()> performanceCPUList;  // /sys/devices/cpu_core/cpus
    std::function<std::optional<std::string>()> efficiencyCPUList;   // /sys/devices/cpu_atom/cpus
    std::function<std::optional<long>()> onlineProcessors;           // sysconf
    // Memory blocks: block size (hex text) and the online flag of each block.
    std::function<std::optional<std::string>()> memoryBlockSize;  // /sys/devices/system/memory/block_size_bytes
    std::function<std::optional<std::vector<bool>>()> memoryBlocksOnline;
    std::function<std::optional<std::string>()> meminfo;    // /proc/meminfo
    std::function<std::optional<std::string>()> osRelease;  // /etc/os-release
    std::function<std::optional<std::uint64_t>()> freeDiskBytes;  // statvfs of the home folder
    // Hardware video codecs that were detected: (encoders, decoders).
    std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> videoCodecs;

    // The machine's own sources. Memory changes only by hotplug, while its
    // blocks are one sysfs file each (thousands on a large host) and the
    // engine asks at every admission: they are read again at most once per
    // kMemoryRefresh on `clock` (required: throws std::invalid_argument without one).
    static constexpr std::chrono::minutes kMemoryRefresh{10};
    static HostProbes system(std::shared_ptr<const exec::Clock> clock);
  };

  // `probe`'s answer, kept for `refresh` on `clock`; callable from any thread.
  template <class T>
  static std::function<T()> cached(std::function<T()> probe, std::shared_ptr<const exec::Clock> clock,
                                   exec::Duration refresh) {
    struct Held {
      std::mutex mutex;
      std::optional<T> answer;
      exec::MonotonicTime readAt{};
    };
    auto held = std::make_shared<Held>();
    return [held, probe = std::move(probe), clock = std::move(clock), refresh]() -> T {
      std::lock_guard lock(held->mutex);
      const exec::MonotonicTime now = clock->monotonicNow();
      if (!held->answer || now - held->readAt >= refresh) {
        held->answer = probe();
        held->readAt = now;
      }
      return *held->answer;
    };
  }

  explicit CapabilityProber(HostProbes probes) : probes_(std::move(probes)) {}

  HardwareSnapshot snapshot() const;

  std::string readChipName() const;
  CPUCapabilities probeCPU() const;
  GPUCapabilities probeGPU() const;
  ANECapabilities probeANE(const std::string& chip, const ChipVariant& variant) const;
  MediaCapabilities probeMedia(const std::string& chip, const ChipVariant& variant) const;
  std::uint64_t probeMemoryBytes() const;
  std::string probeOSVersion() const;
  std::int64_t probeFreeDiskGB() const;

  // The model ids this machine can serve, sorted: the served catalogue's
  // verified models, the Whisper and Parakeet variants and the English word
  // vectors, kept where the build offers them and, for a catalogued language
  // or vision-language model, where its resource profile fits `host`.
  static std::vector<std::string> resolvableModelIds(const HostCompute& host = HostCompute::thisMachine());

  // Pure rules, exposed for their tables.
  static std::optional<std::string> cpuinfoBrand(std::string_view cpuinfo);
  static std::int64_t cpuListCount(std::string_view list);  // "0-3,8" -> 5; malformed -> 0
  // Major, minor and patch of os-release's VERSION_ID joined with ".", the
  // patch always present ("12" -> "12.0.0", "22.04" -> "22.4.0"); "0.0.0"
  // when there is none (rolling releases).
  static std::string osVersionText(std::string_view osRelease);
  // MemTotal in kB rounded up to whole GiB, in bytes.
  static std::optional<std::uint64_t> memTotalRoundedUp(std::string_view meminfo);

 private:
  HostProbes probes_;
};

}  // namespace tolvane
