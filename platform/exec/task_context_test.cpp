/*
 * Checks that a derived context inherits the clock, bindings and cancellation of its source, while
 * changes to the derived one do not flow back. Bindings are looked up by type, so two small
 * structs serve as keys.
 */
#include "platform/exec/task_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/exec/cancellation_error.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane::exec {
namespace {

using namespace std::chrono_literals;

struct TextSink {
  std::function<void(const std::string&)> emit;
};
struct PhaseSink {
  std::string name;
};

TEST(TaskContextTest, BindingsAreScopedToDerivedContexts) {
  std::vector<std::string> streamed;
  TaskContext root(std::make_shared<VirtualClock>());
  EXPECT_EQ(root.get<TextSink>(), nullptr);

  TaskContext job = root.with(TextSink{[&](const std::string& s) { streamed.push_back(s); }}).with(PhaseSink{"outer"});
  // The lookup order from here is "inner", "outer", then the TextSink; `job` still starts at
  // "outer", as its own list is untouched.
  TaskContext inner = job.child().with(PhaseSink{"inner"});

  ASSERT_NE(inner.get<TextSink>(), nullptr);  // inherited by children
  inner.get<TextSink>()->emit("token");
  EXPECT_EQ(streamed, std::vector<std::string>{"token"});
  EXPECT_EQ(inner.get<PhaseSink>()->name, "inner");  // the inner binding hides the outer
  EXPECT_EQ(job.get<PhaseSink>()->name, "outer");    // and ends with its scope
  EXPECT_EQ(root.get<TextSink>(), nullptr);
  // Compares addresses, since the contexts must share one clock object.
  EXPECT_EQ(&inner.clock(), &root.clock());
}

TEST(TaskContextTest, ChildIsCancelledWithItsParentOnly) {
  TaskContext parent;
  TaskContext child = parent.child();
  child.token().cancel();
  EXPECT_THROW(child.checkCancellation(), CancellationError);
  EXPECT_FALSE(parent.isCancelled());
  // A fresh child is needed, because the first is already cancelled and could not show that the
  // parent's cancellation reaches it.
  TaskContext other = parent.child();
  parent.token().cancel();
  EXPECT_TRUE(other.isCancelled());
}

TEST(TaskContextTest, SleepUsesTheContextsClockAndToken) {
  asio::io_context io;
  auto clock = std::make_shared<VirtualClock>();
  TaskContext context(clock);
  EXPECT_EQ(&context.clock(), clock.get());
  context.token().cancel();
  // The virtual clock is never advanced, so an hour's sleep can return here only through the
  // context's token.
  EXPECT_EQ(runUntilComplete(io, context.sleep(1h)), SleepResult::interrupted);
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

}  // namespace
}  // namespace tolvane::exec
