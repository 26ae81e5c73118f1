// Phase timings of one dispatched job: code deep inside the app reports
// (key, value) pairs into the sink that the job's task context carries,
// without knowing which job it serves. Without a sink, reports are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/exec/task_context.h"

namespace tolvane {

class PhaseTelemetry {
 public:
  // Bound with `TaskContext::with(PhaseTelemetry::Sink{...})` around one job.
  struct Sink {
    std::function<void(const std::string& key, std::int64_t value)> record;
  };

  static constexpr std::int64_t kMaximumValue = 86'400'000;  // milliseconds in a day

  // The closed set of 32 keys; values under any other key are dropped.
  static const std::set<std::string, std::less<>>& allowedKeys();
  static bool isAllowed(std::string_view key) { return allowedKeys().count(key) != 0; }
  static std::int64_t clamp(std::int64_t value) noexcept;

  // Hands the context's sink the key and the clamped value when the key is
  // allowed and a sink is bound; otherwise does nothing.
  static void record(const exec::TaskContext& context, std::string_view key, std::int64_t value);
};

// The phase timings of one job: at most one value per allowed key, clamped;
// a key recorded twice keeps the later value. Safe from any thread.
class PhaseTimingCollector {
 public:
  void record(std::string_view key, std::int64_t value);
  std::map<std::string, std::int64_t> values() const;
  // A sink that records into this collector, which must outlive the binding.
  PhaseTelemetry::Sink sink();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> values_;
};

}  // namespace tolvane
