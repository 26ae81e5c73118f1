#include "app/activity_log.h"

#include <cmath>

#include "app/workload_labels.h"

namespace tolvane {

ActivityLog::ActivityLog(std::shared_ptr<exec::Clock> clock) : clock_(std::move(clock)) {}

void ActivityLog::log(Kind kind, std::string message) {
  entries_.push_front(Entry{Uuid::random(), clock_->wallNow(), kind, std::move(message)});
  while (entries_.size() > kCap) entries_.pop_back();
}

void ActivityLog::taskCompleted(const std::string& workloadType, std::optional<double> durationSeconds, bool unpaid) {
  std::string message = WorkloadLabels::verb(workloadType);
  if (durationSeconds) message += " (took " + formatDuration(*durationSeconds) + ")";
  if (unpaid) message += " \u2014 unpaid test job";
  log(Kind::completed, std::move(message));
}

void ActivityLog::disconnected(const std::optional<std::string>& reason) {
  log(Kind::disconnected, reason ? "Disconnected \u2014 " + *reason : std::string("Disconnected"));
}

std::string ActivityLog::formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 1) return "<1s";
  if (seconds < 60) return std::to_string(static_cast<long long>(seconds)) + "s";
  const auto minutes = static_cast<long long>(seconds / 60);
  const auto remainder = static_cast<long long>(std::fmod(seconds, 60.0));
  if (remainder < 1) return std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m " + std::to_string(remainder) + "s";
}

}  // namespace tolvane
