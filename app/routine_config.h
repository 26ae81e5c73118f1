// The owner's run settings: when and what this machine may work on. Stored
// under the user-defaults key "routineConfig".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/task_assignment.h"
#include "platform/json/strict_json.h"

namespace tolvane {

struct RoutineConfig {
  static constexpr std::string_view kDefaultsKey = "routineConfig";

  // A daily window of hours; crosses midnight when endHour < startHour.
  struct ScheduleWindow {
    bool enabled = false;
    std::int64_t startHour = 0;
    std::int64_t endHour = 0;

    // Whether work may be taken at `hourOfDay` (0-23) under this window.
    bool allows(int hourOfDay) const noexcept;

    json::Json toJson() const;
    static ScheduleWindow fromJson(const json::Json& object);
    friend bool operator==(const ScheduleWindow&, const ScheduleWindow&) = default;
  };

  enum class PriorityFilter { all, standardAndPriority, priorityOnly };

  bool acOnlyMode = true;
  bool idleOnlyMode = false;
  std::int64_t idleThresholdMinutes = 5;
  std::optional<ScheduleWindow> scheduledWindow;
  PriorityFilter priorityFilter = PriorityFilter::all;
  // Off until the owner turns it on: the app adds no login item by itself.
  bool launchAtLogin = false;
  bool keepAwakeWhileEarning = true;
  bool enableNotifications = true;
  std::set<std::string> disabledRuntimes;
  std::set<std::string> disabledModelIDs;
  std::optional<std::int64_t> modelStorageBudgetGB;
  std::optional<std::int64_t> bandwidthCapMbps;  // absent: unlimited
  bool campusMode = false;

  // An absent window, or a disabled one, restricts nothing.
  bool scheduleAllows(int hourOfDay) const noexcept { return !scheduledWindow || scheduledWindow->allows(hourOfDay); }

  // The refusal reason of the priority filter for an assignment, if any.
  static std::optional<std::string_view> refusalReason(PriorityFilter filter, TaskPriority priority) noexcept;

  // Turning the campus preset on sets its fields and leaves the others; off only clears the flag.
  void setCampusMode(bool on);

  json::Json toJson() const;
  static RoutineConfig fromJson(const json::Json& object);
  // The stored record, or the defaults when it is missing or does not decode.
  static RoutineConfig restore(std::optional<std::string_view> stored);
  static RoutineConfig restore(const json::Json* stored);

  friend bool operator==(const RoutineConfig&, const RoutineConfig&) = default;
};

std::string_view toWire(RoutineConfig::PriorityFilter filter) noexcept;
std::optional<RoutineConfig::PriorityFilter> priorityFilterFromWire(std::string_view text) noexcept;

}  // namespace tolvane
