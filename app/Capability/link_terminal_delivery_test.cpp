/*
 * Exercises the link's stored outcomes through real files under a temporary directory, with time
 * passed in by hand. A process restart is played by letting one LinkTerminalDelivery go out of
 * scope and opening another on the same directory and keychain, so whatever the second one reports
 * must have come from disk. Several tests first fill the outbox to its maximum, which forces
 * outcomes into the waiting path, and then acknowledge one entry to make room. The sign-in rules
 * at the end need no storage and are checked on the static function alone.
 */
#include "app/Capability/link_terminal_delivery.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/keychain_store.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/scoped_env.h"
#include "platform/keychain/file_keychain.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace link_terminal_delivery_test {

// Base instant for the tests. Nearly all times are offsets from it, so expiry depends on the
// arithmetic here and not on how long a test runs.
const exec::WallTime kT{std::chrono::seconds(1'767'225'600)};

// An assignment on terminal delivery version 1, the only kind whose outcomes are stored. Task id
// and generation together identify its entry, so acknowledge() and contains() must be given the
// same pair.
TaskAssignment versioned(const std::string& id, std::int64_t generation) {
  TaskAssignment a;
  a.id = id;
  a.attempt = 1;
  a.deliveryGeneration = generation;
  a.terminalDeliveryVersion = 1;
  return a;
}

// The member order matters: dir_ is built first because the data home and the keychain both take
// their paths from it. Both outlive each link a test opens, which is what lets a second open()
// read what the first one sealed.
class LinkTerminalDeliveryTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"link-delivery"};
  files::testing::ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};
  KeychainStore keychain_{std::make_shared<keychain::FileKeychain>(dir_ / "keychain")};
  // No root directory is given, so the location follows from XDG_DATA_HOME, which points into
  // dir_. Each call gets its own clock standing at `now`; pass a later time to play a later start.
  LinkTerminalDelivery open(exec::WallTime now = kT) {
    return LinkTerminalDelivery("acct", "dev", std::nullopt, "io.tolvane.provider", keychain_,
                                std::make_shared<exec::VirtualClock>(now));
  }
};

TEST_F(LinkTerminalDeliveryTest, StoredOutcomeSurvivesRestartUntilCommitted) {
  {
    auto link = open();
    EXPECT_FALSE(link.problem());
    auto sent = link.persist("complete", json::Json{{"task_id", "t-1"}}, versioned("t-1", 3), kT);
    ASSERT_TRUE(sent.text);
    EXPECT_EQ(*sent.text, R"({"payload":{"delivery_generation":3,"task_id":"t-1"},"type":"complete"})");
  }  // the app dies before the acknowledgement
  auto link = open(kT + std::chrono::seconds(10));
  EXPECT_EQ(link.framesToResend(kT + std::chrono::seconds(10)).size(), 1u);
  EXPECT_TRUE(link.acknowledge({"t-1", 3, "committed"}));
  EXPECT_TRUE(link.framesToResend(kT + std::chrono::seconds(11)).empty());
  // A third instance proves that the acknowledgement removed the entry on disk too, not just in
  // the memory of `link`.
  EXPECT_TRUE(open(kT + std::chrono::seconds(12)).framesToResend(kT + std::chrono::seconds(12)).empty());
}

TEST_F(LinkTerminalDeliveryTest, OtherOutcomesAndUnversionedFramesAreNotStored) {
  auto link = open();
  // The delivery version keeps its default, so persist() still returns a text to send but leaves
  // nothing behind to re-send.
  TaskAssignment plain;
  plain.id = "p";
  auto sent = link.persist("failed", json::Json{{"task_id", "p"}, {"reason", "x"}, {"failure_code", "runner_error"}},
                           plain, kT);
  ASSERT_TRUE(sent.text);
  EXPECT_TRUE(link.framesToResend(kT).empty());
  link.persist("complete", json::Json{{"task_id", "t"}}, versioned("t", 1), kT);
  EXPECT_TRUE(link.acknowledge({"t", 1, "pending"}));
  EXPECT_EQ(link.framesToResend(kT).size(), 1u) << "only committed or rejected clear a stored outcome";
}

// The lifetime counts from the time given to persist() and its end is exclusive: stored at kT, the
// frame is still offered at 299 seconds and gone at exactly 300.
TEST_F(LinkTerminalDeliveryTest, DroppedAfterExpiry) {
  auto link = open();
  link.persist("complete", json::Json{{"task_id", "t"}}, versioned("t", 1), kT);
  EXPECT_EQ(link.framesToResend(kT + std::chrono::seconds(299)).size(), 1u);
  EXPECT_TRUE(link.framesToResend(kT + std::chrono::seconds(300)).empty());
}

TEST_F(LinkTerminalDeliveryTest, OversizeOutcomeIsStoredAsRejectedFailure) {
  auto link = open();
  // A payload of 1,100,000 characters is over the size limit. The failure that replaces it is
  // stored under the same task and generation, so the router still gets an answer for the
  // assignment; replacement does not count as a failed store.
  auto sent = link.persist("complete", json::Json{{"blob", std::string(1'100'000, 'a')}}, versioned("big", 2), kT);
  EXPECT_TRUE(sent.replaced);
  EXPECT_FALSE(sent.storeFailed);
  ASSERT_TRUE(sent.text);
  auto frame = json::parse(*sent.text);
  EXPECT_EQ(frame["type"], "failed");
  EXPECT_EQ(frame["payload"]["delivery_generation"], 2);
  EXPECT_TRUE(link.contains("big", 2));
}

TEST_F(LinkTerminalDeliveryTest, TokenRefusalKeepsOutcomesSignOutPurges) {
  struct Row {
    LinkTerminalDelivery::StopReason reason;
    bool kept;
  } rows[] = {{LinkTerminalDelivery::StopReason::tokenRefused, true},
              {LinkTerminalDelivery::StopReason::replaced, true},
              {LinkTerminalDelivery::StopReason::deviceRemoved, false},
              {LinkTerminalDelivery::StopReason::signedOut, false}};
  for (const auto& row : rows) {
    {
      auto link = open();
      link.persist("complete", json::Json{{"task_id", "t"}}, versioned("t", 1), kT);
      EXPECT_TRUE(link.stop(row.reason));
    }
    EXPECT_EQ(open().framesToResend(kT + std::chrono::seconds(1)).size(), row.kept ? 1u : 0u) << static_cast<int>(row.reason);
    // The rows share one directory. Without this purge the outcome kept by the first row would
    // still be there for the second, which could then pass without having stored anything.
    open().stop(LinkTerminalDelivery::StopReason::signedOut);
  }
}

// The outcome of a task that finished while the outbox was full waits on disk
// with its task's record: a restart finds it waiting, neither lost nor
// reported as interrupted, and the outbox takes it once there is room.
TEST_F(LinkTerminalDeliveryTest, AnOutcomeWaitingForRoomSurvivesARestartAndIsStoredOnceThereIsRoom) {
  // Distinct ids make each outcome take its own slot. The assertion inside returns from the lambda
  // only, not from the test.
  const auto fill = [](LinkTerminalDelivery& link, exec::WallTime at) {
    for (std::size_t i = 0; i < TerminalDeliveryOutbox::kMaximumEntries; ++i) {
      const std::string id = "full-" + std::to_string(i);
      ASSERT_FALSE(link.persist("complete", json::Json{{"task_id", id}}, versioned(id, 1), at).storeFailed);
    }
  };
  // hold() takes the sorted-key form that the outbox stores, so `bytes` is used here and not
  // `text`.
  const std::string bytes = LinkTerminalDelivery::prepare("complete", json::Json{{"task_id", "t-wait"}},
                                                           versioned("t-wait", 4)).bytes;
  {
    auto link = open();
    fill(link, kT);
    // Admission comes first because a waiting outcome is saved as part of its task's admitted
    // record.
    ASSERT_TRUE(link.admit(versioned("t-wait", 4)));
    link.hold("t-wait", 4, bytes, kT + TerminalDeliveryOutbox::kLifetime);
    link.hold("t-wait", 4, "{\"type\":\"failed\"}", kT + TerminalDeliveryOutbox::kLifetime);  // the first one stays
    // Besides offering the outcome to the outbox, this call writes it to disk; the restart below
    // depends on that. A full outbox is not a failure, so neither flag is set and nothing is
    // settled.
    const auto moved = link.storeWaiting(kT, false);
    EXPECT_FALSE(moved.stored);
    EXPECT_FALSE(moved.failed);
    EXPECT_TRUE(moved.settled.empty());
    EXPECT_EQ(link.waitingCount(), 1u);
  }  // killed while it waits: nothing more is written

  // Twenty seconds is well inside the 300-second lifetime, so the outbox is still full and only
  // the acknowledgement below can make room.
  const exec::WallTime later = kT + std::chrono::seconds(20);
  auto link = open(later);
  EXPECT_TRUE(link.interrupted().empty()) << "a finished task is not reported as interrupted";
  EXPECT_EQ(link.waitingCount(), 1u);
  EXPECT_FALSE(link.contains("t-wait", 4));
  EXPECT_TRUE(link.storeWaiting(later, false).settled.empty()) << "still no room";

  ASSERT_TRUE(link.acknowledge({"full-0", 1, "committed"}));
  const auto moved = link.storeWaiting(later, false);
  EXPECT_TRUE(moved.stored);
  EXPECT_EQ(moved.settled, (std::vector<std::pair<std::string, std::int64_t>>{{"t-wait", 4}}));
  EXPECT_EQ(link.waitingCount(), 0u);
  EXPECT_EQ(link.admittedCount(), 0u);
  ASSERT_TRUE(link.contains("t-wait", 4));
  std::string sent;
  for (const auto& resend : link.framesToResend(later))
    if (resend.taskId == "t-wait") sent = resend.text;
  // The "complete" frame comes out, which shows that the second hold() did not overwrite the
  // first.
  EXPECT_EQ(sent, R"({"payload":{"delivery_generation":4,"task_id":"t-wait"},"type":"complete"})");

  auto reopened = open(later + std::chrono::seconds(1));
  EXPECT_EQ(reopened.waitingCount(), 0u);
  EXPECT_TRUE(reopened.contains("t-wait", 4));
  EXPECT_TRUE(reopened.interrupted().empty());
}

TEST_F(LinkTerminalDeliveryTest, AWaitingOutcomeOutlivedByItsLifetimeIsDroppedUnlessTheClockIsDoubted) {
  for (const bool doubted : {false, true}) {
    auto link = open();
    for (std::size_t i = 0; i < TerminalDeliveryOutbox::kMaximumEntries; ++i) {
      const std::string id = "full-" + std::to_string(i);
      // Stored at kT + 100 s, these entries last until kT + 400 s, so the outbox stays full
      // throughout the test.
      link.persist("complete", json::Json{{"task_id", id}}, versioned(id, 1), kT + std::chrono::seconds(100));
    }
    ASSERT_TRUE(link.admit(versioned("t-old", 1)));
    // The expiry is the caller's, here kT + 50 s: still ahead at the first storeWaiting() at kT,
    // ten seconds past at the second at kT + 60 s.
    link.hold("t-old", 1,
              LinkTerminalDelivery::prepare("complete", json::Json{{"task_id", "t-old"}}, versioned("t-old", 1)).bytes,
              kT + std::chrono::seconds(50));
    link.storeWaiting(kT, false);
    ASSERT_EQ(link.waitingCount(), 1u);
    const auto moved = link.storeWaiting(kT + std::chrono::seconds(60), doubted);
    if (doubted) {
      EXPECT_TRUE(moved.settled.empty()) << "a doubted clock expires nothing";
      EXPECT_EQ(link.waitingCount(), 1u);
    } else {
      EXPECT_EQ(moved.settled.size(), 1u);
      EXPECT_EQ(link.waitingCount(), 0u);
      EXPECT_EQ(link.admittedCount(), 0u) << "nothing is owed for it any more";
      EXPECT_FALSE(link.contains("t-old", 1));
    }
    // Clears the stored entries so that the second pass starts with an empty outbox.
    link.stop(LinkTerminalDelivery::StopReason::signedOut);
  }
}

// The heartbeat's list of tasks in flight is the admitted records: each
// acknowledged task until its outcome is stored (a finished one waiting for
// room included, across a restart too); never one an earlier process left
// running, which is owed as a failure instead.
TEST_F(LinkTerminalDeliveryTest, TheTasksInFlightAreTheAdmittedRecordsNotTheOwedOnes) {
  // Has an attempt but no delivery version, so its outcome is never stored; after a restart its
  // failure can travel only through interrupted().
  TaskAssignment direct;
  direct.id = "t-direct";
  direct.attempt = 2;
  {
    auto link = open();
    for (std::size_t i = 0; i < TerminalDeliveryOutbox::kMaximumEntries; ++i) {
      const std::string id = "full-" + std::to_string(i);
      ASSERT_FALSE(link.persist("complete", json::Json{{"task_id", id}}, versioned(id, 1), kT).storeFailed);
    }
    EXPECT_TRUE(link.activeTaskIds().empty()) << "stored outcomes are not in flight";
    ASSERT_TRUE(link.admit(versioned("t-wait", 4)));
    ASSERT_TRUE(link.admit(versioned("t-run", 2)));
    ASSERT_TRUE(link.admit(direct));
    ASSERT_TRUE(link.admit(versioned("t-done", 1)));
    // Settling ends the admission even though no outcome was stored, so t-done is missing from the
    // list below. The other three were admitted in a different order and come back sorted.
    link.settle("t-done", 1);
    EXPECT_EQ(link.activeTaskIds(), (std::vector<std::string>{"t-direct", "t-run", "t-wait"}));
    const std::string bytes = LinkTerminalDelivery::prepare("complete", json::Json{{"task_id", "t-wait"}},
                                                             versioned("t-wait", 4)).bytes;
    link.hold("t-wait", 4, bytes, kT + TerminalDeliveryOutbox::kLifetime);
    EXPECT_TRUE(link.storeWaiting(kT, false).settled.empty()) << "no room";
    EXPECT_EQ(link.activeTaskIds(), (std::vector<std::string>{"t-direct", "t-run", "t-wait"}));
  }  // the process ends while t-run and t-direct run and t-wait waits

  // The records are told apart by whether they hold an outcome: t-wait has one and goes on
  // waiting, while t-run and t-direct have none and are owed as failures. With room in the outbox,
  // t-run's failure would have been stored on opening.
  auto link = open(kT + std::chrono::seconds(5));
  ASSERT_EQ(link.interrupted().size(), 2u) << "both owed once: the full outbox has no room for the failures";
  EXPECT_EQ(link.activeTaskIds(), std::vector<std::string>{"t-wait"}) << "only the outcome still waiting";
  link.interruptedSent("t-direct", 2);
  link.interruptedSent("t-run", 2);
  EXPECT_EQ(link.activeTaskIds(), std::vector<std::string>{"t-wait"});
  ASSERT_TRUE(link.acknowledge({"full-0", 1, "committed"}));
  EXPECT_EQ(link.storeWaiting(kT + std::chrono::seconds(5), false).settled.size(), 1u);
  EXPECT_TRUE(link.activeTaskIds().empty());
}

TEST(LinkTerminalDeliverySignInLossTest, CloseAndStatusDecideMessageAndPurge) {
  using R = LinkTerminalDelivery::StopReason;
  auto bytes = [](std::string s) { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(s.begin(), s.end())); };
  // The close code alone does not decide: 1008 with this reason means removal, while 1008 with
  // "policy" below is an ordinary disconnect. Likewise 1006 ends the session only with status 401
  // or 403, not 500.
  auto removed = LinkTerminalDelivery::signInLoss(1008, bytes("device removed from account"), std::nullopt);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->message, "This computer was removed from your account. Sign in again to reconnect it.");
  EXPECT_EQ(removed->reason, R::deviceRemoved);
  auto refused = LinkTerminalDelivery::signInLoss(1006, std::nullopt, 403);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "Sign in again to reconnect this computer.");
  EXPECT_EQ(refused->reason, R::tokenRefused) << "an expired token must not cost finished results";
  EXPECT_EQ(LinkTerminalDelivery::signInLoss(1006, std::nullopt, 401)->reason, R::tokenRefused);
  EXPECT_FALSE(LinkTerminalDelivery::signInLoss(1008, bytes("policy"), std::nullopt)) << "ordinary disconnect";
  EXPECT_FALSE(LinkTerminalDelivery::signInLoss(1006, std::nullopt, 500));
}

TEST_F(LinkTerminalDeliveryTest, CorruptFileIsSetAsideAndReported) {
  { open().persist("complete", json::Json{{"task_id", "t"}}, versioned("t", 1), kT); }
  auto file = TerminalOutboxStorage::accountRoot("acct");
  bool corrupted = false;
  // The state file lies somewhere below the account's root, so the search is recursive. The flag
  // makes the test stop here if no file was found, instead of failing later for an unclear reason.
  for (auto& entry : std::filesystem::recursive_directory_iterator(file))
    if (entry.path().filename() == TerminalOutboxStorage::kStateFileName) {
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "garbage";
      corrupted = true;
    }
  ASSERT_TRUE(corrupted);
  auto link = open(kT + std::chrono::seconds(1));
  ASSERT_TRUE(link.problem());
  EXPECT_TRUE(link.framesToResend(kT + std::chrono::seconds(1)).empty());
  // Uses the same instance that reported the problem: losing the old list must not stop new
  // outcomes from being stored.
  auto sent = link.persist("complete", json::Json{{"task_id", "u"}}, versioned("u", 1), kT + std::chrono::seconds(1));
  EXPECT_FALSE(sent.storeFailed) << "the link keeps delivering after the bad file was moved aside";
}

}  // namespace link_terminal_delivery_test
}  // namespace tolvane
