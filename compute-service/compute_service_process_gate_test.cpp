/*
 * Tests the gate without real threads or waiting: its strand, timers and blocking steps share one
 * io_context that the test pumps by hand, and a virtual clock moves only when told to. Each driver
 * call drains the context, so the gate has gone as far as it can before the next expectation.
 * Results are read from the recorded exit statuses, the clean-up arguments, the eviction count and
 * the store. Times are gate seconds: creation is at 100 and the start window ends at 112.
 */
#include "compute-service/compute_service_process_gate.h"

#include <gtest/gtest.h>

#include "platform/exec/io_test_support.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace tolvane {
namespace compute_service_process_gate_test {

using Bind = ComputeServiceBatchGate::Bind;

// The store just needs an object to hold; no test looks inside it.
struct Model {};

// A gate on a virtual clock whose timers and blocking steps run when the test
// drains their context, and whose retirement is recorded instead of ending
// the test process. Gate time starts at 100 s. The test speaks to the gate
// through a driver that runs each call on the context until it is done.
class ComputeServiceProcessGateTest : public ::testing::Test {
 protected:
  struct Driver {
    ComputeServiceProcessGateTest& test;

    ComputeServiceProcessGate* operator->() const { return test.gate.get(); }
    void install() {
      test.gate->install();
      // Arms the timer before the test moves the clock.
      test.drainAll();
    }
    std::optional<Claim> claim() { return exec::runUntilComplete(test.io, test.gate->claim()); }
    // A claim that may have to wait; its answer comes as the context runs.
    std::future<std::optional<Claim>> claimLater() {
      // The drain below takes the claim to its sleep, so its wait counts from the current gate
      // time. The future is filled only while the context runs: calling get() on an unfinished
      // claim would block the one thread that could finish it.
      auto answer = asio::co_spawn(test.io, test.gate->claim(), asio::use_future);
      test.drainAll();
      return answer;
    }
    void release(ClaimToken token, bool cleanupSucceeded, bool keepsResidentModel, double idleSeconds) {
      test.gate->release(token, cleanupSucceeded, keepsResidentModel, secondsOf(idleSeconds));
      test.drainAll();
    }
    void memoryPressure() {
      test.gate->memoryPressure();
      test.drainAll();
    }
    Bind bindChatRow(ClaimToken token, const std::string& modelKey, const std::string& group, int maxRows) {
      // Uses the awaitable, because the gate's own blocking bindChatRow would wait for a context
      // that this same thread has to run.
      return exec::runUntilComplete(test.io, test.gate->bindRow(token, modelKey, group, maxRows));
    }
    bool isProvisional(ClaimToken token) { return exec::runUntilComplete(test.io, test.gate->provisional(token)); }
    void refuseProvisional(ClaimToken token) {
      test.gate->refuseProvisional(token);
      test.drainAll();
    }
    void leaveChatRow(ClaimToken token, bool cleanupSucceeded, bool rowFailed, bool keepsResidentModel,
                      double idleSeconds) {
      test.gate->leaveChatRow(token, cleanupSucceeded, rowFailed, keepsResidentModel, secondsOf(idleSeconds));
      test.drainAll();
    }
    template <class Reader>
    auto read(Reader reader) {
      // The snapshot lives until the end of this expression, so a reader must return a value, not
      // a reference into the state.
      return reader(*exec::runUntilComplete(test.io, test.gate->snapshot()));
    }
  };

  // May be called again within a test: the old gate is replaced, while the clock, the store and
  // the recorded results carry over.
  Driver& makeGate(double claimWaitSeconds = 10.0) {
    ProcessGateEnvironment environment;
    environment.timers = xpc::Timers{io.get_executor(), clock};
    environment.workers = io.get_executor();
    // Unlike the system's retire this one returns, so the gate's code after a retirement runs here
    // too.
    environment.retire = [this](int status) {
      std::lock_guard guard(retiredLock);
      retired.push_back(status);
    };
    environment.batchIdleCleanup = [this](bool keepModel) {
      cleanups.push_back(keepModel);
      EXPECT_FALSE(gate->isCurrent()) << "runs off the gate's strand";
      // Mirrors the duty of the clean-up: when the model is not to stay, it must be gone before
      // the gate asks the store whether it holds one.
      if (!keepModel) store.evict();
      return cleanupSucceeds;
    };
    environment.claimWait = secondsOf(claimWaitSeconds);
    // Makes the present moment gate time 100 whatever the clock has reached, so at(112) is 12 s
    // from now for each new gate.
    originAt = clock->monotonicNow() - std::chrono::seconds(100);
    gate = ComputeServiceProcessGate::create(std::move(environment), store);
    drainAll();
    return driver;
  }

  void drainAll() { exec::testing::drain(io); }

  static exec::Duration secondsOf(double seconds) {
    // The cast truncates, so a fraction such as 111.9 may come out a tick low; the tests put exact
    // limits on whole seconds.
    return std::chrono::duration_cast<exec::Duration>(std::chrono::duration<double>(seconds));
  }
  // The clock's time at gate time `when`.
  exec::MonotonicTime at(double when) const { return originAt + secondsOf(when); }
  // Moves gate time to `when` without running the timers that fall due.
  void setClock(double when) { clock->advance(at(when) - clock->monotonicNow()); }
  // Waits (briefly, in real time) until another thread has armed its timer.
  void awaitTimers(std::size_t count) {
    // Gives up after 1000 rounds of at least 1 ms each.
    for (int i = 0; i < 1000 && clock->sleeperCount() < count; ++i) {
      exec::testing::drain(io);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(clock->sleeperCount(), count);
  }
  // Moves gate time to `when` and runs the timers that are due, in order.
  void advanceTo(double when) {
    // Work still queued must arm its timers before the jump, or their delays would count from the
    // new time. Timers run by the second drain see `when` as the present, not the moment they fell
    // due.
    exec::testing::drain(io);
    setClock(when);
    exec::testing::drain(io);
  }

  void keepModel() {
    // The callback counts evictions, which tells a model that was evicted from one that was never
    // kept.
    store.keep(std::make_shared<Model>(), ResidentModelStore::key("mlx_llm", "m", "d"), [this] { ++evictions; });
  }

  std::vector<int> retiredStatuses() {
    std::lock_guard guard(retiredLock);
    return retired;
  }

  // Members are destroyed in reverse order: the gate goes before the store it refers to, and both
  // before the context whose executor it uses.
  asio::io_context io;
  std::shared_ptr<exec::VirtualClock> clock = std::make_shared<exec::VirtualClock>();
  exec::MonotonicTime originAt{};
  std::mutex retiredLock;
  std::vector<int> retired;
  std::vector<bool> cleanups;
  bool cleanupSucceeds = true;
  int evictions = 0;
  ResidentModelStore store;
  std::shared_ptr<ComputeServiceProcessGate> gate;
  Driver driver{*this};
};

TEST_F(ComputeServiceProcessGateTest, StartDeadlineEndsAnIdleProcess) {
  auto& gate = makeGate();
  gate.install();
  advanceTo(111.9);
  EXPECT_TRUE(retiredStatuses().empty());
  // The returned claim is dropped but not released, since only a release event ends it; it is
  // still active at 112.
  EXPECT_TRUE(gate.claim()) << "inside the start window";
  advanceTo(112.0);
  EXPECT_TRUE(retiredStatuses().empty()) << "a claim is active";
  EXPECT_FALSE(gate.claim()) << "refused at once after the deadline, without waiting 10 s";
}

TEST_F(ComputeServiceProcessGateTest, IdleAtTheDeadlineRetiresWithStatusZero) {
  makeGate().install();
  advanceTo(112.0);
  EXPECT_EQ(retiredStatuses(), std::vector<int>{0});
}

TEST_F(ComputeServiceProcessGateTest, AWaitingClaimGetsThroughWhenTheFirstIsReleased) {
  auto& gate = makeGate();
  // Not bound to a chat batch, so it is exclusive and the next claim has to wait.
  auto first = gate.claim();
  ASSERT_TRUE(first);
  auto waiter = gate.claimLater();
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "waits";
  // Still at 100, inside the start window, so a release without a model leaves the process running
  // and the waiter gets an exclusive claim.
  gate.release(first->token, true, false, 0);
  auto second = waiter.get();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->provisional);
  EXPECT_TRUE(retiredStatuses().empty());
}

TEST_F(ComputeServiceProcessGateTest, AWaiterIsRefusedWhenTheFirstClaimRetiresTheProcess) {
  auto& gate = makeGate();
  auto first = gate.claim();
  auto waiter = gate.claimLater();
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  setClock(113.0);  // the release falls after the start window
  // No deadline was installed: the release itself finds the window over and, with no model to
  // keep, retires the process.
  gate.release(first->token, true, false, 0);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(retiredStatuses(), std::vector<int>{0});
}

TEST_F(ComputeServiceProcessGateTest, AWaiterGivesUpAfterTheWait) {
  auto& gate = makeGate(3.0);
  ASSERT_TRUE(gate.claim());
  auto waiter = gate.claimLater();
  awaitTimers(1);  // the waiter's
  advanceTo(102.9);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "gave up early";
  // The wait began at 100, so at 103.0 exactly nothing remains, which already counts as over.
  advanceTo(103.0);
  EXPECT_FALSE(waiter.get());
}

TEST_F(ComputeServiceProcessGateTest, ResidencyEndsAtTheIdleCheckAndEvicts) {
  auto& gate = makeGate();
  auto first = gate.claim();
  keepModel();
  gate.release(first->token, true, true, 30.0);  // resident until 130
  advanceTo(125.0);
  // The window closed at 112; what admits this claim is the residency that runs until 130.
  auto second = gate.claim();
  ASSERT_TRUE(second) << "resident after the start window";
  gate.release(second->token, true, true, 30.0);  // a newer residency, until 155
  // The check armed by the first release fires now, but its generation is older than that of the
  // residency begun at 125.
  advanceTo(131.0);
  EXPECT_TRUE(retiredStatuses().empty()) << "the first idle check is outdated";
  EXPECT_EQ(evictions, 0);
  // Past 155 and the slack, so the second check finds its own residency expired; it evicts first
  // and then retires.
  advanceTo(156.0);
  EXPECT_EQ(retiredStatuses(), std::vector<int>{0});
  EXPECT_EQ(evictions, 1);
  EXPECT_FALSE(store.holdsModel());
}

TEST_F(ComputeServiceProcessGateTest, MemoryPressureDuringAClaimEvictsAndForbidsKeeping) {
  auto& gate = makeGate();
  auto first = gate.claim();
  keepModel();
  gate.memoryPressure();
  EXPECT_EQ(evictions, 1) << "evicted at once";
  EXPECT_TRUE(retiredStatuses().empty()) << "a claim is active";
  // The store itself still accepts a model after memory pressure, so the release has to evict this
  // one although it asks to keep it.
  keepModel();
  setClock(113.0);
  gate.release(first->token, true, true, 60.0);
  EXPECT_EQ(evictions, 2) << "the release cannot keep the model";
  EXPECT_EQ(retiredStatuses(), std::vector<int>{0});
}

TEST_F(ComputeServiceProcessGateTest, BatchRowsShareTheProcessAndTheLastOneOutKeepsTheModel) {
  auto& gate = makeGate();
  // The same parts as in keepModel, so the batch and the resident model carry one key.
  const std::string key = *ResidentModelStore::key("mlx_llm", "m", "d");
  auto first = gate.claim();
  ASSERT_EQ(gate.bindChatRow(first->token, key, "public", 4), Bind::created);
  // Does not wait although the first claim is active: an open batch admits it provisionally until
  // it binds.
  auto second = gate.claim();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->provisional);
  ASSERT_EQ(gate.bindChatRow(second->token, key, "public", 4), Bind::joined);
  keepModel();
  gate.leaveChatRow(first->token, true, false, true, 60.0);
  EXPECT_TRUE(cleanups.empty()) << "a row still runs";
  // Far beyond the start window, so after the last row just the residency keeps the process alive.
  setClock(150.0);
  gate.leaveChatRow(second->token, true, false, true, 60.0);
  EXPECT_EQ(cleanups, std::vector<bool>{true});
  EXPECT_TRUE(retiredStatuses().empty());
  EXPECT_TRUE(store.holdsModel());
  // Residency counts from the last row's leaving: 150 + 60 = 210.
  EXPECT_EQ(gate.read([](const ProcessGateState& state) { return state.residentUntil(); }), at(210.0));
  advanceTo(211.0);
  EXPECT_EQ(retiredStatuses(), std::vector<int>{0});
  EXPECT_EQ(evictions, 1);
}

TEST_F(ComputeServiceProcessGateTest, AFailedRowEndsTheBatchWithoutItsModel) {
  auto& gate = makeGate();
  auto first = gate.claim();
  ASSERT_EQ(gate.bindChatRow(first->token, "mlx_llm|m|d", "public", 2), Bind::created);
  keepModel();
  setClock(120.0);
  // The row asks to keep the model, but its failure overrides that. With no residency at 120 the
  // process retires, with status 0 because the clean-up itself succeeded.
  gate.leaveChatRow(first->token, true, true, true, 60.0);
  EXPECT_EQ(cleanups, std::vector<bool>{false});
  EXPECT_FALSE(store.holdsModel());
  EXPECT_EQ(retiredStatuses(), std::vector<int>{0});
}

TEST_F(ComputeServiceProcessGateTest, RefusingTheLastProvisionalClaimEndsAnEmptyBatch) {
  auto& gate = makeGate();
  auto first = gate.claim();
  ASSERT_EQ(gate.bindChatRow(first->token, "mlx_llm|m|d", "public", 2), Bind::created);
  auto second = gate.claim();
  ASSERT_TRUE(second && second->provisional);
  EXPECT_TRUE(gate.isProvisional(second->token));
  keepModel();
  gate.leaveChatRow(first->token, true, false, true, 60.0);
  EXPECT_TRUE(cleanups.empty()) << "the provisional claim holds the batch open";
  // The last holder of the batch goes without having run a row, and the model of the earlier row
  // is still kept.
  gate.refuseProvisional(second->token);
  EXPECT_EQ(cleanups, std::vector<bool>{true});
  EXPECT_TRUE(retiredStatuses().empty());
  // Checks that an end of residency is set, not when it falls.
  EXPECT_TRUE(gate.read([](const ProcessGateState& state) { return state.residentUntil(); }));
}

TEST_F(ComputeServiceProcessGateTest, InconsistenciesRetireWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void(Driver&, ClaimToken)> act;
  };
  const Case cases[] = {
      {"refusing an exclusive claim", [](auto& gate, ClaimToken token) { gate.refuseProvisional(token); }},
      {"a non-row leaving", [](auto& gate, ClaimToken token) { gate.leaveChatRow(token, true, false, false, 0); }},
      {"releasing an unknown token",
       [](auto& gate, ClaimToken token) { gate.release(ClaimToken{token.value + 1}, true, false, 0); }},
      {"failed cleanup", [](auto& gate, ClaimToken token) { gate.release(token, false, false, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so the status of the previous one must go.
    retired.clear();
    auto& gate = makeGate();
    auto claim = gate.claim();
    c.act(gate, claim->token);
    // At 100 a regular release would leave the process running, so the status comes from the
    // inconsistency alone; the single entry also shows that retirement happened once.
    EXPECT_EQ(retiredStatuses(), std::vector<int>{1});
  }
}

TEST_F(ComputeServiceProcessGateTest, BatchCleanupFailureRetiresWithStatusOne) {
  auto& gate = makeGate();
  // Takes effect although the gate exists already, because the clean-up reads the field when it
  // runs.
  cleanupSucceeds = false;
  auto first = gate.claim();
  ASSERT_EQ(gate.bindChatRow(first->token, "mlx_llm|m|d", "public", 2), Bind::created);
  gate.leaveChatRow(first->token, true, false, true, 60.0);
  // The failure outweighs both the open start window and the row's wish to keep the model.
  EXPECT_EQ(retiredStatuses(), std::vector<int>{1});
}

}  // namespace compute_service_process_gate_test
}  // namespace tolvane
