/*
 * Exercises the checks on the directory that holds clones: which entry names count as managed,
 * which directories are refused and in what words, how its lock behaves and how its pinned
 * identity reacts to change. The fixture tests build a base bundle and a task directory side by
 * side in a temporary folder and pass in chosen volume facts, so a rule can be reached without
 * matching hardware. The last two tests mount a real Btrfs volume through a loop device and skip
 * themselves where that cannot be done. Many refusals are compared by their exact detail text, so
 * rewording a message breaks them.
 */
#include "app/Execution/tool_guest_clone_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/Execution/tool_guest_loop_volume_test_support.h"
#include "app/Execution/tool_guest_test_bundle.h"
#include "platform/storage/block_device_facts.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace tool_guest_clone_storage_test {

namespace fs = std::filesystem;
// Must stay above the two names built from it: globals in one source file are initialised in the
// order of their definitions.
const std::string kToken(32, 'a');
const std::string kReady = ".tv-tool-clone-v1-" + kToken + ".ready";
const std::string kPartial = ".tv-tool-clone-v1-" + kToken + ".partial";

// Each refused name differs from a managed one in a single respect: letter case, one digit too few
// (31), one too many (33), the suffix, or the version in the prefix.
TEST(ToolGuestManagedCloneNameTest, OnlyTheExactTokenFormIsManaged) {
  EXPECT_TRUE(isManagedCloneName(kReady));
  EXPECT_TRUE(isManagedCloneName(kPartial));
  EXPECT_FALSE(isManagedCloneName(".tv-tool-clone-v1-" + std::string(32, 'A') + ".ready"));
  EXPECT_FALSE(isManagedCloneName(".tv-tool-clone-v1-" + std::string(31, 'a') + ".ready"));
  EXPECT_FALSE(isManagedCloneName(".tv-tool-clone-v1-" + std::string(33, 'a') + ".ready"));
  EXPECT_FALSE(isManagedCloneName(".tv-tool-clone-v1-" + kToken + ".done"));
  EXPECT_FALSE(isManagedCloneName(".tv-tool-clone-v2-" + kToken + ".ready"));
}

// The comparison goes by path component, not by character: "/a/b" is a textual prefix of "/a/bc"
// but not its ancestor. A trailing slash, which std::filesystem iterates as an extra empty
// component, must not spoil the match, and a path is not its own ancestor.
TEST(ToolGuestManagedCloneNameTest, AncestorsAreStrictPrefixes) {
  EXPECT_TRUE(isAncestor("/a/b", "/a/b/c"));
  EXPECT_TRUE(isAncestor("/a/b/", "/a/b/c"));
  EXPECT_FALSE(isAncestor("/a/b", "/a/b"));
  EXPECT_FALSE(isAncestor("/a/b", "/a/bc"));
  EXPECT_FALSE(isAncestor("/a/b/c", "/a/b"));
}

// Members are public because the case table's functions change the fixture through a reference to
// this base class, which protected access would not allow from inside a TEST_F body.
class ToolGuestCloneStorageTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::makeTestBundle(bundle_);
    // create_directory applies the umask, which commonly gives 0755, so the mode is set explicitly
    // afterwards; anything but 0700 would be refused before the rule under test is reached.
    fs::create_directory(tasks_);
    ::chmod(tasks_.c_str(), 0700);
  }
  // Turns a validation into a comparable string: empty for acceptance, the detail for a refusal.
  // Each refusal passing through here also has its full message checked against prefix plus
  // detail. Other exception types are not caught and fail the test.
  std::string outcome(bool allowRecovery = true) {
    try {
      validateCloneStorage(bundle_, tasks_, allowRecovery, testing::cloneCapableVolume);
      return "";
    } catch (const ToolGuestStorageError& error) {
      EXPECT_EQ(std::string(error.what()), "Tool Executor task storage is not trusted: " + error.detail());
      return error.detail();
    }
  }

  // Declared first because the two paths below are initialised from it.
  testing::TempDir dir_{"tool-storage"};
  fs::path bundle_ = dir_ / "Guest.bundle";
  fs::path tasks_ = dir_ / "tasks";
};

TEST_F(ToolGuestCloneStorageTest, EachRuleRefusesWithItsDetail) {
  struct Case {
    const char* name;
    std::function<void(ToolGuestCloneStorageTest&)> change;
    bool allowRecovery;
    std::string expected;
  };
  // The same stray file gives different details depending on allowRecovery: a first choice demands
  // an empty directory, while one in use only demands managed names. The sticky-bit row shows that
  // 01700 still counts as mode 0700. The symbolic link points at an existing directory, so a check
  // that followed links would wrongly accept it.
  const Case cases[] = {
      {"empty, first choice", [](auto&) {}, false, ""},
      {"empty, in use", [](auto&) {}, true, ""},
      {"sticky bit", [](auto& t) { ::chmod(t.tasks_.c_str(), 01700); }, true, ""},
      {"mode 0750", [](auto& t) { ::chmod(t.tasks_.c_str(), 0750); }, true, "the directory mode must be exactly 0700"},
      {"mode 0600", [](auto& t) { ::chmod(t.tasks_.c_str(), 0600); }, true, "the directory mode must be exactly 0700"},
      {"file, first choice", [](auto& t) { testing::writeTestFile(t.tasks_ / "x", ""); }, false,
       "choose a dedicated empty directory"},
      {"file, in use", [](auto& t) { testing::writeTestFile(t.tasks_ / "x", ""); }, true,
       "runtime storage contains an entry outside the managed recovery namespace"},
      {"managed directory", [](auto& t) { fs::create_directory(t.tasks_ / kReady); }, true, ""},
      {"managed file", [](auto& t) { testing::writeTestFile(t.tasks_ / kPartial, ""); }, true,
       "a managed recovery entry is not a real directory"},
      {"managed symbolic link",
       [](auto& t) { fs::create_directory_symlink(t.dir_.path(), t.tasks_ / kReady); }, true,
       "a managed recovery entry is not a real directory"},
      {"32 managed directories",
       [](auto& t) {
         // Exactly at the limit. The tokens run from 0 to 1f in hex, padded with zeros to 32
         // digits, and the buffer's 33rd byte holds the terminator.
         for (int i = 0; i < 32; ++i) {
           char token[33];
           std::snprintf(token, sizeof(token), "%032x", i);
           fs::create_directory(t.tasks_ / (".tv-tool-clone-v1-" + std::string(token) + ".ready"));
         }
       },
       true, ""},
      {"33 entries",
       [](auto& t) {
         // One more than the limit. All 33 names are well formed and all are real directories, so
         // only the count can cause the refusal.
         for (int i = 0; i < 33; ++i) {
           char token[33];
           std::snprintf(token, sizeof(token), "%032x", i);
           fs::create_directory(t.tasks_ / (".tv-tool-clone-v1-" + std::string(token) + ".ready"));
         }
       },
       true, "runtime storage contains too many recovery entries"},
  };
  for (const auto& c : cases) {
    // Rows share one fixture object, so the folder is emptied and set up again before each;
    // otherwise a mode or entry left by one row would decide the next.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    SetUp();
    c.change(*this);
    EXPECT_EQ(outcome(c.allowRecovery), c.expected) << c.name;
  }
}

TEST_F(ToolGuestCloneStorageTest, PathsAndPlacesAreChecked) {
  // Both returns must have the same deduced type, hence std::string() and not a literal for the
  // accepted case.
  const auto refusal = [&](const fs::path& tasks) {
    try {
      validateCloneStorage(bundle_, tasks, true, testing::cloneCapableVolume);
      return std::string();
    } catch (const ToolGuestStorageError& error) {
      return error.detail();
    }
  };
  EXPECT_EQ(refusal(bundle_), "choose the exact dedicated task directory");
  // The target is the valid task directory itself, so the link in the path is the only thing left
  // to refuse.
  fs::create_directory_symlink(tasks_, dir_ / "link");
  EXPECT_EQ(refusal(dir_ / "link"), "symbolic-link paths are not accepted");
  // The temporary folder is the bundle's parent, so a writable directory there would contain the
  // immutable base.
  EXPECT_EQ(refusal(dir_.path()), "the writable directory cannot contain or be inside the immutable base");
  // The probe reports a read-only volume. Catching the common base class pins the wording
  // "read-only" without fixing which error type carries it.
  try {
    validateCloneStorage(bundle_, tasks_, true, [](int) { return VolumeFacts{true, true, true}; });
    FAIL();
  } catch (const DomainError& error) {
    EXPECT_NE(std::string(error.what()).find("read-only"), std::string::npos);
  }
}

TEST_F(ToolGuestCloneStorageTest, EveryVolumeFactMustAdmitTheDirectory) {
  const std::string refused = "the directory must be writable internal clone-capable storage";
  struct Case {
    const char* name;
    VolumeFacts facts;
  };
  // Read against the row names, the six facts are local, read-only, clone-capable, internal,
  // removable and ejectable. Each named row spoils one of them and keeps the rest acceptable; the
  // last row shows that default facts are refused, so an unanswered probe does not admit a
  // directory.
  const Case cases[] = {
      {"remote", {false, false, true, true, false, false}},  {"read-only", {true, true, true, true, false, false}},
      {"no clones", {true, false, false, true, false, false}}, {"external", {true, false, true, false, false, false}},
      {"removable", {true, false, true, true, true, false}},   {"ejectable", {true, false, true, true, false, true}},
      {"nothing known", VolumeFacts{}},
  };
  for (const auto& c : cases) {
    try {
      ToolGuestCloneDirectoryLease::open(tasks_, [&](int) { return c.facts; });
      ADD_FAILURE() << c.name;
    } catch (const ToolGuestStorageError& error) {
      EXPECT_EQ(error.detail(), refused) << c.name;
    }
  }
  // The control: the same directory opens with acceptable facts, so the refusals above came from
  // the facts alone.
  EXPECT_NO_THROW(ToolGuestCloneDirectoryLease::open(tasks_, testing::cloneCapableVolume));
}

// The protected-storage rule for customer data decides through the block
// device: one that is not LUKS-protected, or cannot be identified, refuses.
TEST_F(ToolGuestCloneStorageTest, StorageOutsideTheProtectedVolumeIsRefused) {
  // The probe is installed globally, so it holds its own copy of the facts and is reset before
  // returning, keeping one call's answer from reaching the next.
  const auto withDevice = [&](std::optional<BlockDeviceFacts> facts) {
    setBlockDeviceFactsProbeForTesting([facts](dev_t) { return facts; });
    std::string detail = outcome();
    setBlockDeviceFactsProbeForTesting({});
    return detail;
  };
  // Only the third fact differs between this call and the accepted one below, so it alone decides.
  EXPECT_EQ(withDevice(BlockDeviceFacts{true, false, false}), "task storage must remain on the internal SSD");
  EXPECT_EQ(withDevice(std::nullopt), "task storage must remain on the internal SSD");
  EXPECT_EQ(withDevice(BlockDeviceFacts{true, false, true}), "");
}

TEST_F(ToolGuestCloneStorageTest, FreeSpaceFigureIsWholeGiBRoundedDown) {
  auto lease = ToolGuestCloneDirectoryLease::open(tasks_, testing::cloneCapableVolume);
  EXPECT_NO_THROW(lease->assertMinimumFreeBytes(0));
  // 2^62 bytes plus half a GiB. Shifting right by 30 drops the half and leaves 2^32, so the
  // message must say 4294967296 GiB and not round up.
  const std::uint64_t huge = (1ull << 62) + (1ull << 29);
  try {
    lease->assertMinimumFreeBytes(huge);
    FAIL();
  } catch (const ToolGuestStorageError& error) {
    EXPECT_EQ(error.detail(), "at least " + std::to_string(huge >> 30) + " GiB of free task storage is required");
  }
}

TEST_F(ToolGuestCloneStorageTest, TheExclusiveLockNeverWaits) {
  auto lease = ToolGuestCloneDirectoryLease::open(tasks_, testing::cloneCapableVolume);
  const std::string busy = "another disposable guest operation is already active";
  // flock() belongs to the open file description, so asking again through the same descriptor
  // would be granted. A nested call must nevertheless be refused, and at once, as waiting here
  // would deadlock.
  lease->withExclusiveLock([&] {
    try {
      lease->withExclusiveLock([] {});
      ADD_FAILURE();
    } catch (const ToolGuestStorageError& error) {
      EXPECT_EQ(error.detail(), busy);
    }
  });
  // Another holder of the directory's lock (another process's open file).
  posix::UniqueFd other(::open(tasks_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A separate open() has its own open file description, so this lock conflicts with the lease's
  // even inside one process.
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_THROW(lease->withExclusiveLock([] {}), ToolGuestStorageError);
  ::flock(other.get(), LOCK_UN);
  // A failing body frees both locks.
  EXPECT_THROW(lease->withExclusiveLock([]() -> int { throw std::runtime_error("body"); }), std::runtime_error);
  // Succeeds only if neither the refused attempt nor the throwing body left a lock behind; it also
  // shows that the body's result is passed through.
  EXPECT_EQ(lease->withExclusiveLock([] { return 7; }), 7);
}

TEST_F(ToolGuestCloneStorageTest, ReplacingTheDirectoryBreaksBothBindings) {
  auto lease = ToolGuestCloneDirectoryLease::open(tasks_, testing::cloneCapableVolume);
  // File times can be coarse. Without the wait, the new entry might leave the directory with the
  // same times it had when it was pinned, and the full comparison below could miss the change.
  testing::awaitTheNextFileTime();
  fs::create_directory(tasks_ / kReady);
  EXPECT_THROW(lease->assertStillBound(), ToolGuestStorageError);
  EXPECT_NO_THROW(lease->assertStillBoundAfterMutation());
  // The lease's descriptor follows the renamed directory, while its path now leads to a new one
  // with the same name and mode. Only comparing the path with the pinned identity reveals the
  // swap.
  fs::rename(tasks_, dir_ / "old");
  fs::create_directory(tasks_);
  ::chmod(tasks_.c_str(), 0700);
  try {
    lease->assertStillBoundAfterMutation();
    FAIL();
  } catch (const ToolGuestStorageError& error) {
    EXPECT_EQ(error.detail(), "the directory changed during clone lifecycle");
  }
}

// On a real clone-capable volume: the volume facts come from the kernel, and
// every component clones into the task directory under its own name.
TEST(ToolGuestCloneStorageVolumeTest, BundleAndTaskStorageOnLoopMountedBtrfs) {
  testing::LoopMountedBtrfs volume;
  if (!volume.skipReason().empty()) GTEST_SKIP() << volume.skipReason();
  const testing::TestPlaces places(volume.mount());
  const auto& bundle = places.bundle;
  const auto& tasks = places.tasks;
  // No probe is passed, so the default probeVolume supplies the facts here.
  const auto pair = validateCloneStorage(bundle, tasks, false);
  pair.cloneDirectory->withExclusiveLock([&] {
    pair.cloneDirectory->withDescriptor([&](int directory) {
      for (const auto name : ToolGuestBundleLease::kRequiredFileNames)
        pair.base->components->cloneComponent(name, directory);
    });
  });
  for (const auto name : ToolGuestBundleLease::kRequiredFileNames) {
    const auto clone = identityAt(AT_FDCWD, (tasks / std::string(name)).c_str());
    ASSERT_TRUE(clone) << name;
    const auto& base = pair.base->components->identity(name);
    EXPECT_EQ(clone->size, base.size) << name;
    // A different inode and a link count of one rule out a hard link, which would have the right
    // size but share the base's file.
    EXPECT_NE(clone->inode, base.inode) << name;
    EXPECT_EQ(clone->linkCount, 1u) << name;
  }
  // The base must match its full identity, since cloning only reads it. The task directory gained
  // entries, so only the check meant for after a mutation applies to it.
  pair.base->components->assertStillBound();
  pair.cloneDirectory->assertStillBoundAfterMutation();
}

// Without the stand-in, the loop device is what the kernel says it is:
// internal and fixed, but not LUKS-protected.
TEST(ToolGuestCloneStorageVolumeTest, AnUnencryptedVolumeIsRefusedOnLoopMountedBtrfs) {
  testing::LoopMountedBtrfs volume;
  if (!volume.skipReason().empty()) GTEST_SKIP() << volume.skipReason();
  const testing::TestPlaces places(volume.mount());
  const auto& bundle = places.bundle;
  const auto& tasks = places.tasks;
  // Has to follow the mounting above: from here on, the kernel's own facts decide.
  setBlockDeviceFactsProbeForTesting({});
  const int descriptor = ::open(tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto facts = probeVolume(descriptor);
  ::close(descriptor);
  // These show that the volume passes as internal and fixed, so the refusal below cannot be blamed
  // on its placement.
  EXPECT_TRUE(facts.internal);
  EXPECT_FALSE(facts.removable);
  EXPECT_FALSE(facts.ejectable);
  try {
    validateCloneStorage(bundle, tasks, false);
    FAIL();
  } catch (const ToolGuestStorageError& error) {
    EXPECT_EQ(error.detail(), "task storage must remain on the internal SSD");
  }
}

}  // namespace tool_guest_clone_storage_test
}  // namespace tolvane
