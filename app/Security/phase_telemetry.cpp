/*
 * Passes named phase measurements to whoever is listening, letting through only keys from a fixed
 * list and values within a fixed range. Code that measures calls PhaseTelemetry::record, which
 * finds a sink in the task context; PhaseTimingCollector offers such a sink and keeps the latest
 * value per key under a mutex.
 */
#include "app/Security/phase_telemetry.h"

#include <algorithm>

namespace tolvane {

// Built once on first use and shared by reference afterwards. A key absent from this list is
// dropped silently, so a new measurement must be added here.
const std::set<std::string, std::less<>>& PhaseTelemetry::allowedKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "admission_ms",
      "admission_policy_ms",
      "admission_availability_ms",
      "assignment_ack_ms",
      "dispatch_wait_ms",
      "dispatch_setup_ms",
      "dispatch_authorization_ms",
      "runner_prepare_ms",
      "runner_teardown_ms",
      "output_upload_ms",
      "scratch_cleanup_ms",
      "completion_telemetry_ms",
      "completion_availability_ms",
      "dispatch_total_ms",
      "authorization_ms",
      "stage_ms",
      "fresh_authorization_ms",
      "worker_ms",
      "authorization_fetch_ms",
      "authorization_parse_ms",
      "authorization_verify_ms",
      "authorization_cache_hit",
      "authorization_shared_refresh",
      "worker_materialize_ms",
      "worker_load_ms",
      "worker_first_token_ms",
      "worker_decode_ms",
      "worker_decode_tokens",
      "worker_resident_hit",
      "worker_resident_idle_s",
      "worker_batch_rows_max",
      "worker_batch_rows_avg_pct",
  };
  return keys;
}

std::int64_t PhaseTelemetry::clamp(std::int64_t value) noexcept { return std::clamp<std::int64_t>(value, 0, kMaximumValue); }

void PhaseTelemetry::record(const exec::TaskContext& context, std::string_view key, std::int64_t value) {
  if (!isAllowed(key)) return;
  const Sink* sink = context.get<Sink>();
  // Having no listener is normal and ignored; calling an empty std::function would throw.
  if (sink == nullptr || !sink->record) return;
  sink->record(std::string(key), clamp(value));
}

// Checks and clamps again because it can also be called directly, not only through the sink.
void PhaseTimingCollector::record(std::string_view key, std::int64_t value) {
  if (!PhaseTelemetry::isAllowed(key)) return;
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = PhaseTelemetry::clamp(value);
}

std::map<std::string, std::int64_t> PhaseTimingCollector::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

// The sink holds a bare pointer to this collector, which must outlive it.
PhaseTelemetry::Sink PhaseTimingCollector::sink() {
  return PhaseTelemetry::Sink{[this](const std::string& key, std::int64_t value) { record(key, value); }};
}

}  // namespace tolvane
