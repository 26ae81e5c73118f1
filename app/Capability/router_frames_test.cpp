/*
 * Pins the wire form of the router frames: exact bytes for small ones, member order, length limits
 * at and just past the edge, and inputs the readers refuse. Inbound text goes through parseMessage
 * first, while payload readers are given JSON objects directly. The last test decodes the stored
 * terminal bytes again to look inside a replacement frame. The tests share small builder helpers
 * and no state.
 */
#include "app/Capability/router_frames.h"

#include <gtest/gtest.h>

#include "app/availability_snapshot.h"
#include "app/capability_profile.h"
#include "app/live_telemetry.h"
#include "app/runner_progress.h"

namespace tolvane {
namespace router_frames_test {

namespace rf = router_frames;

// Generation, attempt and version vary apart, so a test can tell which one a frame's delivery
// generation came from.
TaskAssignment assignment(std::optional<std::int64_t> generation, std::int64_t attempt,
                          std::optional<std::int64_t> version) {
  TaskAssignment a;
  a.id = "t-1";
  a.attempt = attempt;
  a.deliveryGeneration = generation;
  a.terminalDeliveryVersion = version;
  return a;
}

// Returns keys in iteration order, so the comparisons check member order as well as presence.
std::vector<std::string> keys(const json::Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(RouterFramesTest, GoldenBytesOfSmallFrames) {
  // Generation 7 and attempt 1 differ, so a 7 in the bytes proves the generation was used; plain
  // has no generation, so its acknowledgement must show attempt 2.
  auto v1 = assignment(7, 1, 1);
  auto plain = assignment(std::nullopt, 2, std::nullopt);
  // Key order matters in these rows, because the text is compared byte for byte. The unversioned
  // assignment puts no generation in terminal frames but still does in its acknowledgements.
  struct Row {
    const char* name;
    json::Json frame;
    const char* bytes;
  } rows[] = {
      {"ack uses generation", rf::assignmentAck(v1),
       R"({"type":"assignment_ack","payload":{"task_id":"t-1","delivery_generation":7}})"},
      {"ack falls back to attempt", rf::assignmentAck(plain),
       R"({"type":"assignment_ack","payload":{"task_id":"t-1","delivery_generation":2}})"},
      {"started", rf::assignmentStarted(plain),
       R"({"type":"assignment_started","payload":{"task_id":"t-1","delivery_generation":2}})"},
      {"cancel ack", rf::cancelAck("t-9"), R"({"type":"cancel_ack","payload":{"task_id":"t-9"}})"},
      {"failed v1", rf::failed("t-1", "boom", "runner_error", &v1),
       R"({"type":"failed","payload":{"task_id":"t-1","reason":"boom","failure_code":"runner_error","delivery_generation":7}})"},
      {"failed unversioned", rf::failed("t-1", "boom", "runner_error", &plain),
       R"({"type":"failed","payload":{"task_id":"t-1","reason":"boom","failure_code":"runner_error"}})"},
      {"complete v1", rf::complete(json::Json{{"task_id", "t-1"}}, &v1),
       R"({"type":"complete","payload":{"task_id":"t-1","delivery_generation":7}})"},
      {"complete strips foreign generation",
       rf::complete(json::Json{{"task_id", "t-1"}, {"delivery_generation", 3}}, &plain),
       R"({"type":"complete","payload":{"task_id":"t-1"}})"},
      {"complete of a non-object", rf::complete(json::Json::array(), nullptr), R"({"type":"complete","payload":{}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(rf::serialize(row.frame), std::string(row.bytes)) << row.name;
}

TEST(RouterFramesTest, HeartbeatHasExactlyItsFourMembers) {
  LiveTelemetry telemetry;
  AvailabilitySnapshot availability;
  auto idle = rf::heartbeat(telemetry, availability, {});
  EXPECT_EQ(keys(idle), (std::vector<std::string>{"type", "payload", "availability", "active_task_ids"}));
  EXPECT_EQ(idle["type"], "heartbeat");
  EXPECT_EQ(idle["payload"], telemetry.toJson());
  EXPECT_EQ(idle["availability"], availability.toJson());
  EXPECT_EQ(rf::serialize(idle["active_task_ids"]), std::string("[]"));
  auto busy = rf::heartbeat(telemetry, availability, {"a", "b"});
  EXPECT_EQ(rf::serialize(busy["active_task_ids"]), std::string(R"(["a","b"])"));
}

TEST(RouterFramesTest, CapabilityAndProgressCarryTheirRecords) {
  CapabilityProfile profile;
  auto capability = rf::capability(profile);
  EXPECT_EQ(keys(capability), (std::vector<std::string>{"type", "payload"}));
  EXPECT_EQ(capability["payload"], profile.toJson());

  // The record holds "raw" and the argument "merged", so the result shows that the argument wins.
  auto p = RunnerProgress::streamedText("t-1", "raw");
  auto frame = rf::progress(p, std::string("merged"));
  EXPECT_EQ(frame["type"], "progress");
  EXPECT_EQ(frame["payload"]["partial_text"], "merged");
  EXPECT_EQ(frame["payload"]["task_id"], "t-1");
}

TEST(RouterFramesTest, FailureReasonIsCutAtTwoThousandCodePoints) {
  std::string longReason;
  for (int i = 0; i < 2001; ++i) longReason += "\xc3\xa9";  // é, two bytes each
  auto frame = rf::failed("t", longReason, "runner_error", nullptr);
  // 2,001 characters are cut to 2,000, which is 4,000 bytes; a cut by bytes would give 2,000 here.
  EXPECT_EQ(frame["payload"]["reason"].get<std::string>().size(), 4000u);
  auto exact = rf::failed("t", std::string(2000, 'x'), "runner_error", nullptr);
  EXPECT_EQ(exact["payload"]["reason"].get<std::string>().size(), 2000u);
}

TEST(RouterFramesTest, UnencodableFrameIsNotSerialized) {
  // JSON has no form for NaN, so the strict encoder refuses the frame.
  json::Json frame{{"type", "complete"}, {"payload", {{"x", std::nan("")}}}};
  EXPECT_EQ(rf::serialize(frame), std::nullopt);
}

TEST(RouterFramesTest, InboundMessagesAndAck) {
  auto textAck = rf::parseMessage(rf::MessageKind::text, R"({"type":"ack","seq":3})");
  ASSERT_TRUE(textAck);
  EXPECT_TRUE(rf::isAck(*textAck));
  auto binaryAck = rf::parseMessage(rf::MessageKind::binary, R"({"type":"ack"})");
  ASSERT_TRUE(binaryAck);
  EXPECT_TRUE(rf::isAck(*binaryAck));
  // The byte 0xff cannot occur in UTF-8, so this is refused before parsing.
  EXPECT_FALSE(rf::parseMessage(rf::MessageKind::binary, "\xff\xfe{}"));
  // Valid JSON that is not an object is refused, just like the truncated text after it.
  EXPECT_FALSE(rf::parseMessage(rf::MessageKind::text, "[1]"));
  EXPECT_FALSE(rf::parseMessage(rf::MessageKind::text, "{"));
  // A type that is a number, or is missing, must give false without throwing, since isAck is
  // noexcept.
  EXPECT_FALSE(rf::isAck(json::Json{{"type", 1}}));
  EXPECT_FALSE(rf::isAck(json::Json::object()));
}

TEST(RouterFramesTest, SignedPayloadReaders) {
  EXPECT_EQ(rf::readCancel(json::Json{{"task_id", "t"}})->taskId, "t");
  EXPECT_FALSE(rf::readCancel(json::Json{{"task_id", ""}}));
  EXPECT_FALSE(rf::readCancel(json::Json{{"task_id", 4}}));

  // Generation 0 is the lowest accepted value; -1, 1.5 and an absent generation each give none.
  auto ack = rf::readTerminalAck(json::Json{{"task_id", "t"}, {"delivery_generation", 0}, {"outcome", "committed"}});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->deliveryGeneration, 0);
  EXPECT_FALSE(rf::readTerminalAck(json::Json{{"task_id", "t"}, {"delivery_generation", -1}, {"outcome", "x"}}));
  EXPECT_FALSE(rf::readTerminalAck(json::Json{{"task_id", "t"}, {"delivery_generation", 1.5}, {"outcome", "x"}}));
  EXPECT_FALSE(rf::readTerminalAck(json::Json{{"task_id", "t"}, {"outcome", "x"}}));

  EXPECT_TRUE(rf::readNotification(json::Json{{"title", "a"}, {"body", "b"}}));
  EXPECT_FALSE(rf::readNotification(json::Json{{"title", "a"}}));

  // 160 characters is the longest accepted id and 161 the first refused length; the empty id fails
  // the lower bound of 1.
  EXPECT_TRUE(rf::readPrefetch(json::Json{{"model_id", std::string(160, 'm')}}));
  EXPECT_FALSE(rf::readPrefetch(json::Json{{"model_id", std::string(161, 'm')}}));
  EXPECT_FALSE(rf::readPrefetch(json::Json{{"model_id", "a/b"}}));
  EXPECT_FALSE(rf::readPrefetch(json::Json{{"model_id", "a b"}}));
  EXPECT_FALSE(rf::readPrefetch(json::Json{{"model_id", ""}}));

  // The decoding error must come back as none and not leave readAssign as an exception.
  EXPECT_FALSE(rf::readAssign(json::Json{{"id", 3}}));
}

}  // namespace router_frames_test
}  // namespace tolvane

namespace tolvane {
namespace router_frames_test {

TEST(RouterFramesTerminalBytesTest, StoredSortedAndOversizeBecomesFailed) {
  TaskAssignment a;
  a.id = "t-1";
  a.attempt = 1;
  a.terminalDeliveryVersion = 1;
  // Differs from the attempt, so the 4 expected below can only come from this member.
  a.deliveryGeneration = 4;
  // The members are given as z, a and come back as a, z, with payload ahead of type.
  auto small = router_frames::terminalBytes("complete", json::Json{{"z", 1}, {"a", 2}}, a);
  EXPECT_FALSE(small.replaced);
  EXPECT_EQ(small.bytes, R"({"payload":{"a":2,"z":1},"type":"complete"})");

  // {"payload":{"x":"..."},"type":"complete"} is 36 bytes plus the text.
  const std::size_t overhead = std::string(R"({"payload":{"x":""},"type":"complete"})").size();
  // The filler is the limit minus the overhead, so the whole frame has exactly 1,048,576 bytes and
  // must still be stored unchanged.
  auto exact = router_frames::terminalBytes(
      "complete", json::Json{{"x", std::string(router_frames::kMaxTerminalFrameBytes - overhead, 'a')}}, a);
  EXPECT_FALSE(exact.replaced);
  EXPECT_EQ(exact.bytes.size(), router_frames::kMaxTerminalFrameBytes);

  auto over = router_frames::terminalBytes(
      "complete", json::Json{{"x", std::string(router_frames::kMaxTerminalFrameBytes - overhead + 1, 'a')}}, a);
  EXPECT_TRUE(over.replaced);
  auto parsed = json::parse(over.bytes);
  EXPECT_EQ(parsed["type"], "failed");
  EXPECT_EQ(parsed["payload"]["delivery_generation"], 4);
  EXPECT_EQ(parsed["payload"]["failure_code"], "runner_error");
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(parsed["payload"]["reason"].get<std::string>().rfind("result_rejected: ", 0), 0u);

  // NaN fails in encoding, not in size, and so gives the other reason text.
  auto bad = router_frames::terminalBytes("complete", json::Json{{"x", std::nan("")}}, a);
  EXPECT_TRUE(bad.replaced);
  EXPECT_EQ(json::parse(bad.bytes)["payload"]["reason"], "result_rejected: terminal frame could not be encoded");
}

}  // namespace router_frames_test
}  // namespace tolvane
