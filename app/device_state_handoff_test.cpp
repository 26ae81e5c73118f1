/*
 * Drives a DeliveryHandoff alone, with no engine or link around it, through admission, take-over,
 * dispatch, undo and cancel. The fixture keeps the handoff in an optional that stands for the
 * engine's record, and runs the admission coroutine on its own io_context. The claim that begin()
 * or join() returns is what the later calls are checked against, so the tests keep an old claim
 * and a new one side by side. The admission's answer does not move the stage by itself: a test has
 * to pass it to recordAdmission() before a dispatch is possible.
 */
#include "app/device_state_handoff.h"

#include <gtest/gtest.h>

#include "platform/exec/io_test_support.h"
#include "platform/exec/run_until_complete.h"

namespace tolvane {
namespace device_state_handoff_test {

using Stage = DeliveryHandoff::Stage;
using Undo = DeliveryHandoff::Undo;
using exec::testing::drain;

// A delivery's reporter that only remembers being retired.
class Reporter final : public TaskReporter {
 public:
  asio::awaitable<void> started() override { co_return; }
  void progress(RunnerProgress) override {}
  asio::awaitable<void> finished(std::string, json::Json) override { co_return; }
  void retire() override { retired = true; }
  bool retired = false;
};

class DeliveryHandoffTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::optional<DeliveryHandoff> handoff_;
  // Counts runs of the admission work, so a second run caused by a join would show.
  int admissions_ = 0;
  static constexpr std::int64_t kLifecycle = 7;

  // The captures live in the closure, not in the coroutine frame. That holds here because
  // admitAfterRecorded() keeps its own copy of the work until the answer is in.
  DeliveryHandoff::Admission::Work admitting(bool answer) {
    return [this, answer](exec::CancelToken) -> asio::awaitable<bool> {
      ++admissions_;
      co_return answer;
    };
  }
  DeliveryHandoff::Claim begin(std::int64_t generation, bool answer = true,
                               std::shared_ptr<Reporter> reporter = std::make_shared<Reporter>()) {
    auto [handoff, claim] =
        DeliveryHandoff::begin(generation, kLifecycle, std::move(reporter), io_.get_executor(), admitting(answer));
    // Stored before the drain, as the admission runs during it. When begin() returns, the
    // admission has finished but the stage is still admitting.
    handoff_ = std::move(handoff);
    drain(io_);
    return claim;
  }
  // Dereferences the optional, so begin() must have run first.
  std::optional<DeliveryHandoff::Claim> join(std::int64_t generation,
                                             std::shared_ptr<Reporter> reporter = std::make_shared<Reporter>()) {
    return handoff_->join(generation, kLifecycle, std::move(reporter));
  }
  Stage stage() const { return handoff_->stage(); }
};

TEST_F(DeliveryHandoffTest, TakeOverSharesTheAdmission) {
  DeliveryHandoff::Claim first = begin(1);
  auto second = join(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(admissions_, 1);
  EXPECT_TRUE(first.admission == second->admission);
  EXPECT_FALSE(handoff_->owns(first));
  EXPECT_TRUE(handoff_->owns(*second));
  // The join drew a new owner id, so the first claim fails owns() and even an accepted answer
  // leaves the stage alone.
  EXPECT_FALSE(handoff_->recordAdmission(first, true)) << "the older delivery no longer owns the task";
  EXPECT_EQ(stage(), Stage::admitting);
  EXPECT_TRUE(exec::runUntilComplete(io_, second->admission.value()));
}

// Begun from the executor the admission runs on, the admission may run at
// once; it must already find its task's handoff (a refusal it reports right
// away would otherwise be dropped).
TEST_F(DeliveryHandoffTest, AnAdmissionStartedInlineFindsItsSlot) {
  bool slotSeen = false;
  std::optional<DeliveryHandoff::Claim> claim;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto [handoff, first] = DeliveryHandoff::begin(1, kLifecycle, std::make_shared<Reporter>(),
                                                       co_await asio::this_coro::executor,
                                                       [&](exec::CancelToken) -> asio::awaitable<bool> {
                                                         // True because the admission posts itself behind the
                                                         // turn now running, and that turn goes on to store
                                                         // the handoff.
                                                         slotSeen = handoff_.has_value();
                                                         co_return false;
                                                       });
        handoff_ = std::move(handoff);
        claim = std::move(first);
      },
      asio::detached);
  drain(io_);
  ASSERT_TRUE(claim.has_value());
  EXPECT_TRUE(slotSeen);
  EXPECT_FALSE(exec::runUntilComplete(io_, claim->admission.value())) << "the claim carries the real admission";
}

TEST_F(DeliveryHandoffTest, OtherGenerationLifeOrRetiringIsRefused) {
  auto reporter = std::make_shared<Reporter>();
  DeliveryHandoff::Claim claim = begin(1, true, reporter);
  EXPECT_FALSE(join(2));
  // Life 8 against the recorded 7, with the generation matching, so the lifecycle check alone
  // refuses it.
  EXPECT_FALSE(handoff_->join(1, kLifecycle + 1, std::make_shared<Reporter>())) << "another engine life";
  EXPECT_EQ(handoff_->reporter(), reporter) << "a refused delivery takes nothing over";
  EXPECT_TRUE(handoff_->recordAdmission(claim, true));
  EXPECT_EQ(handoff_->undo(claim, true), Undo::retire);
  EXPECT_EQ(stage(), Stage::retiring);
  // Generation and life both match here; the retiring stage is what refuses the join.
  EXPECT_FALSE(join(1));
}

TEST_F(DeliveryHandoffTest, DispatchesOnce) {
  DeliveryHandoff::Claim claim = begin(1);
  // The admission has already answered true inside begin(), but nobody has recorded it yet.
  EXPECT_FALSE(handoff_->dispatchOnce(claim)) << "not admitted yet";
  EXPECT_TRUE(handoff_->recordAdmission(claim, true));
  EXPECT_TRUE(handoff_->dispatchOnce(claim));
  EXPECT_FALSE(handoff_->dispatchOnce(claim));
  EXPECT_EQ(handoff_->undo(claim, true), Undo::none) << "a dispatched job keeps running";
  EXPECT_EQ(stage(), Stage::dispatched);
}

TEST_F(DeliveryHandoffTest, DeclinedAdmissionStaysAdmitting) {
  DeliveryHandoff::Claim claim = begin(1, false);
  EXPECT_FALSE(handoff_->recordAdmission(claim, false));
  EXPECT_EQ(stage(), Stage::admitting);
  // Still admitting and no admission to take back, so the handoff is simply dropped, without a
  // retire.
  EXPECT_EQ(handoff_->undo(claim, false), Undo::forget);
}

TEST_F(DeliveryHandoffTest, AbandonAfterAdmissionRetiresThenFinishes) {
  DeliveryHandoff::Claim claim = begin(3);
  handoff_->recordAdmission(claim, true);
  EXPECT_EQ(handoff_->undo(claim, true), Undo::retire);
  EXPECT_EQ(claim.generation, 3);
  // No join can take the task over while it retires, so the claim still owns it and the handoff
  // may go.
  EXPECT_TRUE(handoff_->finishUndo(claim));
}

// The owner's reporter gets the task's reports; a cancel silences every
// delivery's, the older ones too.
TEST_F(DeliveryHandoffTest, TheLatestDeliveryReportsAndACancelRetiresEveryReporter) {
  auto first = std::make_shared<Reporter>();
  auto second = std::make_shared<Reporter>();
  DeliveryHandoff::Claim older = begin(1, true, first);
  auto newer = join(1, second);
  ASSERT_TRUE(newer);
  EXPECT_EQ(handoff_->reporter(), second);
  EXPECT_EQ(handoff_->undo(older, true), Undo::none) << "the older delivery cannot undo the newer one's task";
  // Refused on ownership before the stage is looked at.
  EXPECT_FALSE(handoff_->dispatchOnce(older));
  EXPECT_TRUE(handoff_->recordAdmission(*newer, true));
  EXPECT_TRUE(handoff_->dispatchOnce(*newer));
  handoff_->cancel();
  EXPECT_TRUE(first->retired);
  EXPECT_TRUE(second->retired);
  EXPECT_FALSE(join(1, std::make_shared<Reporter>())) << "a cancelled task is not joined again";
}

}  // namespace device_state_handoff_test
}  // namespace tolvane
