/*
 * Checks the disabled-lane list on a temporary settings file and a virtual clock, so that six
 * hours pass in one call. Expectations read the stored value directly where a query through the
 * class could itself change it, and follow the generation counter to tell real changes from calls
 * that did nothing. The later tests run the lane self-test against several simulated hosts and
 * compute installed memory from a made-up system directory.
 */
#include "app/Capability/lane_availability.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/Runners/selftest_lanes.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace lane_availability_test {

using namespace std::chrono_literals;

// The order of the members matters: lanes_ keeps a reference to store_ and shares clock_, so both
// are declared, and built, before it.
class LaneAvailabilityTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"lanes"};
  defaults::Defaults store_{dir_ / "defaults.json"};
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  LaneAvailability lanes_{store_, clock_};

  std::string stored() {
    auto bytes = store_.data(LaneAvailability::kKey);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  LaneAvailability::List storedList() {
    auto bytes = store_.data(LaneAvailability::kKey);
    return bytes ? LaneAvailability::decode(*bytes) : LaneAvailability::List{};
  }
};

TEST_F(LaneAvailabilityTest, StoredFormCountsSecondsSince2001) {
  // Sets the clock 100 seconds past the 2001 origin, which gives the 100.0 in the stored text.
  clock_->setWallTime(exec::WallTime(std::chrono::seconds(978'307'200 + 100)));
  lanes_.disable("speech_transcribe", "off");
  EXPECT_EQ(stored(), R"({"speech_transcribe":{"runtimeId":"speech_transcribe","reason":"off","disabledAt":100.0}})");
  EXPECT_EQ(LaneAvailability::decode(LaneAvailability::encode(storedList())), storedList());
}

TEST_F(LaneAvailabilityTest, DisableKeepsTheFirstEntryEvenAfterItsWindow) {
  lanes_.disable("a", "first");
  const auto firstAt = clock_->wallNow();
  EXPECT_EQ(lanes_.generation(), 1u);
  clock_->advance(LaneAvailability::kReprobeWindow + 1s);
  lanes_.disable("a", "second");
  EXPECT_EQ(lanes_.generation(), 1u);
  // Read from the store and not through isDisabled, which would drop the elapsed entry and hide
  // that the first one was kept.
  auto list = storedList();
  EXPECT_EQ(list.at("a"), (LaneAvailability::Entry{"a", "first", firstAt}));
}

TEST_F(LaneAvailabilityTest, WindowBoundaryAndClear) {
  lanes_.disable("a", "r");
  clock_->advance(LaneAvailability::kReprobeWindow - 1s);
  EXPECT_TRUE(lanes_.isDisabled("a"));
  clock_->advance(1s);
  EXPECT_FALSE(lanes_.isDisabled("a")) << "exactly six hours: back";
  // One step for the disable and one for the expiry that isDisabled performed.
  EXPECT_EQ(lanes_.generation(), 2u);
  EXPECT_EQ(stored(), "{}");
  lanes_.clear("a");
  EXPECT_EQ(lanes_.generation(), 2u) << "clearing an unlisted lane writes nothing";
  lanes_.disable("b", "r");
  lanes_.clear("b");
  EXPECT_FALSE(lanes_.isDisabled("b"));
  // Disabling b made it 3 and clearing it 4; asking about the absent b moved nothing.
  EXPECT_EQ(lanes_.generation(), 4u);
}

// Counted from the start, the old lanes are disabled at 0, new1 at 21,590 and new2 at 21,595
// seconds. The check runs at 21,605, when the old ones are past the 21,600 window and the new ones
// are 15 and 10 seconds old.
TEST_F(LaneAvailabilityTest, ExpireElapsedDropsOnlyElapsedAndActiveSortsNewestFirst) {
  lanes_.disable("old1", "r");
  lanes_.disable("old2", "r");
  clock_->advance(LaneAvailability::kReprobeWindow - 10s);
  lanes_.disable("new1", "r");
  clock_->advance(5s);
  lanes_.disable("new2", "r");
  clock_->advance(10s);  // old ones elapsed
  const auto active = lanes_.active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].runtimeId, "new2");
  EXPECT_EQ(active[1].runtimeId, "new1");
  EXPECT_EQ(storedList().size(), 4u)
      << "active() leaves elapsed entries stored";
  const auto before = lanes_.generation();
  lanes_.expireElapsed();
  EXPECT_EQ(lanes_.generation(), before + 1) << "one move for two dropped lanes";
  EXPECT_EQ(storedList().size(), 2u);
  lanes_.expireElapsed();
  EXPECT_EQ(lanes_.generation(), before + 1);
}

TEST_F(LaneAvailabilityTest, UndecodableStoredValueMeansEveryLaneEnabled) {
  // Text that is not JSON, an array instead of an object, and an entry whose time is a string.
  for (const std::string text : {"not json", "[]", R"({"a":{"runtimeId":"a","reason":"r","disabledAt":"x"}})"}) {
    store_.set(LaneAvailability::kKey, defaults::Bytes(text.begin(), text.end()));
    EXPECT_FALSE(lanes_.isDisabled("a")) << text;
    EXPECT_TRUE(lanes_.active().empty()) << text;
  }
  lanes_.disable("a", "r");
  EXPECT_TRUE(lanes_.isDisabled("a")) << "the next change overwrites the bad value";
}

struct SelfTestRow {
  const char* name;
  int status;
  std::int64_t memory;
  bool registryHonoursLanes;
  int failures;
};

// Takes over the fixture's store, clock and lanes and adds the parameter, so each row starts from
// a fresh list.
class LaneSelfTestTest : public LaneAvailabilityTest, public ::testing::WithParamInterface<SelfTestRow> {};

TEST_P(LaneSelfTestTest, PrintsEveryCheckAndCountsFailures) {
  const auto& row = GetParam();
  // Leaves the lane disabled beforehand, so the clean slate check passes only if the self-test
  // clears it first.
  lanes_.disable("speech_transcribe", "left over");
  LaneSelfTestHost host;
  host.speechAuthorizationStatus = [&] { return row.status; };
  host.installedMemoryGiB = [&] { return row.memory; };
  // Stands for the registry. When the row says it honours lanes, a disabled speech lane drops out;
  // otherwise both ids are advertised regardless, which is the one failure expected in the last
  // row.
  host.advertisedIds = [&]() -> std::vector<std::string> {
    if (row.registryHonoursLanes && lanes_.isDisabled("speech_transcribe")) return {"cpu_bench"};
    return {"cpu_bench", "speech_transcribe"};
  };
  std::ostringstream out;
  EXPECT_EQ(runLaneSelfTest(lanes_, host, out), row.failures);
  const std::string text = out.str();
  EXPECT_NE(text.find("selftest-lanes clean slate: lane not disabled: PASS\n"), std::string::npos);
  // With too little memory or no authorization, the advertisement checks are skipped with a note
  // and do not count as failures.
  const bool applies = row.status == LaneSelfTestHost::kSpeechAuthorized && row.memory >= 8;
  EXPECT_EQ(text.find("selftest-lanes note: speech authorization not granted on this computer (status=") != std::string::npos,
            !applies);
  EXPECT_EQ(text.find("re-advertised after clear") != std::string::npos, applies);
  const std::string last = row.failures == 0 ? "selftest-lanes: ALL PASS\n"
                                             : "selftest-lanes: " + std::to_string(row.failures) + " FAILED\n";
  EXPECT_TRUE(text.ends_with(last)) << text;
  EXPECT_FALSE(lanes_.isDisabled("speech_transcribe")) << "ends with the lane cleared";
}

INSTANTIATE_TEST_SUITE_P(Hosts, LaneSelfTestTest,
                         ::testing::Values(SelfTestRow{"authorized", 3, 16, true, 0},
                                           SelfTestRow{"not authorized", 2, 16, true, 0},
                                           SelfTestRow{"small memory", 3, 4, true, 0},
                                           SelfTestRow{"registry ignores lanes", 3, 16, false, 1}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // Test names may not contain spaces, so the readable row names get
                           // underscores.
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST(InstalledMemoryTest, OnlineBlocksElseMemTotalRoundedUp) {
  testing::TempDir dir{"memory"};
  const auto blocks = dir / "sys/devices/system/memory";
  std::filesystem::create_directories(blocks);
  std::ofstream(dir / "meminfo") << "MemTotal:        8008876 kB\nMemFree: 1 kB\n";
  std::filesystem::create_directories(dir / "proc");
  std::filesystem::rename(dir / "meminfo", dir / "proc/meminfo");
  // The blocks directory exists but has no block size yet, so the figure comes from MemTotal:
  // 8,008,876 kB is about 7.64 GiB, which gives 8.
  EXPECT_EQ(installedMemoryGiB((dir / "sys").string(), (dir / "proc").string()), 8) << "MemTotal rounded up";
  std::ofstream(blocks / "block_size_bytes") << "8000000\n";  // 128 MiB
  // The block size is hexadecimal. Of 130 blocks the last two are offline, and 128 blocks of 128
  // MiB make 16 GiB; counting all of them would give 16.25.
  for (int i = 0; i < 130; ++i) {
    std::filesystem::create_directories(blocks / ("memory" + std::to_string(i)));
    std::ofstream(blocks / ("memory" + std::to_string(i)) / "online") << (i < 128 ? "1\n" : "0\n");
  }
  EXPECT_EQ(installedMemoryGiB((dir / "sys").string(), (dir / "proc").string()), 16);
}

}  // namespace lane_availability_test
}  // namespace tolvane
