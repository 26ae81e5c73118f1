#include "app/headless_report.h"

#include "app/routine_manager.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

namespace tolvane {
namespace {

std::string stateLine(const DeviceState::Status& status) {
  std::string line = "provider " + std::string(DeviceState::rawValue(status.status));
  if (status.deviceId) line += " as device " + *status.deviceId;
  if (status.statusError) line += "; " + *status.statusError;
  // While it tries again: why it went offline, and when the next try is.
  if (status.offlineCause && status.offlineCause != status.statusError) line += " (" + *status.offlineCause + ")";
  if (status.nextAttemptAt) line += "; next try at " + RoutineManager::localTimeOfDay(*status.nextAttemptAt);
  return line;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::vector<std::string> HeadlessReport::lines(const DeviceState::Status& status,
                                               const std::vector<JobRecord>& finished) {
  std::vector<std::string> out;
  const std::string state = stateLine(status);
  if (state != lastState_) {
    out.push_back(state);
    lastState_ = state;
  }

  std::set<std::string> active;
  for (const TaskAssignment& task : status.activeTasks) {
    active.insert(task.id);
    if (running_.emplace(task.id, task.type).second) out.push_back("job " + task.id + " " + task.type + " started");
  }
  for (auto it = running_.begin(); it != running_.end();) {
    if (active.count(it->first) != 0) {
      ++it;
      continue;
    }
    ended_.emplace_back(it->first, it->second);
    it = running_.erase(it);
  }

  // Rows stored by older versions carry no task id: such a record belongs to
  // the oldest ended job of its kind (jobs that ended between two reads may
  // come in either order). A job that started and ended between two reads
  // still gets its start line.
  for (const JobRecord& record : finished) {
    std::string id = "-";
    const auto match = std::find_if(ended_.begin(), ended_.end(), [&](const auto& job) {
      return record.taskId ? job.first == *record.taskId : job.second == record.type;
    });
    if (match != ended_.end()) {
      id = match->first;
      ended_.erase(match);
    } else if (record.taskId) {
      id = *record.taskId;
      if (running_.erase(id) == 0) out.push_back("job " + id + " " + record.type + " started");
    }
    std::string line = "job " + id + " " + record.type + " " +
                       std::string(record.status == JobRecord::JobStatus::completed ? "completed" : "failed");
    std::optional<double> duration = record.durationSeconds;
    if (!duration && record.completedAt) {
      duration = record.completedAt->secondsSinceReferenceDate - record.startedAt.secondsSinceReferenceDate;
    }
    if (duration) line += " in " + seconds(*duration) + " s";
    if (record.failureReason && !record.failureReason->empty()) line += ": " + *record.failureReason;
    out.push_back(std::move(line));
  }
  // A job refused before it ran leaves no record; forget it after a while.
  while (ended_.size() > 64) ended_.pop_front();
  return out;
}

}  // namespace tolvane
