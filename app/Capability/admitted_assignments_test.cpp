/*
 * Exercises the admitted list against a store in memory that can be told to fail its saves. The
 * tests reopen the list from the same store to show what was written, not just what memory holds.
 * They cover replacement and removal by generation, refusal of malformed entries and stored lists,
 * the exact JSON text, and the limits on waiting outcomes.
 */
#include "app/Capability/admitted_assignments.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/strict_json.h"

namespace tolvane {
namespace admitted_assignments_test {

using Bytes = AdmittedAssignments::Bytes;
using Entry = AdmittedAssignments::Entry;

// The callbacks capture this, so a Store has to outlive each list opened on it and must not move
// meanwhile.
struct Store {
  std::optional<Bytes> stored;
  bool failSaves = false;
  AdmittedAssignments::Persistence persistence() {
    return {[this] { return stored; },
            [this](const Bytes& bytes) {
              // Throws before the assignment, so a failed save leaves the earlier bytes in place,
              // as a failed file write is expected to.
              if (failSaves) throw std::runtime_error("disk full");
              stored = bytes;
            },
            [this] { stored.reset(); }};
  }
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(AdmittedAssignmentsTest, EveryChangeIsStoredFirstAndSurvivesAReopen) {
  Store store;
  {
    AdmittedAssignments list(store.persistence());
    list.add({"t-1", 3, 1});
    list.add({"t-2", 0, std::nullopt});
    list.add({"t-1", 4, 1});  // a new generation replaces the old
    store.failSaves = true;
    EXPECT_THROW(list.remove("t-2", std::nullopt), std::runtime_error);
    EXPECT_EQ(list.entries().size(), 2u) << "memory never runs ahead of the file";
    store.failSaves = false;
    list.remove("t-1", 3);  // another generation: kept
  }
  AdmittedAssignments reopened(store.persistence());
  // t-2 comes first because adding t-1 at generation 4 removed its old entry and appended the new
  // one. Removing t-1 at generation 3 matched nothing.
  EXPECT_EQ(reopened.entries(), (std::vector<Entry>{{"t-2", 0, std::nullopt}, {"t-1", 4, 1}}));
  reopened.remove("t-1", std::nullopt);
  reopened.purge();
  EXPECT_FALSE(store.stored);
  EXPECT_TRUE(reopened.entries().empty());
}

TEST(AdmittedAssignmentsTest, BadEntriesAndBadListsAreRefused) {
  Store store;
  AdmittedAssignments list(store.persistence());
  EXPECT_THROW(list.add({"", 1, 1}), TerminalDeliveryOutbox::Failure);
  EXPECT_THROW(list.add({"t", -1, 1}), TerminalDeliveryOutbox::Failure);
  // Fills the list to exactly its limit of 256 entries, so the next new task id is one too many.
  for (std::size_t i = 0; i < AdmittedAssignments::kMaximumEntries; ++i) list.add({"t-" + std::to_string(i), 1, 1});
  EXPECT_THROW(list.add({"one-more", 1, 1}), TerminalDeliveryOutbox::Failure);

  // In turn: an object where an array is expected, an empty id, a negative generation, a
  // fractional generation and text that is not JSON.
  for (const char* stored : {R"({"taskId":"t"})", R"([{"taskId":"","generation":1}])",
                             R"([{"taskId":"t","generation":-2}])", R"([{"taskId":"t","generation":1.5}])", "garbage"}) {
    Store bad;
    bad.stored = text(stored);
    EXPECT_ANY_THROW(AdmittedAssignments(bad.persistence())) << stored;
  }
}

// The stored form stays readable across versions: a file written before is
// read the same, and the same list is written the same.
TEST(AdmittedAssignmentsTest, TheStoredFormIsKeptByteForByte) {
  const std::string stored = R"([{"taskId":"t-1","generation":3,"terminalDeliveryVersion":1},{"taskId":"t-2","generation":0}])";
  const std::vector<Entry> entries{{"t-1", 3, 1}, {"t-2", 0, std::nullopt}};
  EXPECT_EQ(AdmittedAssignments::decode(text(stored)), entries);
  // The comparison is on bytes, so key order and spacing count, as does leaving out the absent
  // version of t-2.
  EXPECT_EQ(AdmittedAssignments::encode(entries), text(stored));
}

// An outcome that waits for room in the outbox joins its task's record: it is
// stored with it, read back the same, and bounded like the outbox.
TEST(AdmittedAssignmentsTest, AWaitingOutcomeTravelsWithItsRecordWithinTheLimits) {
  // One fixed expiry for all outcomes, so that entries built separately compare equal after a
  // reload.
  const exec::WallTime at{std::chrono::seconds(1'767'225'900)};
  const auto outcome = [&](const std::string& id, std::int64_t generation, std::size_t bytes) {
    return TerminalDeliveryOutbox::Entry{id, generation, at, Bytes(bytes, 'x')};
  };
  Store store;
  {
    AdmittedAssignments list(store.persistence());
    list.add({"t-run", 2, 1});
    list.add({"t-done", 3, 1});
    // The second add of t-done brings the outcome and replaces the plain record, which is why two
    // entries are expected below and not three.
    list.add({"t-done", 3, 1, outcome("t-done", 3, 64)});
  }
  AdmittedAssignments reopened(store.persistence());
  EXPECT_EQ(reopened.entries(),
            (std::vector<Entry>{{"t-run", 2, 1}, {"t-done", 3, 1, outcome("t-done", 3, 64)}}));
  reopened.remove("t-done", 3);
  EXPECT_EQ(AdmittedAssignments(store.persistence()).entries().size(), 1u) << "the outcome left with its record";

  struct Case {
    const char* name;
    Entry entry;
    TerminalDeliveryOutbox::Failure::Kind kind;
  };
  const std::size_t frameCap = TerminalDeliveryOutbox::kMaximumFrameBytes;
  // Each case breaks one rule of an otherwise valid entry. The kind is checked as well, because a
  // breach of the total limit would also throw a Failure, but with capacity.
  const Case cases[] = {
      {"another task's outcome", {"t-a", 1, 1, outcome("t-b", 1, 8)}, TerminalDeliveryOutbox::Failure::Kind::invalidFrame},
      {"another generation's outcome", {"t-a", 1, 1, outcome("t-a", 2, 8)}, TerminalDeliveryOutbox::Failure::Kind::invalidFrame},
      {"empty outcome", {"t-a", 1, 1, outcome("t-a", 1, 0)}, TerminalDeliveryOutbox::Failure::Kind::invalidFrame},
      {"outcome over one frame", {"t-a", 1, 1, outcome("t-a", 1, frameCap + 1)}, TerminalDeliveryOutbox::Failure::Kind::invalidFrame},
  };
  for (const Case& c : cases) {
    Store bad;
    AdmittedAssignments list(bad.persistence());
    try {
      list.add(c.entry);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const TerminalDeliveryOutbox::Failure& failure) {
      EXPECT_EQ(failure.kind(), c.kind) << c.name;
    }
    EXPECT_TRUE(list.entries().empty()) << c.name;
  }

  // All waiting outcomes together stay within what a full outbox holds.
  Store full;
  AdmittedAssignments list(full.persistence());
  std::size_t held = 0;
  int i = 0;
  // Adds outcomes of the largest frame size until one more would pass the total. What is left is
  // then smaller than one frame.
  for (; held + frameCap <= AdmittedAssignments::kMaximumOutcomeBytes; ++i, held += frameCap) {
    const std::string id = "t-" + std::to_string(i);
    list.add({id, 1, 1, outcome(id, 1, frameCap)});
  }
  const std::string id = "t-" + std::to_string(i);
  // One byte more than the room left. That size is still within the limit for a single frame, so
  // it is the total that refuses it.
  EXPECT_THROW(list.add({id, 1, 1, outcome(id, 1, AdmittedAssignments::kMaximumOutcomeBytes - held + 1)}),
               TerminalDeliveryOutbox::Failure);
  list.add({id, 1, 1});  // its record without the outcome still fits
  // The loop stored i entries and the plain record makes i + 1. The refused outcome left no trace
  // in the store.
  EXPECT_EQ(AdmittedAssignments(full.persistence()).entries().size(), static_cast<std::size_t>(i + 1));

  // A stored list whose outcome does not belong to its record is refused as a whole.
  Store tampered;
  tampered.stored = text(R"([{"taskId":"t","generation":1,"outcome":{"taskId":"u","deliveryGeneration":1,)"
                         R"("expiresAt":1.0,"frame":"eA=="}}])");
  // Expecting Failure and not just any exception shows that the JSON itself was readable and that
  // the mismatch of t and u caused the refusal.
  EXPECT_THROW(AdmittedAssignments(tampered.persistence()), TerminalDeliveryOutbox::Failure);
}

}  // namespace admitted_assignments_test
}  // namespace tolvane
