#include "app/owner_calendar.h"

#include <gtest/gtest.h>

#include "app/civil_time_test_support.h"

namespace tolvane {
namespace owner_calendar_test {

using namespace std::chrono;

using testing::utc;

TEST(OwnerCalendarTest, PartsAndKeysInTheZone) {
  const auto newYork = OwnerCalendar::inZone("America/New_York");
  ASSERT_TRUE(newYork);
  // 2026-03-01 03:30 UTC is still Saturday evening, February 28th, in New York.
  const auto parts = newYork->parts(utc(2026, 3, 1, 3, 30));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->year, 2026);
  EXPECT_EQ(parts->month, 2);
  EXPECT_EQ(parts->day, 28);
  EXPECT_EQ(parts->hour, 22);
  EXPECT_EQ(parts->weekday, 7);
  EXPECT_EQ(newYork->dayKey(utc(2026, 3, 1, 3, 30)), "2026-02-28");
  EXPECT_EQ(newYork->dayKey(utc(2026, 3, 1, 5, 0)), "2026-03-01");
  EXPECT_FALSE(OwnerCalendar::inZone("Nowhere/Atlantis"));
  EXPECT_TRUE(OwnerCalendar::current());
}

TEST(OwnerCalendarTest, DayArithmeticFollowsTheClockChanges) {
  const auto newYork = OwnerCalendar::inZone("America/New_York");
  ASSERT_TRUE(newYork);
  // Clocks go forward on 2026-03-08 at 02:00: that day has 23 hours.
  const exec::WallTime noonAfter = utc(2026, 3, 9, 16);  // 12:00 EDT
  const auto dayBefore = newYork->addingDays(noonAfter, -1);
  ASSERT_TRUE(dayBefore);
  EXPECT_EQ(*dayBefore, utc(2026, 3, 8, 16));  // 12:00 EDT on the 8th
  const auto twoBefore = newYork->addingDays(noonAfter, -2);
  EXPECT_EQ(*twoBefore, utc(2026, 3, 7, 17));  // 12:00 EST: 47 hours earlier
  EXPECT_EQ(newYork->dayKey(*twoBefore), "2026-03-07");
  // Near midnight a fixed 24 hours would land on the wrong day; calendar days do not.
  const exec::WallTime justAfterMidnight = utc(2026, 3, 9, 4, 30);  // 00:30 EDT on the 9th
  EXPECT_EQ(newYork->dayKey(*newYork->addingDays(justAfterMidnight, -1)), "2026-03-08");
  EXPECT_EQ(newYork->dayKey(justAfterMidnight - hours(24)), "2026-03-07");
}

}  // namespace owner_calendar_test
}  // namespace tolvane
