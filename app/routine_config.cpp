/*
 * Decides from the owner's settings whether an hour or a task priority is acceptable, and turns
 * those settings into JSON and back. One mapping per record serves both directions, so toJson and
 * fromJson cannot drift apart on key names. fromJson throws on a bad record, while both restore
 * overloads catch JsonError and hand back defaults; the text form parses first and then passes on
 * to the pointer form.
 */
#include "app/routine_config.h"

#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

bool RoutineConfig::ScheduleWindow::allows(int hourOfDay) const noexcept {
  if (!enabled) return true;
  // A window that crosses midnight is two stretches joined by "or": 21 to 7 allows 23 and 6 but
  // not 7, as the end hour is excluded. Equal hours fall through to the last line, where no hour
  // can satisfy both tests, so an enabled 8 to 8 window allows nothing.
  if (endHour < startHour) return hourOfDay >= startHour || hourOfDay < endHour;
  return startHour <= hourOfDay && hourOfDay < endHour;
}

namespace {
using Filter = RoutineConfig::PriorityFilter;
constexpr WireNames kFilterNames(std::array<std::pair<Filter, std::string_view>, 3>{{
    {Filter::all, "All tasks"},
    {Filter::standardAndPriority, "Standard & Priority"},
    {Filter::priorityOnly, "Priority only"},
}});

constexpr auto mapWindow = [](auto& io, auto& r) {
  io.required("enabled", r.enabled);
  io.required("startHour", r.startHour);
  io.required("endHour", r.endHour);
};

// Key order here is the order in the encoded text. A new required key would make records stored
// without it fail to decode and so restore as defaults.
constexpr auto mapRoutine = [](auto& io, auto& r) {
  io.required("acOnlyMode", r.acOnlyMode);
  io.required("idleOnlyMode", r.idleOnlyMode);
  io.required("idleThresholdMinutes", r.idleThresholdMinutes);
  io.optional("scheduledWindow", r.scheduledWindow);
  io.required("priorityFilter", r.priorityFilter, record_mapping::wireText(priorityFilterFromWire));
  io.required("launchAtLogin", r.launchAtLogin);
  io.required("keepAwakeWhileEarning", r.keepAwakeWhileEarning);
  io.required("enableNotifications", r.enableNotifications);
  io.required("disabledRuntimes", r.disabledRuntimes);
  io.required("disabledModelIDs", r.disabledModelIDs);
  io.optional("modelStorageBudgetGB", r.modelStorageBudgetGB);
  io.optional("bandwidthCapMbps", r.bandwidthCapMbps);
  io.required("campusMode", r.campusMode);
};
}  // namespace

Json RoutineConfig::ScheduleWindow::toJson() const { return record_mapping::encode(*this, mapWindow); }
RoutineConfig::ScheduleWindow RoutineConfig::ScheduleWindow::fromJson(const Json& o) {
  return record_mapping::decode<ScheduleWindow>(o, mapWindow);
}

std::string_view toWire(Filter filter) noexcept { return kFilterNames.toWire(filter); }
std::optional<Filter> priorityFilterFromWire(std::string_view text) noexcept { return kFilterNames.fromWire(text); }

std::optional<std::string_view> RoutineConfig::refusalReason(PriorityFilter filter, TaskPriority priority) noexcept {
  switch (filter) {
    case PriorityFilter::all: return std::nullopt;
    case PriorityFilter::standardAndPriority:
      if (priority == TaskPriority::batch) return "batch tasks disabled by user";
      return std::nullopt;
    case PriorityFilter::priorityOnly:
      if (priority != TaskPriority::priority) return "only priority tasks enabled";
      return std::nullopt;
  }
  return std::nullopt;
}

void RoutineConfig::setCampusMode(bool on) {
  if (on) {
    acOnlyMode = true;
    idleOnlyMode = true;
    idleThresholdMinutes = 5;
    scheduledWindow = ScheduleWindow{true, 21, 7};
    bandwidthCapMbps = 5;
  }
  // Runs for both values, so switching off keeps the preset's numbers: a cap of 50 replaced by 5
  // stays 5.
  campusMode = on;
}

Json RoutineConfig::toJson() const { return record_mapping::encode(*this, mapRoutine); }
RoutineConfig RoutineConfig::fromJson(const Json& o) { return record_mapping::decode<RoutineConfig>(o, mapRoutine); }

RoutineConfig RoutineConfig::restore(const Json* stored) {
  if (!stored) return {};
  try {
    // A single undecodable field discards the whole record, valid settings included.
    return fromJson(*stored);
  } catch (const json::JsonError&) {
    return {};
  }
}

RoutineConfig RoutineConfig::restore(std::optional<std::string_view> stored) {
  if (!stored) return {};
  try {
    Json parsed = json::parse(*stored);
    return restore(&parsed);
  } catch (const json::JsonError&) {
    return {};
  }
}

}  // namespace tolvane
