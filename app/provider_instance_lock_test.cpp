/*
 * Checks the lock across two real processes and against a folder that does not exist. The first
 * test forks a child that tries the lock its parent holds and sends the answer back through a
 * pipe.
 */
#include "app/provider_instance_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace provider_instance_lock_test {

TEST(ProviderInstanceLockTest, SecondHolderIsRefusedWithTheFirstOnesProcess) {
  testing::TempDir folder;
  ProviderInstanceLock::Outcome first = ProviderInstanceLock::acquire(folder.path());
  ASSERT_TRUE(first.lock) << first.refusal;
  // Another process stands for the second start.
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  // The child reports through the pipe and leaves with _exit, so it runs no destructor of the
  // inherited first, which would empty the parent's lock file.
  if (child == 0) {
    const ProviderInstanceLock::Outcome second = ProviderInstanceLock::acquire(folder.path());
    const std::string text = second.lock ? "held" : second.refusal;
    [[maybe_unused]] const ssize_t n = ::write(pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string seen;
  char buffer[512];
  // Reads until end of file, which comes once the child has exited, because the parent has already
  // closed its own write end.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(seen, "Tolvane is already running for this user (process " + std::to_string(::getpid()) +
                      "). Quit it first; one computer runs one provider.");
  // Released, the next start takes it.
  first.lock.reset();
  // The child has been waited for, so no inherited descriptor still keeps the lock when first lets
  // go.
  EXPECT_TRUE(ProviderInstanceLock::acquire(folder.path()).lock);
}

TEST(ProviderInstanceLockTest, AFolderThatCannotHoldTheLockRefuses) {
  const ProviderInstanceLock::Outcome outcome = ProviderInstanceLock::acquire("/nonexistent-folder");
  EXPECT_FALSE(outcome.lock);
  // Only the fixed part is compared, as the sentence continues with the exception's own text.
  EXPECT_NE(outcome.refusal.find("cannot make sure it runs only once"), std::string::npos) << outcome.refusal;
}

}  // namespace provider_instance_lock_test
}  // namespace tolvane
