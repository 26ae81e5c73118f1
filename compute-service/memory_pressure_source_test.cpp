#include "compute-service/memory_pressure_source.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(MemoryPressureSourceTest, LimitEventsSumsTheLimitCounters) {
  const struct {
    const char* text;
    std::optional<unsigned long long> expected;
  } cases[] = {
      {"low 0\nhigh 2\nmax 3\noom 1\noom_kill 9\n", 6},
      {"low 7\nhigh 0\nmax 0\noom 0\noom_kill 0\noom_group_kill 0\n", 0},
      {"high 5", 5},
      {"low 4\noom_kill 2\n", std::nullopt},
      {"high x\nmax 1\n", 1},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryPressureSource::limitEvents(c.text), c.expected) << c.text;
}

TEST(MemoryPressureSourceTest, MemoryEventsPathFollowsTheUnifiedHierarchyOnly) {
  const struct {
    const char* cgroup;
    std::optional<std::string> expected;
  } cases[] = {
      {"0::/system.slice/tolvane-compute-service@1000.service\n",
       "/sys/fs/cgroup/system.slice/tolvane-compute-service@1000.service/memory.events"},
      {"0::/\n", "/sys/fs/cgroup/memory.events"},
      {"4:memory:/docker/abc\n1:cpu:/\n", std::nullopt},
      {"4:memory:/x\n0::/user.slice\n", "/sys/fs/cgroup/user.slice/memory.events"},
      {"0::/../escape\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryPressureSource::memoryEventsPath(c.cgroup), c.expected) << c.cgroup;
}

TEST(MemoryPressureSourceTest, StartsWhereTheSystemOffersASignalAndStopsCleanly) {
  int events = 0;
  auto source = MemoryPressureSource::start([&] { ++events; });
  if (!source) GTEST_SKIP() << "neither a pressure trigger nor a cgroup v2 memory.events here";
  EXPECT_TRUE(source->kind() == "psi" || source->kind() == "cgroup") << source->kind();
  source.reset();  // joins its thread
  SUCCEED();
}

}  // namespace
}  // namespace tolvane
