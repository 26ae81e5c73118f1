/*
 * Drives the registry on a local io_context, running each operation to completion before the next,
 * and counts how often the actions run.
 */
#include "app/Runners/task_cancellation_registry.h"

#include <gtest/gtest.h>

#include "platform/exec/run_until_complete.h"

namespace tolvane {
namespace task_cancellation_registry_test {

class TaskCancellationRegistryTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  // Declared after io_, whose executor it needs at construction, and so destroyed before it.
  TaskCancellationRegistry registry_{io_.get_executor()};

  template <class T>
  T run(asio::awaitable<T> operation) {
    return exec::runUntilComplete(io_, std::move(operation));
  }
  // The action holds a reference, so the counter must outlive any run of it.
  TaskCancellationRegistry::Action counting(int& counter) {
    return [&counter]() -> asio::awaitable<void> {
      ++counter;
      co_return;
    };
  }
};

TEST_F(TaskCancellationRegistryTest, StaleTokenLeavesTheNewerRegistration) {
  int first = 0, second = 0;
  const Uuid oldToken = run(registry_.registerCancel("t", counting(first)));
  const Uuid newToken = run(registry_.registerCancel("t", counting(second)));
  // The old token no longer matches the entry for "t", so the newer action stays and is the one
  // cancel() runs.
  run(registry_.remove("t", oldToken));
  EXPECT_TRUE(run(registry_.contains("t")));
  run(registry_.cancel("t"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(run(registry_.contains("t"))) << "cancel keeps the entry";
  run(registry_.remove("t", newToken));
  EXPECT_FALSE(run(registry_.contains("t")));
}

TEST_F(TaskCancellationRegistryTest, RemoveWithoutTokenAndUnknownCancel) {
  int count = 0;
  run(registry_.registerCancel("t", counting(count)));
  run(registry_.remove("t", std::nullopt));
  EXPECT_FALSE(run(registry_.contains("t")));
  // The entry is already gone, so this takes the same silent path as the unknown ID.
  run(registry_.cancel("t"));
  run(registry_.cancel("unknown"));
  EXPECT_EQ(count, 0);
}

}  // namespace task_cancellation_registry_test
}  // namespace tolvane
