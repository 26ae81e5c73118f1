/*
 * Pins the exact text the encoder writes and the message it throws for a record that breaks the
 * contract. Golden tests compare whole documents, the round trip encodes, decodes and encodes
 * again, and a table of lambdas runs broken records through error_of. Most cases take a record
 * from the sample builders and alter a few fields, so the expected text also depends on the values
 * those builders fill in. A change to a sample value, to member order or to number formatting
 * therefore shows up here as a text mismatch.
 */
#include "engine/wire/documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/testing/error_of.h"
#include "engine/wire/reader.h"
#include "engine/wire/sample_documents.h"

namespace nerrin::wire {
namespace {

using nerrin::testing::error_of;
using testing::sample_event;
using testing::sample_receipt;
using testing::sample_start;

// Compares the full text, so member order and the absence of spaces are part of the check. The
// unset seed appears as null, while unset optional members such as target_ttft_ms,
// max_resident_weight_bytes and image are left out altogether. Whole doubles keep a decimal point,
// as in 1.0 for temperature.
TEST(EncodeTest, StartGolden) {
  Start s = sample_start();
  EXPECT_EQ(encode(s),
            "{\"schema_version\":1,\"message_type\":\"start\",\"request_id\":\"req-1\",\"task_id\":\"task-1\","
            "\"operation\":\"llm.generate\",\"runtime_revision\":\"" +
                std::string(64, 'a') +
                "\",\"created_at_unix_ms\":1000,\"deadline_unix_ms\":61000,"
                "\"model\":{\"id\":\"tiny\",\"revision\":\"" +
                std::string(40, '0') + "\",\"artifact_digest\":\"sha256:" + std::string(64, 'f') +
                "\",\"adapter_id\":\"base\",\"quantization\":\"q4\"},"
                "\"messages\":[{\"role\":\"user\",\"content\":\"Hello\"}],"
                "\"sampling\":{\"temperature\":1.0,\"top_p\":0.95,\"seed\":null,\"stop\":[]},"
                "\"objective\":{\"workload_class\":\"interactive\",\"context_tokens\":2048,\"max_output_tokens\":16,"
                "\"batch_size\":1},"
                "\"memory\":{\"max_runtime_memory_bytes\":268435456,\"ssd_offload\":\"disabled\"},"
                "\"deployment_mode\":\"supported\"}");
}

// The three unset optional metrics are written as null, yet fallback_reason and failure disappear
// when unset. A reader of receipts can thus count on the metric keys being present.
TEST(EncodeTest, ReceiptGoldenWritesNullMetrics) {
  Receipt r = sample_receipt(2);
  r.metrics.queue_ms = 1.5;
  r.metrics.peak_memory_bytes = 4096;
  EXPECT_EQ(encode(r),
            "{\"schema_version\":1,\"message_type\":\"receipt\",\"request_id\":\"req-1\",\"terminal_sequence\":2,"
            "\"status\":\"completed\",\"finish_reason\":\"stop\",\"completed_at_unix_ms\":9,\"output_text\":\"hi\","
            "\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3},"
            "\"metrics\":{\"queue_ms\":1.5,\"ttft_ms\":null,\"inter_token_latency_ms\":null,"
            "\"decode_tokens_per_second\":null,\"peak_memory_bytes\":4096,\"maximum_batch_size\":1},"
            "\"execution\":{\"backend\":\"cpu\",\"route\":\"batch_generator\",\"plan_id\":\"plan-1\","
            "\"evidence_ids\":[],\"fallback_used\":false}}");
}

TEST(EncodeTest, EventAndControlGolden) {
  Event e = sample_event(1, "text_delta");
  e.text_delta = std::string("a\"\\\b\t\n\f\r\x01/\x7f\xc3\xa9", 13);
  EXPECT_EQ(encode(e),
            "{\"schema_version\":1,\"message_type\":\"event\",\"request_id\":\"req-1\",\"sequence\":1,"
            "\"kind\":\"text_delta\",\"emitted_at_unix_ms\":5,"
            "\"text_delta\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001/\x7f\xc3\xa9\",\"generated_tokens_delta\":1}");
  Control c{"ctl-1", "cancel", "req-1", 7};
  EXPECT_EQ(encode(c),
            "{\"schema_version\":1,\"message_type\":\"control\",\"control_id\":\"ctl-1\",\"action\":\"cancel\","
            "\"target_request_id\":\"req-1\",\"issued_at_unix_ms\":7}");
}

// Covers the spelling of doubles. A whole value gains ".0", as 2 becomes 2.0, but a value in
// exponent form does not, and its exponent has a sign and at least two digits: 1e-7 becomes 1e-07.
TEST(EncodeTest, NumberForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{2, "2.0"}, {0.5, "0.5"}, {1e21, "1e+21"}, {0.1, "0.1"}, {1e-7, "1e-07"}, {123456.0, "123456.0"}};
  for (const Case& c : cases) {
    Receipt r = sample_receipt(0);
    r.metrics.queue_ms = c.value;
    std::string text = encode(r);
    // The comma in the searched text marks the end of the number. Without it, an output of 0.12
    // would also satisfy the search for 0.1.
    EXPECT_NE(text.find(std::string("\"queue_ms\":") + c.text + ","), std::string::npos) << c.text << " in " << text;
  }
}

// The records define no equality operator, so two encodings are compared instead. Equal text alone
// could hide a member that both encodings drop, which is why some decoded fields are also checked
// directly.
TEST(EncodeTest, RoundTripsEveryDocument) {
  Start s = sample_start();
  s.operation = "vlm.generate";
  // At three bytes per pixel, 5592405 x 1 needs 16777215 bytes. This is the widest image the
  // contract takes, since the refusal table below shows 5592406 failing on its width.
  s.image = ImageDescriptor{5592405, 1, 16777215};
  s.sampling.seed = -42;
  s.sampling.stop = {"END", "\xc3\xa9"};
  s.objective.target_ttft_ms = 250.5;
  s.objective.min_decode_tokens_per_second = 3;
  s.memory.max_resident_weight_bytes = 100;
  Start back = decode_start(encode(s));
  EXPECT_EQ(encode(back), encode(s));
  EXPECT_EQ(back.image->width, 5592405);
  EXPECT_EQ(back.sampling.seed, -42);

  // A drain has no target, so this covers the absent optional as well as an issue time of zero.
  Control drain{"ctl-2", "drain", std::nullopt, 0};
  EXPECT_EQ(encode(decode_control(encode(drain))), encode(drain));

  Event q = sample_event(3, "queue_state");
  // The queue_state kind requires both position and depth and merely allows a message; all three
  // are set so that each one makes the trip.
  q.queue_position = 2;
  q.queue_depth = 5;
  q.message = "waiting";
  EXPECT_EQ(encode(decode_event(encode(q))), encode(q));

  Receipt f = sample_receipt(4);
  f.status = "failed";
  f.finish_reason = "error";
  f.failure = Failure{"model_failed", "partial_output", true, "boom"};
  // Filled by position in the order of the Metrics members: queue time 1, ttft 2.0, inter-token
  // latency 3.5, decode rate 40.25, peak memory 1048576 bytes and batch size 2.
  f.metrics = {1, 2.0, 3.5, 40.25, 1 << 20, 2};
  f.execution.evidence_ids = {"e1", "e2"};
  f.execution.fallback_used = true;
  f.execution.fallback_reason = "no gpu";
  Receipt fr = decode_receipt(encode(f));
  EXPECT_EQ(encode(fr), encode(f));
  EXPECT_EQ(fr.metrics.ttft_ms, 2.0);
}

TEST(EncodeTest, RefusesRecordsThatBreakTheContract) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string message;
  };
  // The messages are compared in full, so a record that broke a second rule would make its case
  // depend on the order of the checks. In "canonical stops" the strings are é as one code point
  // and e followed by a combining acute accent: different bytes, but canonically equivalent.
  const Case cases[] = {
      {"non-finite", [] { auto s = sample_start(); s.sampling.temperature = NAN; return encode(s); },
       "wire: cannot encode a non-finite number"},
      {"bad utf8", [] { auto s = sample_start(); s.messages[0].content = "\xc3"; return encode(s); },
       "wire: cannot encode a string that is not valid UTF-8"},
      {"canonical stops",
       [] { auto s = sample_start(); s.sampling.stop = {"\xc3\xa9", "e\xcc\x81"}; return encode(s); },
       "wire: cannot encode sampling.stop strings that are canonically equivalent"},
      {"vlm two messages",
       [] {
         auto s = sample_start();
         s.operation = "vlm.generate";
         // A 1 x 1 image needs 3 bytes, so the image itself is in order and the refusal comes from
         // the second message.
         s.image = ImageDescriptor{1, 1, 3};
         s.messages.push_back({"user", "x"});
         return encode(s);
       },
       "wire: vlm.generate requires one image and one user message"},
      {"vlm system",
       [] {
         auto s = sample_start();
         s.operation = "vlm.generate";
         s.image = ImageDescriptor{1, 1, 3};
         // The count of messages is right here; the role alone causes the refusal.
         s.messages[0].role = "system";
         return encode(s);
       },
       "wire: vlm.generate requires one image and one user message"},
      {"llm image", [] { auto s = sample_start(); s.image = ImageDescriptor{1, 1, 3}; return encode(s); },
       "wire: llm.generate does not take an image"},
      {"deadline equal", [] { auto s = sample_start(); s.deadline_unix_ms = 1000; return encode(s); },
       "wire: deadline must be after creation and no more than 24 hours later"},
      {"deadline too late", [] { auto s = sample_start(); s.deadline_unix_ms = 1000 + 86400001; return encode(s); },
       "wire: deadline must be after creation and no more than 24 hours later"},
      {"image width", [] {
         auto s = sample_start();
         s.operation = "vlm.generate";
         // The byte length matches the width, 5592406 x 3 = 16777218, so the range of the width is
         // what gets reported and not a disagreement between size and length.
         s.image = ImageDescriptor{5592406, 1, 16777218};
         return encode(s);
       },
       "wire: image.width is outside its permitted range"},
      {"huge text delta",
       [] {
         auto e = sample_event(1, "text_delta");
         std::string text;
         // Each round adds one code point of four bytes, giving 65536 code points but 262144
         // bytes, twice the event limit of 131072.
         for (int i = 0; i < 65536; ++i) text += "\xf0\x9f\x98\x80";
         e.text_delta = text;
         return encode(e);
       },
       "wire: event exceeds its encoded byte limit"},
      {"completed with failure",
       [] { auto r = sample_receipt(0); r.failure = Failure{"x", "running", false, "m"}; return encode(r); },
       "wire: completed receipt requires output_text and forbids failure"},
      {"rejected running",
       [] {
         auto r = sample_receipt(0);
         r.status = "rejected";
         // The finish reason moves together with the status, which leaves the failure stage
         // "running" as the thing to refuse.
         r.finish_reason = "rejected";
         r.failure = Failure{"x", "running", false, "m"};
         return encode(r);
       },
       "wire: rejected receipt failure stage must be not_started"},
      {"usage sum", [] { auto r = sample_receipt(0); r.usage = {1, 2, 4}; return encode(r); },
       "wire: usage.total_tokens must equal prompt_tokens + completion_tokens"},
      {"drain with target", [] { return encode(Control{"c", "drain", "r", 0}); },
       "wire: drain must not include target_request_id"},
      {"cancel without target", [] { return encode(Control{"c", "cancel", std::nullopt, 0}); },
       "wire: cancel requires target_request_id"},
      {"queue without depth",
       [] { auto e = sample_event(1, "queue_state"); e.queue_position = 1; return encode(e); },
       "wire: event kind queue_state is missing required fields"},
      {"warning without message", [] { return encode(sample_event(1, "warning")); },
       "wire: event kind warning is missing required fields"},
  };
  // The name is printed on failure, because the loop's line number is the same for all cases.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { c.run(); }), c.message) << c.name;
}

// The accepted side of several limits refused above. An empty output_text still counts as present,
// since the optional holds a value, and a failed receipt may have the stage partial_output.
TEST(EncodeTest, AcceptsTheEdgesThatAreValid) {
  Receipt empty = sample_receipt(0);
  empty.output_text = "";
  EXPECT_NO_THROW(encode(empty));
  Receipt partial = sample_receipt(0);
  partial.status = "failed";
  partial.finish_reason = "error";
  partial.failure = Failure{"x", "partial_output", false, "m"};
  EXPECT_NO_THROW(encode(partial));
  Start s = sample_start();
  // Exactly 24 hours after the creation time of 1000; the table above adds one millisecond more
  // and is refused.
  s.deadline_unix_ms = 1000 + 86400000;
  EXPECT_NO_THROW(encode(s));
  // Sequence 0 is valid, and so is the message that the accepted kind allows without requiring it.
  Event accepted = sample_event(0, "accepted");
  accepted.message = "queued";
  EXPECT_NO_THROW(encode(accepted));
}

TEST(MessageTypeTest, NamesAndLimits) {
  EXPECT_STREQ(name(MessageType::Start), "start");
  EXPECT_STREQ(name(MessageType::Receipt), "receipt");
  // The limits are bytes of encoded text: 16 KiB for a control and 128 KiB for an event.
  EXPECT_EQ(byte_limit(MessageType::Control), 16384u);
  EXPECT_EQ(byte_limit(MessageType::Event), 131072u);
}

}  // namespace
}  // namespace nerrin::wire
