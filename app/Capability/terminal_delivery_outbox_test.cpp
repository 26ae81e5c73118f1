/*
 * Exercises the outbox against an in-memory store, with fixed times passed in instead of a real
 * clock. Most cases enqueue at a chosen time and then check which entries are held, which failure
 * kind came back and how many saves were made. The save count matters because an unchanged list
 * must not be rewritten. The load tests plant stored bytes first, either encoded from entries or
 * written as JSON text, and then construct an outbox on them to see whether it accepts, clamps,
 * drops or refuses them.
 */
#include "app/Capability/terminal_delivery_outbox.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/strict_json.h"

namespace tolvane {
namespace terminal_delivery_outbox_test {

using namespace std::chrono_literals;
using Bytes = TerminalDeliveryOutbox::Bytes;
using Kind = TerminalDeliveryOutbox::Failure::Kind;

// Stands in for the sealed file. The callbacks capture `this`, so the store must outlive each
// outbox built on it and stay at its address; several outboxes on one store share the same bytes,
// which the reload tests rely on.
struct MemoryStore {
  std::optional<Bytes> stored;
  int saves = 0;
  bool failSaves = false;

  TerminalDeliveryOutbox::Persistence persistence() {
    return {[this] { return stored; },
            [this](const Bytes& bytes) {
              // Throws before the counter and the bytes change, as a save that wrote nothing.
              if (failSaves) throw std::runtime_error("disk full");
              ++saves;
              stored = bytes;
            },
            [this] { stored.reset(); }};
  }
};

Bytes frame(std::size_t size, std::uint8_t fill = 'x') { return Bytes(size, fill); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Gives the kind of an outbox failure, or nothing when the action succeeds. Other exceptions, such
// as JsonError, pass through and fail the test.
std::optional<Kind> failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const TerminalDeliveryOutbox::Failure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

// A whole number of seconds, which the stored double holds exactly, so expiries compare equal
// after a reload.
constexpr exec::WallTime kNow{1'800'000'000s};

TEST(TerminalDeliveryOutboxTest, FrameBounds) {
  MemoryStore store;
  TerminalDeliveryOutbox outbox(store.persistence(), kNow);
  EXPECT_EQ(failureOf([&] { outbox.enqueue("t", 1, frame(1'048'576), kNow); }), std::nullopt);
  struct Row {
    std::string task;
    std::int64_t generation;
    std::size_t size;
    exec::WallTime now;
  };
  // Each row breaks one rule: a frame one byte too long, an empty frame, an empty task id, a
  // negative generation. These are refused before the outbox looks at its room, so the 1 MiB
  // already held plays no part.
  for (const Row& row : {Row{"t", 2, 1'048'577, kNow}, Row{"t", 2, 0, kNow}, Row{"", 2, 10, kNow},
                         Row{"t", -1, 10, kNow}}) {
    EXPECT_EQ(failureOf([&] { outbox.enqueue(row.task, row.generation, frame(row.size), row.now); }),
              Kind::invalidFrame);
  }
}

TEST(TerminalDeliveryOutboxTest, ByteBudget) {
  MemoryStore store;
  TerminalDeliveryOutbox outbox(store.persistence(), kNow);
  // Seven frames of 1 MiB leave room for exactly one more. The eighth brings the total to
  // 8'388'608 bytes, which is allowed, and then a single byte is too much.
  for (int i = 0; i < 7; ++i) outbox.enqueue("t" + std::to_string(i), 1, frame(1'048'576), kNow);
  EXPECT_EQ(failureOf([&] { outbox.enqueue("big", 1, frame(1'048'577 - 1), kNow); }), std::nullopt);
  EXPECT_EQ(failureOf([&] { outbox.enqueue("one-more", 1, frame(1), kNow); }), Kind::capacity);
}

TEST(TerminalDeliveryOutboxTest, EntryCountAndExpiryFreeRoom) {
  MemoryStore store;
  TerminalDeliveryOutbox outbox(store.persistence(), kNow);
  // Stored 200 s early, this entry expires at kNow + 100 s, well before the other 31.
  outbox.enqueue("first", 1, text("f"), kNow - 200s);
  for (int i = 1; i < 32; ++i) outbox.enqueue("t" + std::to_string(i), 1, text("x"), kNow);
  EXPECT_EQ(failureOf([&] { outbox.enqueue("new", 1, text("n"), kNow); }), Kind::capacity);
  // The list is full, but a repeat is recognised before the capacity check and adds nothing.
  EXPECT_EQ(failureOf([&] { outbox.enqueue("t5", 1, text("x"), kNow); }), std::nullopt) << "same frame again";
  // At exactly its expiry "first" is dropped, which leaves 31 entries and room for the new one.
  EXPECT_EQ(failureOf([&] { outbox.enqueue("new", 1, text("n"), kNow + 100s); }), std::nullopt);
  EXPECT_FALSE(outbox.contains("first", 1));
  EXPECT_TRUE(outbox.contains("new", 1));
}

TEST(TerminalDeliveryOutboxTest, ConflictsAndGenerations) {
  MemoryStore store;
  TerminalDeliveryOutbox outbox(store.persistence(), kNow);
  outbox.enqueue("t", 1, text("a"), kNow);
  const int saves = store.saves;
  outbox.enqueue("t", 1, text("a"), kNow);
  EXPECT_EQ(store.saves, saves) << "no change, no save";
  EXPECT_EQ(failureOf([&] { outbox.enqueue("t", 1, text("b"), kNow); }), Kind::conflictingTerminal);
  // Another generation is another key, so the frame that conflicted under generation 1 is accepted
  // here.
  outbox.enqueue("t", 2, text("b"), kNow);
  EXPECT_EQ(outbox.entries().size(), 2u);
}

TEST(TerminalDeliveryOutboxTest, AcknowledgeAndCancelNeedSignatures) {
  MemoryStore store;
  TerminalDeliveryOutbox outbox(store.persistence(), kNow);
  outbox.enqueue("t", 1, text("a"), kNow);
  outbox.enqueue("t", 2, text("b"), kNow);
  outbox.enqueue("u", 1, text("c"), kNow);
  outbox.acknowledge("t", 1, "committed", false);
  // Signed, but "failed" is not an outcome that settles a delivery, so the entry stays.
  outbox.acknowledge("t", 1, "failed", true);
  EXPECT_TRUE(outbox.contains("t", 1));
  outbox.acknowledge("t", 1, "rejected", true);
  EXPECT_FALSE(outbox.contains("t", 1));
  outbox.cancel("u", false);
  EXPECT_TRUE(outbox.contains("u", 1));
  outbox.enqueue("u", 2, text("d"), kNow);
  // One cancel removes both generations of "u" and leaves the other task alone.
  outbox.cancel("u", true);
  EXPECT_FALSE(outbox.contains("u", 1));
  EXPECT_FALSE(outbox.contains("u", 2));
  EXPECT_TRUE(outbox.contains("t", 2));
}

TEST(TerminalDeliveryOutboxTest, RetryWindowEndsAtExpiry) {
  MemoryStore store;
  TerminalDeliveryOutbox outbox(store.persistence(), kNow);
  outbox.enqueue("t", 1, text("a"), kNow);
  // The lifetime is 300 s: 100 ms before its end the frame is still offered, and at the end it is
  // not.
  EXPECT_EQ(outbox.framesForRetry(kNow + 299'900ms).size(), 1u);
  EXPECT_TRUE(outbox.framesForRetry(kNow + 300s).empty());
  EXPECT_TRUE(outbox.contains("t", 1)) << "lookup ignores expiry";
}

TEST(TerminalDeliveryOutboxTest, FailedSaveChangesNothing) {
  MemoryStore store;
  TerminalDeliveryOutbox outbox(store.persistence(), kNow);
  // Set after construction. The enqueue finds nothing to expire, so the throwing save is the one
  // for the new entry, made before memory changes.
  store.failSaves = true;
  EXPECT_THROW(outbox.enqueue("t", 1, text("a"), kNow), std::runtime_error);
  EXPECT_FALSE(outbox.contains("t", 1));
  EXPECT_TRUE(outbox.entries().empty());
}

TEST(TerminalDeliveryOutboxTest, ReloadKeepsOrderAndDropsExpired) {
  MemoryStore store;
  {
    TerminalDeliveryOutbox outbox(store.persistence(), kNow);
    // "a" expires at kNow + 50 s, so it is still held when "b" is added and has expired by the
    // reload at kNow + 100 s.
    outbox.enqueue("a", 1, text("1"), kNow - 250s);
    outbox.enqueue("b", 1, text("2"), kNow);
  }
  TerminalDeliveryOutbox reloaded(store.persistence(), kNow + 100s);
  ASSERT_EQ(reloaded.entries().size(), 1u);
  EXPECT_EQ(reloaded.entries()[0].taskId, "b");
  EXPECT_EQ(TerminalDeliveryOutbox::decode(*store.stored).size(), 1u) << "the pruned list was saved";
}

TEST(TerminalDeliveryOutboxTest, LoadClampsEntriesDatedAheadAndDropsExpired) {
  // Written as text: an expiry 1e12 s ahead is past what the in-memory time holds.
  auto stored = [](double expiresAt) {
    return text(R"([{"taskId":"t","deliveryGeneration":1,"expiresAt":)" + std::to_string(expiresAt) +
                R"(,"frame":"eA=="}])");
  };
  const double now = 1'800'000'000;
  // A wall clock stepped back makes stored entries look dated ahead: they are
  // kept with one full lifetime from now, and the clamped list is saved.
  for (double ahead : {301.0, 86'400.0, 1e12}) {
    MemoryStore store;
    store.stored = stored(now + ahead);
    TerminalDeliveryOutbox outbox(store.persistence(), kNow);
    ASSERT_EQ(outbox.entries().size(), 1u) << ahead;
    EXPECT_EQ(outbox.entries()[0].expiresAt, kNow + 300s) << ahead;
    EXPECT_EQ(store.saves, 1) << ahead;
    EXPECT_EQ(TerminalDeliveryOutbox::decode(*store.stored)[0].expiresAt, kNow + 300s) << ahead;
  }
  MemoryStore store;
  // Exactly one lifetime ahead is not past the limit, so the entry is kept as it is.
  store.stored = stored(now + 300);
  TerminalDeliveryOutbox atTheLimit(store.persistence(), kNow);
  EXPECT_EQ(atTheLimit.entries()[0].expiresAt, kNow + 300s);
  EXPECT_EQ(store.saves, 0) << "an entry within one lifetime is not rewritten";

  store.stored = stored(now - 1);
  TerminalDeliveryOutbox expired(store.persistence(), kNow);
  EXPECT_TRUE(expired.entries().empty());
  // Dropping the last entry saves an empty array; the stored list is not purged.
  EXPECT_EQ(store.stored, text("[]"));
  store.stored = stored(now);
  EXPECT_TRUE(TerminalDeliveryOutbox(store.persistence(), kNow).entries().empty()) << "expired at exactly now";
}

// Each row breaks exactly one limit of a stored list, just past its boundary;
// the row before it sits at the boundary and loads.
TEST(TerminalDeliveryOutboxTest, LoadRefusesSnapshotsThatBreakLimits) {
  using Entry = TerminalDeliveryOutbox::Entry;
  // An expiry 10 s ahead is neither expired nor clamped, so a list that loads must come back equal
  // and without a save.
  auto entries = [](std::size_t count, std::size_t frameSize) {
    std::vector<Entry> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(Entry{"t" + std::to_string(i), 1, kNow + 10s, frame(frameSize)});
    return list;
  };
  // Starts from a valid list of two small entries and changes only the first, so a refusal comes
  // from that change.
  auto withFirst = [&](auto change) {
    auto list = entries(2, 4);
    change(list[0]);
    return list;
  };
  // Seven full frames stay fixed while the last one sets the total.
  auto budget = [&](std::size_t lastFrame) {
    auto list = entries(8, 1'048'576);
    list.back().frame = frame(lastFrame);
    return list;
  };
  struct Row {
    const char* name;
    std::vector<Entry> list;
    bool loads;
  };
  const Row rows[] = {
      {"32 entries", entries(32, 1), true},
      {"33 entries", entries(33, 1), false},
      {"8 MiB of frames", budget(1'048'576), true},
      {"8 MiB + 1 byte of frames", budget(1'048'577), false},
      {"frame of 1 MiB", withFirst([](Entry& e) { e.frame = frame(1'048'576); }), true},
      {"frame of 1 MiB + 1", withFirst([](Entry& e) { e.frame = frame(1'048'577); }), false},
      {"empty frame", withFirst([](Entry& e) { e.frame.clear(); }), false},
      {"empty task id", withFirst([](Entry& e) { e.taskId.clear(); }), false},
      {"generation 0", withFirst([](Entry& e) { e.deliveryGeneration = 0; }), true},
      {"generation -1", withFirst([](Entry& e) { e.deliveryGeneration = -1; }), false},
  };
  for (const Row& row : rows) {
    MemoryStore store;
    store.stored = TerminalDeliveryOutbox::encode(row.list);
    // The equality check runs only if construction succeeds; for a refused row the constructor
    // throws first and its kind is compared below.
    const auto failure = failureOf([&] {
      TerminalDeliveryOutbox outbox(store.persistence(), kNow);
      EXPECT_EQ(outbox.entries(), row.list) << row.name;
    });
    EXPECT_EQ(failure, row.loads ? std::nullopt : std::optional(Kind::invalidSnapshot)) << row.name;
    EXPECT_EQ(store.saves, 0) << row.name << ": a refused or unchanged list is not rewritten";
  }
  // Non-finite expiries cannot be encoded; the stored text is written by hand.
  MemoryStore store;
  store.stored = text(R"([{"taskId":"t","deliveryGeneration":1,"expiresAt":1e999,"frame":"eA=="}])");
  // The failure comes from reading the JSON, before the outbox checks its own limits, so it is a
  // JsonError and not invalidSnapshot.
  EXPECT_THROW(TerminalDeliveryOutbox(store.persistence(), kNow), json::JsonError);
}

TEST(TerminalDeliveryOutboxTest, StoredFormIsTheDocumentedJson) {
  // The expiry is 300.5 s ahead, past one lifetime: encode and decode leave times as they are, and
  // only the constructor clamps. The half second shows that fractions are kept, and a double holds
  // it exactly.
  TerminalDeliveryOutbox::Entry entry{"task-1", 3, kNow + 300500ms, text("hi")};
  EXPECT_EQ(TerminalDeliveryOutbox::encode({entry}),
            text(R"([{"taskId":"task-1","deliveryGeneration":3,"expiresAt":1800000300.5,"frame":"aGk="}])"));
  // The keys come in another order and with an unknown one, and neither affects the result.
  const auto decoded = TerminalDeliveryOutbox::decode(
      text(R"([{"frame":"aGk=","extra":true,"expiresAt":1800000300.5,"deliveryGeneration":3,"taskId":"task-1"}])"));
  EXPECT_EQ(decoded, std::vector<TerminalDeliveryOutbox::Entry>{entry});
  // A missing deliveryGeneration is an error; the default of 0 in Entry does not fill it in.
  EXPECT_THROW(TerminalDeliveryOutbox::decode(text(R"([{"taskId":"t","expiresAt":1,"frame":"aGk="}])")),
               json::JsonError);
}

TEST(TerminalDeliveryOutboxTest, PurgeEmptiesEvenWhenStorageFails) {
  MemoryStore store;
  TerminalDeliveryOutbox outbox(store.persistence(), kNow);
  outbox.enqueue("t", 1, text("a"), kNow);
  // A copy whose load and save still use `store`, so `failing` starts with the entry just enqueued
  // and only its purge differs.
  auto persistence = store.persistence();
  persistence.purge = [] { throw std::runtime_error("busy"); };
  TerminalDeliveryOutbox failing(persistence, kNow);
  EXPECT_THROW(failing.purge(), std::runtime_error);
  EXPECT_TRUE(failing.entries().empty());
  // The failed purge left the stored bytes in place; this one, through the working callback,
  // removes them.
  outbox.purge();
  EXPECT_FALSE(store.stored);
}

}  // namespace terminal_delivery_outbox_test
}  // namespace tolvane
