/*
 * Checks the log from the caller's side: messages go in through Logger and are read back from the
 * log file and from the process's memory. Tests on the shared fixture start with a fresh temporary
 * file and standard error off. The log configuration is global to the process, so each test that
 * changes it has to leave it without a file in a folder about to vanish. The remaining tests cover
 * the line format and the choice of the default file, the latter by changing environment
 * variables.
 */
#include "platform/log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"
#include "platform/log/log_store.h"

namespace tolvane::log {
namespace {

using namespace std::chrono;

// Points the global log at a file under a temporary folder for one test. TearDown configures again
// without a file before the members are destroyed, so the log has moved off that path by the time
// the folder's owner goes.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override { configure(Options{.file = file_, .toStderr = false}); }
  void TearDown() override { configure(Options{.toStderr = false}); }
  std::string fileText() const {
    // Reads the file while the log is still configured on it, which works only because messages
    // are flushed as they are written.
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Must stay declared before file_, whose initializer uses it; members are initialized in the
  // order of declaration.
  tolvane::testing::TempDir root_;
  const std::filesystem::path file_ = root_ / "logs" / "app.log";
};
class LoggerTest : public LogFixture {};
class RecentEntriesTest : public LogFixture {};

TEST(FormatLineTest, FixedLineGolden) {
  // 1767225600 seconds after the epoch is midnight UTC on 2026-01-01, and the 123 milliseconds
  // give the ".123" in the expected line.
  Entry entry{system_clock::time_point(seconds(1767225600) + milliseconds(123)), 4242, Level::error,
              "ai.tolvane.app", "scratch", "task scratch cleanup failed; scheduling retry"};
  EXPECT_EQ(formatLine(entry),
            "2026-01-01T00:00:00.123Z 4242 error ai.tolvane.app scratch: task scratch cleanup failed; scheduling retry");
  entry.level = Level::notice;
  // A message holding a line break could pass for a second log entry. The expected text has a
  // backslash and a letter in place of each control character, so one entry stays on one line.
  entry.message = "line one\nforged 2026-01-01T00:00:00.000Z 1 fault x y: z\r";
  EXPECT_EQ(formatLine(entry),
            "2026-01-01T00:00:00.123Z 4242 notice ai.tolvane.app scratch: line one\\nforged "
            "2026-01-01T00:00:00.000Z 1 fault x y: z\\r");
}

TEST_F(LoggerTest, WritesTheFixedLineToAPrivateFile) {
  Logger log("ai.tolvane.app", "scratch");
  log.error("reaped {} orphaned task dir(s), {} bytes, {} cleanup failure(s)", 2, 4096, 0);
  // The time at the start of the line differs on each run, so only the part from the process id
  // onwards is compared.
  const std::string expectedTail = std::to_string(::getpid()) +
                                   " error ai.tolvane.app scratch: reaped 2 orphaned task dir(s), 4096 bytes, 0 "
                                   "cleanup failure(s)\n";
  const std::string text = fileText();
  ASSERT_GE(text.size(), expectedTail.size());
  EXPECT_EQ(text.substr(text.size() - expectedTail.size()), expectedTail);
  // In "2026-01-01T" the date takes positions 0 to 9, which puts the T at 10.
  EXPECT_EQ(text.find('T'), 10u);  // ISO date first
  struct stat info{};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // Masking with 0777 drops the file type bits, leaving the permissions: the owner alone may read
  // and write the file, and enter the folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RecentEntriesTest, ThisSubsystemsOldestFirstWithinTheWindow) {
  Logger app("ai.tolvane.app", "feedback");
  Logger provider("ai.tolvane.provider", "Quarantine");
  const auto start = system_clock::now();
  // The two subsystems alternate, so the query has to filter as well as cut. The 700 messages fit
  // in the default memory of 5000, so none is pushed out before it is read.
  for (int i = 0; i < 350; ++i) {
    app.info("message {}", i);
    provider.info("other {}", i);
  }
  // With 350 matches and a limit of 200 the oldest are kept, messages 0 to 199; the last query
  // below has room for 1000 and gets all 350.
  auto entries = recentEntries(start, "ai.tolvane.app", 200);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().message, "message 0");
  EXPECT_EQ(entries.back().message, "message 199");
  EXPECT_EQ(entries.front().category, "feedback");
  EXPECT_EQ(entries.front().pid, ::getpid());
  EXPECT_TRUE(recentEntries(system_clock::now() + hours(1), "ai.tolvane.app", 200).empty());
  EXPECT_EQ(recentEntries(start, "ai.tolvane.provider", 1000).size(), 350u);
}

TEST_F(LoggerTest, MessagesBelowTheMinimumLevelAreDropped) {
  // Replaces the configuration from SetUp, keeping the same file, before the logger is made.
  configure(Options{.file = file_, .toStderr = false, .minimum = Level::notice});
  Logger log("ai.tolvane.app", "power");
  EXPECT_FALSE(log.enabled(Level::info));
  log.info("dropped");
  log.debug("dropped");
  log.notice("kept");
  log.fault("kept too");
  // A default time_point is the clock's epoch, so the window takes in everything in memory. The
  // exact count then needs configure to have dropped what earlier tests in the same process
  // logged.
  auto entries = recentEntries(system_clock::time_point(), "ai.tolvane.app", 10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, Level::notice);
  EXPECT_EQ(entries[1].level, Level::fault);
  EXPECT_EQ(fileText().find("dropped"), std::string::npos);
}

TEST_F(LoggerTest, RedactedValuesNeverReachTheLog) {
  Logger log("ai.tolvane.app", "session");
  const std::string token = "eyJhbGciOiJFUzI1NiJ9.secret-session-token";
  // The file is searched for the value itself, while the entry in memory shows that the
  // placeholder took its place and the other argument was still written.
  log.info("session stored for {} with token {}", "user-1", redacted(token));
  EXPECT_EQ(fileText().find("secret-session-token"), std::string::npos);
  auto entries = recentEntries(system_clock::time_point(), "ai.tolvane.app", 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "session stored for user-1 with token <private>");
}

TEST_F(LoggerTest, LoggersOfOnePairShareAChannelAndNamesAreSingleWords) {
  Logger a("ai.tolvane.app", "xpc authentication");
  Logger b("ai.tolvane.app", "xpc authentication");
  EXPECT_EQ(a.category(), "xpc_authentication");
  // Covers both ways in: braces inside an argument, and braces in text given to write, which does
  // no formatting. Neither may be parsed as a placeholder.
  a.info("{}", "braces {} are kept");
  b.write(Level::error, "raw {} text");
  auto entries = recentEntries(system_clock::time_point(), "ai.tolvane.app", 10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "braces {} are kept");
  EXPECT_EQ(entries[1].message, "raw {} text");
  EXPECT_EQ(entries[1].category, "xpc_authentication");
}

TEST(DefaultLogFileTest, LivesInTheStateFolder) {
  files::testing::ScopedEnv state("XDG_STATE_HOME", "/tmp/state-home");
  EXPECT_EQ(defaultLogFile("app"), std::filesystem::path("/tmp/state-home/tolvane/logs/app.log"));
  files::testing::ScopedEnv noState("XDG_STATE_HOME", std::nullopt);
  files::testing::ScopedEnv noHome("HOME", std::nullopt);
  // Only the file name is compared, so the choice of fallback folder can change without breaking
  // the test.
  EXPECT_EQ(defaultLogFile("app").filename(), "app.log");  // still somewhere to write
}

TEST(LogToDefaultFileTest, AProgramsLogGoesToItsFileOrSaysWhyNot) {
  tolvane::testing::TempDir root;
  {
    // The inner block limits this setting to the first half, so it is gone before the variable is
    // set again below.
    files::testing::ScopedEnv state("XDG_STATE_HOME", root.path().string());
    EXPECT_EQ(logToDefaultFile("probe"), std::nullopt);
    Logger("ai.tolvane.app", "probe").info("written to the file");
    std::ifstream in(root / "tolvane" / "logs" / "probe.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("ai.tolvane.app probe: written to the file"), std::string::npos) << text.str();
  }
  // A state folder that is a file: no log file, and the reason.
  std::ofstream(root / "not-a-folder") << "x";
  files::testing::ScopedEnv state("XDG_STATE_HOME", (root / "not-a-folder").string());
  EXPECT_NE(logToDefaultFile("probe"), std::nullopt);
  Logger("ai.tolvane.app", "probe").info("kept in memory");
  // Entries come oldest first and the limit keeps the oldest, so back() is the newest message only
  // while the window holds at most ten.
  EXPECT_EQ(recentEntries(system_clock::now() - minutes(1), "ai.tolvane.app", 10).back().message, "kept in memory");
  // There is no fixture here to restore the configuration, so the test does it before its
  // temporary folder goes.
  configure(Options{.toStderr = false});
}

}  // namespace
}  // namespace tolvane::log
