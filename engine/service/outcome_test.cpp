/*
 * Checks the helpers that turn a request's final values into a receipt. The receipt tests fill an
 * Outcome and pass it to build_receipt; the others call one helper each and compare its result
 * with figures worked out by hand.
 */
#include "engine/service/outcome.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/wire/reader.h"

namespace nerrin {
namespace {

TEST(FailureTest, MessageBounds) {
  EXPECT_EQ(failure("c", "running", false, "").message, "unspecified error");
  // A plain cut at 1,000 would keep half of the two-byte character, so the result has to fall back
  // to 999 bytes.
  std::string text = std::string(999, 'a') + "\xc3\xa9" + std::string(499, 'b');  // é spans bytes 999-1000
  wire::Failure f = failure("c", "running", true, text);
  EXPECT_EQ(f.message, std::string(999, 'a'));
  EXPECT_EQ(failure("c", "running", true, std::string(1500, 'x')).message.size(), 1000u);
}

TEST(PeakMemoryBytesTest, ReportsBytesNotKibibytes) {
  // Writing ones makes the pages resident. A peak left in KiB would fall far below the 67,108,864
  // expected here.
  std::vector<char> block(64 << 20, 1);  // touch 64 MiB
  volatile char sink = block[block.size() - 1];
  (void)sink;
  EXPECT_GE(peak_memory_bytes(), int64_t{64} << 20);
}

TEST(ApplyTimingTest, MetricsFromTokenTimes) {
  GenerationTiming timing;
  Outcome none;
  apply_timing(none, timing, 1.0);
  EXPECT_FALSE(none.metrics.ttft_ms.has_value());

  // With arrival at 1.0 the first token comes 0.25 s later, the two gaps average 0.25 s, and two
  // further tokens in 0.5 s make 4 per second.
  timing.token_times = {1.25, 1.5, 1.75};
  timing.decode_seconds = 0.5;
  Outcome o;
  apply_timing(o, timing, 1.0);
  EXPECT_DOUBLE_EQ(*o.metrics.ttft_ms, 250);
  EXPECT_DOUBLE_EQ(*o.metrics.inter_token_latency_ms, 250);
  EXPECT_DOUBLE_EQ(*o.metrics.decode_tokens_per_second, 4);

  // A first token stamped before the arrival gives 0, not -500 ms, and a single token yields no
  // decode speed although decode_seconds is still 0.5.
  timing.token_times = {0.5};
  Outcome early;
  apply_timing(early, timing, 1.0);
  EXPECT_EQ(*early.metrics.ttft_ms, 0);
  EXPECT_FALSE(early.metrics.decode_tokens_per_second.has_value());
}

TEST(BuildReceiptTest, RefusalReceiptIsExact) {
  Outcome o = refusal_outcome("deadline-exceeded", false, "the deadline passed before admission", "cpu");
  ReceiptText r = build_receipt("req-1", 0, 77, 0, o, false, false);
  // Comparing the whole string pins the field order, the explicit nulls and the 0.0 form of
  // queue_ms as well as the values.
  EXPECT_EQ(r.text,
            "{\"schema_version\":1,\"message_type\":\"receipt\",\"request_id\":\"req-1\",\"terminal_sequence\":0,"
            "\"status\":\"rejected\",\"finish_reason\":\"rejected\",\"completed_at_unix_ms\":77,"
            "\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0,\"total_tokens\":0},"
            "\"metrics\":{\"queue_ms\":0.0,\"ttft_ms\":null,\"inter_token_latency_ms\":null,"
            "\"decode_tokens_per_second\":null,\"peak_memory_bytes\":0,\"maximum_batch_size\":1},"
            "\"execution\":{\"backend\":\"cpu\",\"route\":\"direct_single_sequence\",\"plan_id\":\"nerrin-admission-v1\","
            "\"evidence_ids\":[],\"fallback_used\":false},"
            "\"failure\":{\"code\":\"deadline-exceeded\",\"stage\":\"not_started\",\"retryable\":false,"
            "\"message\":\"the deadline passed before admission\"}}");
}

TEST(BuildReceiptTest, UnencodableOutcomeBecomesReceiptError) {
  Outcome o;
  o.status = "completed";
  o.finish_reason = "stop";
  o.output_text = "ok";
  o.completion_tokens = 2;
  // JSON has no form for NaN, so encoding fails. The usage (5 + 2 = 7) and the route must survive
  // the rewrite.
  o.metrics.queue_ms = NAN;
  o.backend = "cpu";
  o.plan_id = "nerrin-native-llama-v1";
  ReceiptText r = build_receipt("req-1", 3, 1, 5, o, true, true);
  EXPECT_EQ(r.receipt.status, "failed");
  ASSERT_TRUE(r.receipt.failure.has_value());
  EXPECT_EQ(r.receipt.failure->code, "receipt-error");
  EXPECT_EQ(r.receipt.failure->stage, "partial_output");
  EXPECT_EQ(r.receipt.failure->message, "could not encode the receipt: wire: cannot encode a non-finite number");
  EXPECT_EQ(r.receipt.usage.total_tokens, 7);
  EXPECT_EQ(r.receipt.execution.route, "batch_generator");
  EXPECT_EQ(wire::validate(r.text), wire::MessageType::Receipt);
}

}  // namespace
}  // namespace nerrin
