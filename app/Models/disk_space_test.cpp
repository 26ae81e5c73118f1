/*
 * Checks the reservation rules against two fake volumes with chosen free sizes, and the path, size
 * and text helpers against a real temporary folder and fixed numbers. The claims live in a table
 * shared by the whole process, so each test keeps its Reservation objects in local variables,
 * whose end gives the bytes back before the next test. Sums for volume "a" are exact only because
 * no earlier claim on it survives.
 */
#include "app/Models/disk_space.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/Models/model_resource_profile.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace disk_space_test {

namespace fs = std::filesystem;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Two fake volumes, measured (like real ones) on the nearest existing folder:
// paths under <root>/vol-a are on "a", everything else on "b".
const fs::path& volumeRoot() {
  static testing::TempDir dir("volumes");
  // The folders must exist because reserve() hands the nearest existing ancestor to the probe;
  // without vol-a, a path below it would arrive as the root and count as volume b.
  static const bool made = fs::create_directories(dir / "vol-a") && fs::create_directories(dir / "vol-b");
  (void)made;
  return dir.path();
}

bool onA(const fs::path& p) { return p.string().find("/vol-a") != std::string::npos; }

DiskSpace::VolumeProbe fakeVolumes(std::int64_t freeA, std::int64_t freeB) {
  return {[](const fs::path& p) { return onA(p) ? std::string("a") : std::string("b"); },
          [=](const fs::path& p) { return onA(p) ? freeA : freeB; }};
}

fs::path on(const char* relative) { return volumeRoot() / relative; }

// An empty result means that no AdmissionError was thrown; exceptions of other types pass through.
std::string admissionMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const ModelResourceProfile::AdmissionError& error) {
    return error.what();
  }
  return "";
}

TEST(DiskSpaceTest, OtherLiveReservationsAndTheMarginCountAgainstARequest) {
  // Ten GiB free plus the margin; another stage holds 7 GiB.
  const auto probe = fakeVolumes(10 * kGiB + DiskSpace::kSafetyMarginBytes, 100 * kGiB);
  auto other = DiskSpace::reserve({{on("vol-a/hub"), 7 * kGiB}}, probe);
  // 4 GiB is 4,294,967,296 bytes, shown as 4.3 GB. The 3 GiB left beside the other claim are
  // 3,221,225,472 bytes, shown as 3.2 GB.
  EXPECT_EQ(admissionMessage([&] { DiskSpace::reserve({{on("vol-a/x"), 4 * kGiB}}, probe); }),
            "Not enough free space on the model/cache or temporary volume: need 4.3 GB plus 2 GB safety space; "
            "3.2 GB available after other downloads.");
  auto fits = DiskSpace::reserve({{on("vol-a/x"), 3 * kGiB}}, probe);
  EXPECT_EQ(DiskSpace::reservedBytes("a"), 10 * kGiB);
  // One claim ends by an explicit release and the other by dropping its last owner; both have to
  // leave the table.
  other->release();
  fits.reset();
  EXPECT_EQ(DiskSpace::reservedBytes("a"), 0);
  // The result is discarded, so this claim on the full 10 GiB is given back at once.
  EXPECT_NO_THROW(DiskSpace::reserve({{on("vol-a/x"), 10 * kGiB}}, probe));
}

TEST(DiskSpaceTest, RequirementsOnOneVolumeAddUpAndARefusalRegistersNothing) {
  // Three times the weights in the hub cache and once in the temporary folder, on one volume.
  const auto probe = fakeVolumes(DiskSpace::kSafetyMarginBytes + 4 * kGiB - 1, 100 * kGiB);
  const auto before = DiskSpace::liveReservationCount();
  // Together the two requests exceed the available space by one byte, although each would fit
  // alone.
  EXPECT_NE(admissionMessage([&] { DiskSpace::reserve({{on("vol-a/hub"), 3 * kGiB}, {on("vol-a/tmp"), kGiB}}, probe); }), "");
  EXPECT_EQ(DiskSpace::liveReservationCount(), before);
  auto ok = DiskSpace::reserve({{on("vol-a/hub"), 3 * kGiB}, {on("vol-b/tmp"), kGiB}}, probe);
  EXPECT_EQ(DiskSpace::reservedBytes("a"), 3 * kGiB);
  EXPECT_EQ(DiskSpace::reservedBytes("b"), kGiB);
}

TEST(DiskSpaceTest, RefusalTexts) {
  // Volume a is one byte short of the margin, so the subtraction gives -1, which is raised to 0
  // and printed as 0 bytes.
  const auto probe = fakeVolumes(DiskSpace::kSafetyMarginBytes - 1, std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::vector<DiskSpace::Requirement> requirements;
    std::string message;
  } cases[] = {
      {{{on("vol-b/x"), 0}}, "Model disk requirement is unknown."},
      {{{on("vol-b/x"), -5}}, "Model disk requirement is unknown."},
      {{{on("vol-b/x"), std::numeric_limits<std::int64_t>::max()}, {on("vol-b/y"), 1}}, "Model disk requirement is too large."},
      // Free space below the margin leaves nothing.
      {{{on("vol-a/x"), 1}}, "Not enough free space on the model/cache or temporary volume: need 1 byte plus 2 GB safety "
                          "space; 0 bytes available after other downloads."},
  };
  for (const auto& c : cases) EXPECT_EQ(admissionMessage([&] { DiskSpace::reserve(c.requirements, probe); }), c.message);
  // An empty key is refused before free space is asked for, so the 1 GiB reported here plays no
  // part.
  DiskSpace::VolumeProbe noKey{[](const fs::path&) { return std::string(); }, [](const fs::path&) { return kGiB; }};
  EXPECT_EQ(admissionMessage([&] { DiskSpace::reserve({{on("x"), 1}}, noKey); }), "Could not verify model-cache disk capacity.");
}

TEST(DiskSpaceTest, ReleasingTwiceOrDroppingAfterReleaseChangesNothing) {
  const auto probe = fakeVolumes(100 * kGiB, 100 * kGiB);
  // This second claim of the same size would vanish from the sum if a repeated release removed
  // more than its own entry.
  auto keep = DiskSpace::reserve({{on("vol-a/k"), kGiB}}, probe);
  auto r = DiskSpace::reserve({{on("vol-a/x"), kGiB}}, probe);
  r->release();
  r->release();
  r.reset();
  EXPECT_EQ(DiskSpace::reservedBytes("a"), kGiB);
}

TEST(DiskSpaceTest, ConcurrentReserversNeverShareTheSameBytes) {
  // Room for exactly five 1 GiB downloads; 16 threads race for it.
  const auto probe = fakeVolumes(DiskSpace::kSafetyMarginBytes + 5 * kGiB, 0);
  std::atomic<int> granted{0};
  // Each thread writes only its own slot, so the vector needs no lock, and the stored grants keep
  // their claims alive until the sums are checked.
  std::vector<std::shared_ptr<DiskSpace::Reservation>> held(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // A refusal has to be caught inside the thread, since an exception leaving it would end the
      // process.
      try {
        held[i] = DiskSpace::reserve({{on("vol-a/cache"), kGiB}}, probe);
        ++granted;
      } catch (const ModelResourceProfile::AdmissionError&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 5);
  EXPECT_EQ(DiskSpace::reservedBytes("a"), 5 * kGiB);
}

TEST(DiskSpaceTest, MeasuresOnTheNearestExistingAncestorAndSumsRegularFiles) {
  testing::TempDir dir;
  EXPECT_EQ(DiskSpace::nearestExistingAncestor(dir / "not/yet/there"), dir.path());
  EXPECT_EQ(DiskSpace::nearestExistingAncestor("/no-such-root-folder/x"), fs::path("/"));
  EXPECT_GT(DiskSpace::freeBytes(dir / "not/yet"), 0);
  fs::create_directories(dir / "a/.hidden");
  std::ofstream(dir / "a/one") << "12345";
  std::ofstream(dir / "a/.hidden/two") << "123";
  fs::create_symlink(dir / "a/one", dir / "a/link");
  // The file in the hidden folder counts and the link does not: 5 + 3 gives 8, while following the
  // link would give 13.
  EXPECT_EQ(DiskSpace::directorySize(dir / "a"), 8);
  EXPECT_EQ(DiskSpace::directorySize(dir / "a/one"), 5);
  EXPECT_EQ(DiskSpace::directorySize(dir / "missing"), 0);
  // The real probe reserves on the volume of the temporary folder.
  auto real = DiskSpace::reserve({{dir / "new/folder", 1}});
  EXPECT_EQ(DiskSpace::liveReservationCount() > 0, true);
}

TEST(DiskSpaceTest, FileByteTexts) {
  EXPECT_EQ(DiskSpace::formatFileBytes(0), "0 bytes");
  EXPECT_EQ(DiskSpace::formatFileBytes(999), "999 bytes");
  EXPECT_EQ(DiskSpace::formatFileBytes(1000), "1 KB");
  // 1.5 MB is rounded to a whole number, while 2.147 GB in the last case keeps one decimal.
  EXPECT_EQ(DiskSpace::formatFileBytes(1'500'000), "2 MB");
  EXPECT_EQ(DiskSpace::formatFileBytes(2'000'000'000), "2 GB");
  EXPECT_EQ(DiskSpace::formatFileBytes(2'147'483'648), "2.1 GB");
}

}  // namespace disk_space_test
}  // namespace tolvane
