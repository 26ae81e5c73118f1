/*
 * Checks the staging turnstile on one thread: coroutines take a ticket, log that they hold the
 * turn and keep it until their release event is set. start() and settle() poll the io_context
 * until nothing is ready, so the log and outcomes can be checked between steps without sleeping.
 * Tickets count from 0 in each test, since the fixture builds its own turnstile.
 */
#include "app/Runners/mlx_staging_turns.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/exec/cancellation_error.h"
#include "platform/exec/event.h"

namespace tolvane {
namespace mlx_staging_turns_test {

// A stager that takes its turn, notes when it holds it, and keeps it until the
// test releases it (or fails, when asked to).
struct TurnHolder {
  std::string name;
  exec::CancelToken token;
  exec::Event release;
  bool fail = false;
  std::optional<std::string> outcome;
};

asio::awaitable<void> holdTurn(MLXStagingTurns& turns, TurnHolder& holder, std::vector<std::string>& log) {
  try {
    const std::int64_t ticket = co_await turns.begin(holder.token);
    // Ends the ticket when the scope is left, including by the exception below; without it later
    // stagers would wait for good.
    MLXStagingTurn turn(turns, ticket);
    log.push_back(holder.name + " staging");
    co_await holder.release.wait();
    if (holder.fail) throw std::runtime_error("stage failed");
    holder.outcome = "staged";
  } catch (const exec::CancellationError&) {
    holder.outcome = "cancelled";
  } catch (const std::runtime_error&) {
    holder.outcome = "failed";
  }
}

class MLXStagingTurnsTest : public ::testing::Test {
 protected:
  void start(TurnHolder& holder) {
    asio::co_spawn(io_, holdTurn(turns_, holder, log_), asio::detached);
    settle();
  }
  void settle() {
    // poll() can leave the context stopped once it runs out of work, and a stopped context runs
    // nothing until restart().
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  MLXStagingTurns turns_;
  std::vector<std::string> log_;
};

TEST_F(MLXStagingTurnsTest, ThreeStagersTakeTurnsInCallOrderAndAFailingHolderLetsTheNextIn) {
  TurnHolder a, b, c;
  a.name = "a", b.name = "b", c.name = "c";
  a.fail = true;
  start(a);
  start(b);
  start(c);
  EXPECT_EQ(log_, (std::vector<std::string>{"a staging"}));

  a.release.set();
  settle();
  EXPECT_EQ(a.outcome, "failed");
  EXPECT_EQ(log_, (std::vector<std::string>{"a staging", "b staging"}));

  c.release.set();  // c is ready first but still waits for b
  settle();
  EXPECT_EQ(log_.size(), 2u);
  b.release.set();
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a staging", "b staging", "c staging"}));
  EXPECT_EQ(b.outcome, "staged");
  EXPECT_EQ(c.outcome, "staged");
  // Tickets 0, 1 and 2 have all ended, the failed one included.
  EXPECT_EQ(turns_.serving(), 3);
}

TEST_F(MLXStagingTurnsTest, ACancelledWaiterStopsWaitingAndTheTurnPassesOverIt) {
  TurnHolder a, b, c;
  a.name = "a", b.name = "b", c.name = "c";
  start(a);
  start(b);
  start(c);

  // b waits with ticket 1, so ending ticket 0 must step over it to c's ticket 2.
  b.token.cancel();
  settle();
  EXPECT_EQ(b.outcome, "cancelled");  // at once, while a still stages
  EXPECT_EQ(log_, (std::vector<std::string>{"a staging"}));

  a.release.set();
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a staging", "c staging"}));
  c.release.set();
  settle();
  EXPECT_EQ(c.outcome, "staged");

  TurnHolder d;  // a later caller is served at once
  d.name = "d";
  start(d);
  EXPECT_EQ(log_.back(), "d staging");
  d.release.set();
  settle();
}

TEST_F(MLXStagingTurnsTest, AlreadyCancelledCallerTakesNoTicket) {
  TurnHolder a, b;
  a.name = "a", b.name = "b";
  // Cancelled before begin() runs, so no number is used up and b gets ticket 0 at once.
  a.token.cancel();
  start(a);
  EXPECT_EQ(a.outcome, "cancelled");
  start(b);
  EXPECT_EQ(log_, (std::vector<std::string>{"b staging"}));
  b.release.set();
  settle();
}

TEST_F(MLXStagingTurnsTest, EndingATicketThatIsNotServedChangesNothing) {
  TurnHolder a, b;
  a.name = "a", b.name = "b";
  start(a);
  start(b);
  // Ticket 0 is being served: 1 belongs to the waiting b and 7 was never issued, so neither call
  // moves the turn.
  turns_.end(1);
  turns_.end(7);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a staging"}));
  a.release.set();
  settle();
  b.release.set();
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a staging", "b staging"}));
}

}  // namespace mlx_staging_turns_test
}  // namespace tolvane
