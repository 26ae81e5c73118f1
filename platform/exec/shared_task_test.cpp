/*
 * Checks that a SharedTask runs its work once although its value is awaited twice.
 */
#include "platform/exec/shared_task.h"

#include <gtest/gtest.h>

#include "platform/exec/run_until_complete.h"

namespace tolvane::exec {
namespace {

TEST(SharedTaskTest, SeveralWaitersSeeOneDecision) {
  asio::io_context io;
  int runs = 0;
  SharedTask<bool> task = SharedTask<bool>::spawn(io.get_executor(), [&](CancelToken) -> asio::awaitable<bool> {
    ++runs;
    co_return true;
  });
  EXPECT_TRUE(runUntilComplete(io, task.value()));
  // The work has finished by now, so this call reads the stored result without waiting.
  EXPECT_TRUE(runUntilComplete(io, task.value()));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tolvane::exec
