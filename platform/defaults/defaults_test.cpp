/*
 * Exercises the settings store on real files in a temporary folder. A second Defaults on the same
 * path plays a restarted or concurrent process, because it begins with an empty cache and shares
 * nothing but the file. Several tests then put the file into a bad state and check both sides:
 * what reads answer, and whether a write refuses, moves the file aside or goes through.
 */
#include "platform/defaults/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/files/atomic_write.h"
#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::defaults {
namespace {

using namespace std::chrono;

class DefaultsTest : public ::testing::Test {
 protected:
  tolvane::testing::TempDir root_;
  // Built from root_, so it must be declared after it. The two folders do not exist at first, so
  // the first write has to create them.
  const std::filesystem::path file_ = root_ / "config" / "tolvane" / "defaults.json";
};

TEST_F(DefaultsTest, TypedValuesSurviveARestart) {
  const Date notified = system_clock::time_point(seconds(1767225600) + milliseconds(250));
  {
    Defaults store(file_);
    store.set("hasSeenWelcomeMoment", true);
    store.set("jobHistorySchemaVersion", 2);
    store.set("electricityRate", 0.31);
    store.set("electricityPostalCode", "94110");
    // The byte 0xff is not valid UTF-8, so this value survives only if it is stored as data and
    // not as text.
    store.set("electricityTariff", Bytes{'{', '}', 0xff});
    store.set("notif_last_update", notified);
  }
  Defaults store(file_);
  EXPECT_TRUE(store.boolValue("hasSeenWelcomeMoment"));
  EXPECT_EQ(store.integer("jobHistorySchemaVersion"), 2);
  EXPECT_DOUBLE_EQ(store.doubleValue("electricityRate"), 0.31);
  EXPECT_EQ(store.string("electricityPostalCode"), "94110");
  EXPECT_EQ(store.data("electricityTariff"), (Bytes{'{', '}', 0xff}));
  EXPECT_EQ(store.date("notif_last_update"), notified);
  EXPECT_FALSE(store.date("electricityRate"));  // a number is not a date
  EXPECT_FALSE(store.object("missing"));
  EXPECT_EQ(store.keys().size(), 6u);
  struct stat info{};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
  // Checks the folder that the first set created: nobody but the owner may enter it.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DefaultsTest, TypedReadsConvertLikeUserSettings) {
  Defaults store(file_);
  struct Case {
    Value stored;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    bool isString;
  };
  // The text rows differ by reader: "YES" is true yet has integer value 0, while "12" gives 12 yet
  // is not true. 2.9 is cut to 2, not rounded to 3.
  const Case cases[] = {
      {true, true, 1, 1.0, false},
      {0, false, 0, 0.0, false},
      {7, true, 7, 7.0, false},
      {2.9, true, 2, 2.9, false},
      {"YES", true, 0, 0.0, true},
      {"12", false, 12, 12.0, true},
      {"false", false, 0, 0.0, true},
      {Bytes{1}, false, 0, 0.0, false},
      {Date(seconds(5)), false, 0, 0.0, false},
  };
  for (const Case& c : cases) {
    store.set("k", c.stored);
    EXPECT_EQ(store.boolValue("k"), c.asBool);
    EXPECT_EQ(store.integer("k"), c.asInteger);
    EXPECT_DOUBLE_EQ(store.doubleValue("k"), c.asDouble);
    EXPECT_EQ(store.string("k").has_value(), c.isString);
  }
  EXPECT_FALSE(store.boolValue("absent"));
  EXPECT_EQ(store.integer("absent"), 0);
}

TEST_F(DefaultsTest, RemoveAndRemoveByPrefix) {
  Defaults store(file_);
  store.set("notif_last_a", Date(seconds(1)));
  store.set("notif_last_b", Date(seconds(2)));
  store.set("milestone_1", true);
  store.set("routineConfig", Bytes{1});
  store.remove("routineConfig");
  // Removing an absent key is not an error.
  store.remove("never-set");
  store.removeKeysWithPrefix("notif_last_");
  // A new instance has to read the file, so this proves the removals reached the disk and not just
  // the cache of store.
  EXPECT_EQ(Defaults(file_).keys(), std::vector<std::string>{"milestone_1"});
}

TEST_F(DefaultsTest, SurvivesACrashBetweenWriteAndRename) {
  Defaults(file_).set("routineConfig", "old");
  // The child stops after the new content is written but before the rename, as in a crash. Its
  // memory is a copy, so the hook does not affect the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    files::testing::setBeforeRenameHook([](const std::filesystem::path&) { ::_exit(0); });
    Defaults(file_).set("routineConfig", "new");
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 comes from the hook; 1 would mean that set returned without reaching it, and the test
  // would prove nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Defaults store(file_);
  EXPECT_EQ(store.string("routineConfig"), "old");
  // The dead child's lock and any leftover temporary file must not block the next write.
  store.set("routineConfig", "newer");
  EXPECT_EQ(Defaults(file_).string("routineConfig"), "newer");
}

TEST_F(DefaultsTest, WritersInParallelLoseNothing) {
  // Separate instances share only the file, as two processes would.
  auto writer = [this](const std::string& prefix) {
    // Each thread has its own instance and so its own mutex, which leaves the file lock as the
    // only thing between the two writers.
    Defaults store(file_);
    for (int i = 0; i < 40; ++i) store.set(prefix + std::to_string(i), i);
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  Defaults store(file_);
  // 2 writers times 40 distinct keys. A write based on a stale read would drop the other's key and
  // leave fewer than 80.
  EXPECT_EQ(store.keys().size(), 80u);
}

TEST_F(DefaultsTest, SeesChangesMadeElsewhere) {
  Defaults first(file_);
  Defaults second(file_);
  first.set("diagnosticsEnabled", true);
  EXPECT_TRUE(second.boolValue("diagnosticsEnabled"));
  second.set("diagnosticsEnabled", false);
  // first still caches its own true, so it has to notice that second replaced the file.
  EXPECT_FALSE(first.boolValue("diagnosticsEnabled"));
}

TEST_F(DefaultsTest, DamagedFileIsSetAsideNotOverwritten) {
  std::filesystem::create_directories(file_.parent_path());
  std::ofstream(file_) << "{\"routineConfig\": tru";
  Defaults store(file_);
  // Reading a damaged document gives no keys and leaves the file where it is; the set below is
  // what moves it aside.
  EXPECT_TRUE(store.keys().empty());
  store.set("onboardingComplete", true);
  EXPECT_TRUE(Defaults(file_).boolValue("onboardingComplete"));
  std::ifstream aside(file_.string() + ".corrupt");
  std::string text((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"routineConfig\": tru");
}

// A document that exists but cannot be read is never taken for an empty one:
// writing would replace every setting it holds.
TEST_F(DefaultsTest, UnreadableFileIsAnErrorNotAnEmptyDocument) {
  std::filesystem::create_directories(file_);  // a folder where the document belongs
  Defaults store(file_);
  EXPECT_FALSE(store.object("k"));
  // The folder opens for reading but is not a regular file, so the write stops before changing
  // anything.
  EXPECT_THROW(store.set("k", true), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(file_)) << "left in place";
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".corrupt"));
  std::filesystem::remove(file_);

  // Readable again: the values it holds are all still there.
  Defaults(file_).set("kept", std::string("yes"));
  // Root ignores permission bits, so under root the file would still open and the throw could not
  // be expected.
  if (::geteuid() != 0) {
    ::chmod(file_.c_str(), 0);
    Defaults locked(file_);
    EXPECT_THROW(locked.set("other", true), std::system_error);
    ::chmod(file_.c_str(), 0600);
  }
  EXPECT_EQ(Defaults(file_).string("kept"), "yes");

  // Over the size cap: refused, not read into memory and not replaced.
  std::filesystem::resize_file(file_, (16 << 20) + 1);
  EXPECT_THROW(Defaults(file_).set("k", true), std::system_error);
  EXPECT_EQ(std::filesystem::file_size(file_), (16u << 20) + 1);
}

TEST_F(DefaultsTest, FailedWritesChangeNothing) {
  Defaults store(file_);
  store.set("rate", 1.5);
  // NaN is refused by the encoder itself, while the invalid UTF-8 below fails when the JSON is
  // written out; both surface as invalid_argument before the file or the cache is touched.
  EXPECT_THROW(store.set("rate", std::nan("")), std::invalid_argument);
  EXPECT_THROW(store.set("name", std::string("\xff\xfe")), std::invalid_argument);
  EXPECT_DOUBLE_EQ(store.doubleValue("rate"), 1.5);
  EXPECT_FALSE(store.object("name"));

  // A regular file where the folder should be: the store cannot be written.
  std::ofstream(root_ / "blocker") << "x";
  Defaults blocked(root_ / "blocker" / "defaults.json");
  EXPECT_THROW(blocked.set("k", true), std::system_error);
  // Opening a path below a regular file fails with ENOTDIR, which a read logs and answers as
  // nothing stored.
  EXPECT_FALSE(blocked.object("k"));
}

TEST(DefaultsStandardFileTest, LivesInTheConfigFolder) {
  files::testing::ScopedEnv config("XDG_CONFIG_HOME", "/tmp/config-home");
  // Asks standardFile and not standard(), which would keep the path from its first use in the
  // process.
  EXPECT_EQ(Defaults::standardFile(), std::filesystem::path("/tmp/config-home/tolvane/defaults.json"));
}

}  // namespace
}  // namespace tolvane::defaults
