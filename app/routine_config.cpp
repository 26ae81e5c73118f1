#include "app/routine_config.h"

#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

bool RoutineConfig::ScheduleWindow::allows(int hourOfDay) const noexcept {
  if (!enabled) return true;
  if (endHour < startHour) return hourOfDay >= startHour || hourOfDay < endHour;
  return startHour <= hourOfDay && hourOfDay < endHour;
}

Json RoutineConfig::ScheduleWindow::toJson() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["startHour"] = startHour;
  out["endHour"] = endHour;
  return out;
}

RoutineConfig::ScheduleWindow RoutineConfig::ScheduleWindow::fromJson(const Json& o) {
  return {json::requireBool(o, "enabled"), json::requireInt<std::int64_t>(o, "startHour"),
          json::requireInt<std::int64_t>(o, "endHour")};
}

namespace {
using Filter = RoutineConfig::PriorityFilter;
constexpr WireNames kFilterNames(std::array<std::pair<Filter, std::string_view>, 3>{{
    {Filter::all, "All tasks"},
    {Filter::standardAndPriority, "Standard & Priority"},
    {Filter::priorityOnly, "Priority only"},
}});
}  // namespace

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
  campusMode = on;
}

Json RoutineConfig::toJson() const {
  Json out = Json::object();
  out["acOnlyMode"] = acOnlyMode;
  out["idleOnlyMode"] = idleOnlyMode;
  out["idleThresholdMinutes"] = idleThresholdMinutes;
  if (scheduledWindow) out["scheduledWindow"] = scheduledWindow->toJson();
  out["priorityFilter"] = toWire(priorityFilter);
  out["launchAtLogin"] = launchAtLogin;
  out["keepAwakeWhileEarning"] = keepAwakeWhileEarning;
  out["enableNotifications"] = enableNotifications;
  out["disabledRuntimes"] = Json(disabledRuntimes);
  out["disabledModelIDs"] = Json(disabledModelIDs);
  record_json::putOptional(out, "modelStorageBudgetGB", modelStorageBudgetGB);
  record_json::putOptional(out, "bandwidthCapMbps", bandwidthCapMbps);
  out["campusMode"] = campusMode;
  return out;
}

RoutineConfig RoutineConfig::fromJson(const Json& o) {
  json::asObject(o, "");
  RoutineConfig out;
  out.acOnlyMode = json::requireBool(o, "acOnlyMode");
  out.idleOnlyMode = json::requireBool(o, "idleOnlyMode");
  out.idleThresholdMinutes = json::requireInt<std::int64_t>(o, "idleThresholdMinutes");
  out.scheduledWindow = record_json::optionalRecord(o, "scheduledWindow", ScheduleWindow::fromJson);
  out.priorityFilter = record_json::requireEnum<PriorityFilter>(o, "priorityFilter", priorityFilterFromWire);
  out.launchAtLogin = json::requireBool(o, "launchAtLogin");
  out.keepAwakeWhileEarning = json::requireBool(o, "keepAwakeWhileEarning");
  out.enableNotifications = json::requireBool(o, "enableNotifications");
  out.disabledRuntimes = record_json::requireStringSet(o, "disabledRuntimes");
  out.disabledModelIDs = record_json::requireStringSet(o, "disabledModelIDs");
  out.modelStorageBudgetGB = json::optionalInt<std::int64_t>(o, "modelStorageBudgetGB");
  out.bandwidthCapMbps = json::optionalInt<std::int64_t>(o, "bandwidthCapMbps");
  out.campusMode = json::requireBool(o, "campusMode");
  return out;
}

RoutineConfig RoutineConfig::restore(const Json* stored) {
  if (!stored) return {};
  try {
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
