/*
 * Pins the stored form of the settings and the rules computed from them. The encoding tests check
 * the text or key count and then decode again, relying on the defaulted equality to compare all
 * fields at once. Others erase keys or change values in an encoded record to drive the failure
 * paths, and tables of cases cover window edges and filter texts.
 */
#include "app/routine_config.h"

#include <gtest/gtest.h>

#include "app/record_test_support.h"

namespace tolvane {
namespace routine_config_test {

using record_test::keysOf;

using json::Json;
using Filter = RoutineConfig::PriorityFilter;

// The three optional settings are unset by default and leave no key behind, not even a null, so
// ten of thirteen keys appear. The comparison is on text, so key order matters too.
TEST(RoutineConfigTest, DefaultsEncodeTenKeys) {
  Json encoded = RoutineConfig{}.toJson();
  EXPECT_EQ(json::dump(encoded),
            R"({"acOnlyMode":true,"idleOnlyMode":false,"idleThresholdMinutes":5,"priorityFilter":"All tasks",)"
            R"("launchAtLogin":false,"keepAwakeWhileEarning":true,"enableNotifications":true,"disabledRuntimes":[],)"
            R"("disabledModelIDs":[],"campusMode":false})");
  EXPECT_EQ(RoutineConfig::fromJson(encoded), RoutineConfig{});
}

TEST(RoutineConfigTest, FullRecordRoundTrips) {
  RoutineConfig c;
  c.setCampusMode(true);
  c.priorityFilter = Filter::standardAndPriority;
  c.disabledRuntimes = {"mlx_video"};
  c.disabledModelIDs = {"qwen3-4b", "phi-4-mini"};
  c.modelStorageBudgetGB = 250;
  Json encoded = c.toJson();
  // Ten required keys plus three optional ones: the campus preset fills the window and the
  // bandwidth cap, and the storage budget is set by hand.
  EXPECT_EQ(keysOf(encoded).size(), 13u);
  EXPECT_EQ(json::dump(encoded["scheduledWindow"]), R"({"enabled":true,"startHour":21,"endHour":7})");
  EXPECT_EQ(RoutineConfig::fromJson(json::parse(json::dump(encoded))), c);
}

TEST(RoutineConfigTest, RestoreFallsBackToDefaultsWhenAnyRequiredKeyIsMissing) {
  // Two values differ from the defaults, so when the key of one is erased the other still reveals
  // a record that was kept with only the gap filled.
  RoutineConfig changed;
  changed.acOnlyMode = false;
  changed.idleThresholdMinutes = 30;
  Json stored = changed.toJson();
  EXPECT_EQ(RoutineConfig::restore(json::dump(stored)), changed);
  for (const char* key : {"acOnlyMode", "idleOnlyMode", "idleThresholdMinutes", "priorityFilter", "launchAtLogin",
                          "keepAwakeWhileEarning", "enableNotifications", "disabledRuntimes", "disabledModelIDs",
                          "campusMode"}) {
    // A fresh copy each round keeps every failure down to one missing key.
    Json older = stored;
    older.erase(key);
    EXPECT_EQ(RoutineConfig::restore(json::dump(older)), RoutineConfig{}) << key;
  }
  Json optionalMissing = stored;
  optionalMissing.erase("scheduledWindow");
  EXPECT_EQ(RoutineConfig::restore(&optionalMissing), changed);
  EXPECT_EQ(RoutineConfig::restore(std::optional<std::string_view>{}), RoutineConfig{});
  EXPECT_EQ(RoutineConfig::restore(std::optional<std::string_view>{"{"}), RoutineConfig{});
}

TEST(RoutineConfigTest, PriorityFilterTexts) {
  struct Case {
    std::string_view text;
    std::optional<Filter> filter;
  };
  // Matching is exact: the enumerator's own name and texts that differ only in case are refused.
  const Case cases[] = {{"All tasks", Filter::all},
                        {"Standard & Priority", Filter::standardAndPriority},
                        {"Priority only", Filter::priorityOnly},
                        {"standardAndPriority", std::nullopt},
                        {"priority only", std::nullopt},
                        {"All Tasks", std::nullopt}};
  for (const auto& c : cases) {
    Json o = RoutineConfig{}.toJson();
    o["priorityFilter"] = c.text;
    if (c.filter) {
      EXPECT_EQ(RoutineConfig::fromJson(o).priorityFilter, *c.filter) << c.text;
    } else {
      EXPECT_THROW(RoutineConfig::fromJson(o), json::JsonError) << c.text;
    }
  }
}

TEST(RoutineConfigTest, DisabledSetsCollapseRepeats) {
  Json o = RoutineConfig{}.toJson();
  o["disabledRuntimes"] = Json::array({"a", "a"});
  EXPECT_EQ(RoutineConfig::fromJson(o).disabledRuntimes, (std::set<std::string>{"a"}));
}

TEST(RoutineConfigTest, ScheduleWindow) {
  using W = RoutineConfig::ScheduleWindow;
  struct Case {
    W window;
    int hour;
    bool allows;
  };
  // The 21 to 7 rows probe both sides of midnight and both edges, and 8 to 8 shows that equal
  // hours mean an empty window, not a full day.
  const Case cases[] = {
      {{true, 21, 7}, 23, true}, {{true, 21, 7}, 6, true},  {{true, 21, 7}, 7, false}, {{true, 21, 7}, 20, false},
      {{true, 21, 7}, 21, true}, {{true, 9, 17}, 9, true},  {{true, 9, 17}, 17, false}, {{true, 9, 17}, 8, false},
      {{true, 8, 8}, 8, false},  {{true, 8, 8}, 3, false},  {{false, 8, 8}, 3, true},   {{false, 9, 17}, 20, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.window.allows(c.hour), c.allows) << c.window.startHour << "-" << c.window.endHour << " at " << c.hour;
  }
  EXPECT_TRUE(RoutineConfig{}.scheduleAllows(3));
}

TEST(RoutineConfigTest, PriorityFilterRefusals) {
  using R = std::optional<std::string_view>;
  EXPECT_EQ(RoutineConfig::refusalReason(Filter::standardAndPriority, TaskPriority::batch), R("batch tasks disabled by user"));
  EXPECT_EQ(RoutineConfig::refusalReason(Filter::standardAndPriority, TaskPriority::standard), R());
  EXPECT_EQ(RoutineConfig::refusalReason(Filter::priorityOnly, TaskPriority::standard), R("only priority tasks enabled"));
  EXPECT_EQ(RoutineConfig::refusalReason(Filter::priorityOnly, TaskPriority::batch), R("only priority tasks enabled"));
  EXPECT_EQ(RoutineConfig::refusalReason(Filter::priorityOnly, TaskPriority::priority), R());
  for (auto p : {TaskPriority::batch, TaskPriority::standard, TaskPriority::priority})
    EXPECT_EQ(RoutineConfig::refusalReason(Filter::all, p), R());
}

TEST(RoutineConfigTest, CampusPreset) {
  RoutineConfig c;
  // Notifications and the cap start away from their defaults, so the checks below tell a field the
  // preset leaves alone (still false) from one it overwrites (50 becomes 5).
  c.enableNotifications = false;
  c.bandwidthCapMbps = 50;
  c.setCampusMode(true);
  EXPECT_TRUE(c.acOnlyMode && c.idleOnlyMode && c.campusMode);
  EXPECT_EQ(c.idleThresholdMinutes, 5);
  EXPECT_EQ(c.scheduledWindow, (RoutineConfig::ScheduleWindow{true, 21, 7}));
  EXPECT_EQ(c.bandwidthCapMbps, 5);
  EXPECT_FALSE(c.enableNotifications);
  // Only the flag may differ after switching off, so the copy taken while on is changed in that
  // one field and compared whole.
  RoutineConfig before = c;
  c.setCampusMode(false);
  before.campusMode = false;
  EXPECT_EQ(c, before);
}

}  // namespace routine_config_test
}  // namespace tolvane
