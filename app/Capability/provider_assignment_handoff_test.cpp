/*
 * Checks how a handoff tracks one slot per task id from admission through dispatch, abandonment or
 * forgetting. The fixture's begin starts an admission coroutine that counts its runs, then drains
 * the io_context before handing back the claim. The coroutine's answer does not move the slot by
 * itself: a test must pass an answer to recordAdmission before dispatchOnce can succeed. An
 * abandon that returns a cancellation is completed by finishAbandon.
 */
#include "app/Capability/provider_assignment_handoff.h"

#include <gtest/gtest.h>

#include "platform/exec/run_until_complete.h"
#include "platform/exec/io_test_support.h"

namespace tolvane {
namespace provider_assignment_handoff_test {

using Handoff = ProviderAssignmentHandoff<std::string>;
using Stage = Handoff::Stage;
using exec::testing::drain;

class ProviderAssignmentHandoffTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  Handoff handoff_;
  int admissions_ = 0;

  AdmissionTask::Work admitting(bool answer) {
    // The captures live in the closure, not in the coroutine's frame, so the Work object must
    // outlive the running admission.
    return [this, answer](exec::CancelToken) -> asio::awaitable<bool> {
      ++admissions_;
      co_return answer;
    };
  }
  // Only for claims expected to be granted, since value() throws on a refusal; tests of a refusal
  // call the handoff directly.
  Handoff::Claim begin(const std::string& id, std::int64_t generation, std::int64_t connection, bool answer = true) {
    auto claim = handoff_.begin(id, generation, connection, "assignment " + id, io_.get_executor(), admitting(answer));
    drain(io_);
    return claim.value();
  }
  Stage stage(const std::string& id) { return handoff_.slots().at(id).stage; }
};

TEST_F(ProviderAssignmentHandoffTest, TakeOverSharesTheAdmission) {
  Handoff::Claim first = begin("t", 1, 1);
  // Same task and generation from connection 2: the claim moves there and the first one stops
  // being owned, while the admission runs once.
  Handoff::Claim second = begin("t", 1, 2);
  EXPECT_EQ(admissions_, 1);
  EXPECT_TRUE(first.admission == second.admission);
  EXPECT_FALSE(handoff_.owns(first, 1));
  EXPECT_TRUE(handoff_.owns(second, 2));
  EXPECT_FALSE(handoff_.owns(second, 1)) << "another connection";
  EXPECT_TRUE(exec::runUntilComplete(io_, second.admission.value()));
}

// Begun from the executor the admission runs on, the admission may run at
// once; it must already find its task's slot (a refusal it reports right away
// would otherwise be dropped).
TEST_F(ProviderAssignmentHandoffTest, AnAdmissionStartedInlineFindsItsSlot) {
  bool slotSeen = false;
  std::optional<Handoff::Claim> claim;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        claim = handoff_.begin("t", 1, 1, "assignment t", co_await asio::this_coro::executor,
                               [&](exec::CancelToken) -> asio::awaitable<bool> {
                                 slotSeen = handoff_.slots().count("t") == 1;
                                 co_return false;
                               });
      },
      asio::detached);
  drain(io_);
  ASSERT_TRUE(claim.has_value());
  EXPECT_TRUE(slotSeen);
  EXPECT_FALSE(exec::runUntilComplete(io_, claim->admission.value())) << "the claim carries the real admission";
}

TEST_F(ProviderAssignmentHandoffTest, OtherGenerationOrRetiringIsRefused) {
  Handoff::Claim claim = begin("t", 1, 1);
  // Generation 1 still holds the slot, so generation 2 is refused and the stored assignment stays
  // as it was.
  EXPECT_FALSE(handoff_.begin("t", 2, 1, "x", io_.get_executor(), admitting(true)));
  EXPECT_EQ(handoff_.slots().at("t").assignment, "assignment t");
  EXPECT_TRUE(handoff_.recordAdmission(claim, true, 1));
  EXPECT_TRUE(handoff_.abandon(claim, true));
  EXPECT_EQ(stage("t"), Stage::retiring);
  EXPECT_FALSE(handoff_.begin("t", 1, 1, "x", io_.get_executor(), admitting(true)));
}

TEST_F(ProviderAssignmentHandoffTest, DispatchesOnce) {
  Handoff::Claim claim = begin("t", 1, 1);
  EXPECT_FALSE(handoff_.dispatchOnce(claim, 1)) << "not admitted yet";
  EXPECT_TRUE(handoff_.recordAdmission(claim, true, 1));
  EXPECT_TRUE(handoff_.dispatchOnce(claim, 1));
  EXPECT_FALSE(handoff_.dispatchOnce(claim, 1));
  EXPECT_FALSE(handoff_.abandon(claim, true)) << "a dispatched job keeps running";
  EXPECT_EQ(stage("t"), Stage::dispatched);
}

TEST_F(ProviderAssignmentHandoffTest, DeclinedAdmissionStaysAdmitting) {
  Handoff::Claim claim = begin("t", 1, 1, false);
  // A declined admission does not free the slot; the abandon below does, and returns no
  // cancellation.
  EXPECT_FALSE(handoff_.recordAdmission(claim, false, 1));
  EXPECT_EQ(stage("t"), Stage::admitting);
  EXPECT_FALSE(handoff_.abandon(claim, false));
  EXPECT_TRUE(handoff_.slots().empty());
  EXPECT_TRUE(claim.admission.isCancelled());
}

TEST_F(ProviderAssignmentHandoffTest, AbandonAfterAdmissionRetiresThenFinishes) {
  Handoff::Claim claim = begin("t", 3, 1);
  handoff_.recordAdmission(claim, true, 1);
  // The cancellation names the task and its generation; the slot is not gone until finishAbandon.
  auto cancellation = handoff_.abandon(claim, true);
  ASSERT_TRUE(cancellation);
  EXPECT_EQ(*cancellation, (Handoff::Cancellation{"t", 3}));
  handoff_.finishAbandon(claim);
  EXPECT_TRUE(handoff_.slots().empty());
}

TEST_F(ProviderAssignmentHandoffTest, ActiveIdsAndForget) {
  Handoff::Claim a = begin("a", 1, 1);
  Handoff::Claim b = begin("b", 1, 1);
  begin("c", 1, 1);
  Handoff::Claim d = begin("d", 1, 1);
  handoff_.recordAdmission(a, true, 1);
  handoff_.recordAdmission(b, true, 1);
  handoff_.dispatchOnce(b, 1);
  handoff_.recordAdmission(d, true, 1);
  handoff_.abandon(d, true);
  // Only admitted or dispatched tasks count: c is still admitting and d is retiring.
  EXPECT_EQ(handoff_.activeTaskIds(), (std::vector<std::string>{"a", "b"}));
  handoff_.forget("a", 2, true);
  EXPECT_EQ(handoff_.slots().count("a"), 1u) << "another generation";
  // The generation matches, so the slot goes, but the false leaves the admission uncancelled; stop
  // cancels the one of b.
  handoff_.forget("a", 1, false);
  EXPECT_EQ(handoff_.slots().count("a"), 0u);
  EXPECT_FALSE(a.admission.isCancelled());
  handoff_.stop();
  EXPECT_TRUE(handoff_.slots().empty());
  EXPECT_TRUE(b.admission.isCancelled());
}

}  // namespace provider_assignment_handoff_test
}  // namespace tolvane
