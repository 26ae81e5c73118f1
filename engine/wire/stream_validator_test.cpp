/*
 * Feeds sample events and receipts to a StreamValidator and compares the returned sequence numbers
 * or the exact error text. The ordering test keeps one validator through all its steps, so each
 * later acceptance also shows that the rejected calls before it left the state alone.
 */
#include "engine/wire/stream_validator.h"

#include <gtest/gtest.h>

#include "engine/testing/error_of.h"
#include "engine/wire/sample_documents.h"

namespace nerrin::wire {
namespace {

using nerrin::testing::error_of;
using testing::sample_event;
using testing::sample_receipt;

TEST(StreamValidatorTest, WellOrderedStreams) {
  StreamValidator stream("req-1");
  EXPECT_EQ(stream.accept(sample_event(0, "accepted")), 0);
  EXPECT_EQ(stream.accept(sample_event(1, "text_delta")), 1);
  EXPECT_EQ(stream.accept(sample_receipt(2)), 2);

  // A request can end without any event; its receipt then takes number 0.
  StreamValidator refused("req-1");
  EXPECT_EQ(refused.accept(sample_receipt(0)), 0);
}

TEST(StreamValidatorTest, OrderingFailuresLeaveStateUnchanged) {
  StreamValidator stream("req-1");
  EXPECT_EQ(error_of([&] { stream.accept(sample_event(0, "progress")); }),
            "wire: event kind progress is missing required fields");
  // With its field set the event passes encode, so the rule on the first kind is what rejects it.
  Event progress = sample_event(0, "progress");
  progress.progress = 0.5;
  EXPECT_EQ(error_of([&] { stream.accept(progress); }), "wire: stream: the first event must be accepted");
  // Number 0 is still open after two rejected events.
  stream.accept(sample_event(0, "accepted"));
  EXPECT_EQ(error_of([&] { stream.accept(sample_event(2, "text_delta")); }),
            "wire: stream: event sequence 2 where 1 was expected");
  // The number is the expected 1, so only the request id can cause the refusal.
  Event other = sample_event(1, "text_delta");
  other.request_id = "req-2";
  EXPECT_EQ(error_of([&] { stream.accept(other); }), "wire: stream: event belongs to another request");
  EXPECT_EQ(stream.accept(sample_event(1, "text_delta")), 1);
  EXPECT_EQ(error_of([&] { stream.accept(sample_receipt(3)); }),
            "wire: stream: terminal_sequence 3 where 2 was expected");
  Receipt foreign = sample_receipt(2);
  foreign.request_id = "req-2";
  EXPECT_EQ(error_of([&] { stream.accept(foreign); }), "wire: stream: receipt belongs to another request");
  stream.accept(sample_receipt(2));
  // Number 3 would be next in order, but the receipt has closed the stream.
  EXPECT_EQ(error_of([&] { stream.accept(sample_event(3, "text_delta")); }),
            "wire: stream: event after the terminal receipt");
  EXPECT_EQ(error_of([&] { stream.accept(sample_receipt(3)); }), "wire: stream: second terminal receipt");
}

TEST(StreamValidatorTest, RefusesInvalidRequestIds) {
  for (const char* id : {"", "_a", "a b"}) {
    EXPECT_EQ(error_of([&] { StreamValidator v(id); }), "wire: stream request_id is not a valid identifier") << id;
  }
}

}  // namespace
}  // namespace nerrin::wire
