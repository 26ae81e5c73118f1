// The one telemetry sampler of the provider, shared by the engine, its
// dispatches and the coordinator link: readings and the in-flight counts are
// serialised by a lock, so any of them may sample from its own executor.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/Capability/live_telemetry_sampler.h"

namespace tolvane {

class SharedTelemetrySampler {
 public:
  explicit SharedTelemetrySampler(LiveTelemetrySampler sampler) : sampler_(std::move(sampler)) {}

  LiveTelemetry sample() {
    std::lock_guard lock(mutex_);
    return sampler_.sample();
  }
  void updateEngineInFlight(std::map<std::string, std::int64_t> inFlight) {
    std::lock_guard lock(mutex_);
    sampler_.updateEngineInFlight(std::move(inFlight));
  }

 private:
  std::mutex mutex_;
  LiveTelemetrySampler sampler_;
};

}  // namespace tolvane
