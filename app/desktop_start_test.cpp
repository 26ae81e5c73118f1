#include "app/desktop_start.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

TEST(DesktopStartTest, ScratchReapLogsOnlyWhenSomethingHappened) {
  testing::TempDir dir{"desktop-start"};
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(std::nullopt),
            "reaped 0 orphaned task dir(s), 0 bytes, 1 cleanup failure(s)");
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(dir.path()), std::nullopt);

  // A stray file well past the age limit is removed and logged.
  const auto stray = dir.path() / "stray";
  std::ofstream(stray) << "abc";
  const timeval old[2] = {{::time(nullptr) - 30000, 0}, {::time(nullptr) - 30000, 0}};
  ASSERT_EQ(::utimes(stray.c_str(), old), 0);
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(dir.path()), "reaped 1 orphaned task dir(s), 3 bytes, 0 cleanup failure(s)");
}

}  // namespace
}  // namespace tolvane
