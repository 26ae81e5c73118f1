/*
 * Checks the JSON form of runner results and progress frames by building a value, encoding it, and
 * comparing the dumped text or single keys, or by decoding it again and comparing fields.
 * Exact-text checks pin the key order as well as the values. Decode failures run through
 * record_test::errorPath, which gives the path of the offending key, so the tests fix where an
 * error is reported and not just that one occurs. Numbers that JSON cannot hold are expected to
 * throw.
 */
#include "app/runner_result.h"

#include <gtest/gtest.h>

#include "app/record_test_support.h"

#include "app/runner_progress.h"

namespace tolvane {
namespace runner_result_test {

using json::Json;
using json::JsonError;

RunnerResult result(std::string taskId, std::string uri, double seconds, std::string engine) {
  RunnerResult r;
  r.taskId = std::move(taskId);
  r.resultURI = std::move(uri);
  r.durationSeconds = seconds;
  r.engineUsed = std::move(engine);
  return r;
}

// Optional fields that are unset are left out of the text rather than written as null. A map that
// is set but empty is different: it still appears, as {}.
TEST(RunnerResultTest, MinimalResultWritesFourKeys) {
  RunnerResult r = result("t1", "inline://result/t1", 1.5, "mlx_llm:xpc_no_network");
  EXPECT_EQ(json::dump(r.toJson()),
            R"({"task_id":"t1","result_uri":"inline://result/t1","duration_seconds":1.5,"engine_used":"mlx_llm:xpc_no_network"})");
  r.metering = std::map<std::string, double>{};
  EXPECT_EQ(json::dump(r.toJson()["metering"]), "{}");
}

TEST(RunnerResultTest, FullResultRoundTrips) {
  RunnerResult r = result("t1", "https://bridge/v1/artifacts/a", 2.25, "whisper_ane:sealed_xpc_file_v1");
  r.inlineResultJSON = R"({"text":"hi"})";
  r.metering = std::map<std::string, double>{{"tokens_in", 12}, {"worker_ms", 803.5}};
  // The algorithm here lacks the "-v1" of SealedArtifactDescriptor::kAlgorithm, so validate()
  // would refuse this descriptor. The round trip passes all the same, because decoding checks keys
  // and types and leaves the format's rules to validate().
  r.sealedOutput = SealedOutput{{"aes-256-gcm-chunked", "YWJj", "bm9uY2U", "ab12", 4096, 1024}, "application/json"};
  ExecutionEvidence evidence{"provider-execution-evidence-v1", "xpc_no_network", "denied",
                             "tolvane_plus_pinned_model_download", "removed", "nominal", "fair", "normal", "warning",
                             "cpu", {}};
  // 4000000000 does not fit a signed 32-bit integer, so the comparison below would fail if the
  // size were narrowed on the way.
  evidence.modelStages.push_back({"MLXLLM", "org/model", "abc", "def", "verified_cache", 1200, 4000000000LL, 7});
  r.executionEvidence = evidence;
  r.phaseTimings = std::map<std::string, std::int64_t>{{"dispatch_total_ms", 250}};

  Json encoded = r.toJson();
  EXPECT_EQ(encoded["execution_evidence"]["model_stages"][0]["duration_ms"], 1200);
  EXPECT_EQ(encoded["sealed_output"]["descriptor"]["ciphertext_bytes"], 4096);
  // Going through dumped text, not just the Json value, also covers how numbers and the nested
  // JSON string are written and parsed.
  RunnerResult back = RunnerResult::fromJson(json::parse(json::dump(encoded)));
  EXPECT_EQ(back.executionEvidence, r.executionEvidence);
  EXPECT_EQ(back.sealedOutput, r.sealedOutput);
  EXPECT_EQ(back.metering, r.metering);
  EXPECT_EQ(back.phaseTimings, r.phaseTimings);
  EXPECT_EQ(back.inlineResultJSON, r.inlineResultJSON);
}

TEST(RunnerResultTest, DecodeFailuresNameTheKey) {
  // Left without its closing brace so that a case can append further members and close the object
  // itself.
  const std::string base = R"({"task_id":"t","result_uri":"u","duration_seconds":1,"engine_used":"e")";
  struct Case {
    std::string json;
    std::string path;
  };
  // Nested keys are joined with dots, and the first missing key in mapping order is the one
  // reported: a descriptor holding just "algorithm" fails at artifact_id_b64, although four more
  // keys are missing after it.
  const Case cases[] = {
      {R"({"task_id":"t","result_uri":"u","engine_used":"e"})", "duration_seconds"},
      {base + R"(,"metering":{"tokens":"12"}})", "metering.tokens"},
      {base + R"(,"phase_timings":{"dispatch_total_ms":1.5}})", "phase_timings.dispatch_total_ms"},
      {base + R"(,"sealed_output":{"descriptor":{"algorithm":"a"},"content_type":"x"}})", "sealed_output.descriptor.artifact_id_b64"},
      {base + R"(,"execution_evidence":{"schema_version":"v"}})", "execution_evidence.provider_reported_boundary"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_test::errorPath([&] { RunnerResult::fromJson(json::parse(c.json)); }), c.path) << c.json;
  // An explicit null reads the same as an absent key.
  EXPECT_EQ(RunnerResult::fromJson(json::parse(base + R"(,"metering":null})")).metering, std::nullopt);
}

TEST(RunnerProgressTest, StreamedTextFrame) {
  Json encoded = RunnerProgress::streamedText("t1", "Hello").toJson();
  // Streamed text is sent with fraction -1, and its unset message and warming keys are absent, not
  // null.
  EXPECT_EQ(encoded["fraction"], -1);
  EXPECT_EQ(encoded["partial_text"], "Hello");
  EXPECT_FALSE(encoded.contains("message"));
  EXPECT_FALSE(encoded.contains("warming"));
}

TEST(RunnerProgressTest, WarmingFrameRoundTrips) {
  RunnerProgress p = RunnerProgress::warmingStarted("t1", "mlx_llm", "qwen3-4b");
  Json encoded = p.toJson();
  // The 0.1 appears twice, as the frame's fraction and as the warming progress, and the cache
  // epoch is derived from the model id: "model-v1:" followed by "qwen3-4b".
  EXPECT_EQ(json::dump(encoded),
            R"({"task_id":"t1","fraction":0.1,"message":"Preparing verified public model files…","warming":)"
            R"({"phase":"warming","workload_id":"mlx_llm","model_id":"qwen3-4b","cache_epoch":"model-v1:qwen3-4b","progress":0.1}})");
  RunnerProgress back = RunnerProgress::fromJson(encoded);
  EXPECT_EQ(back.warming->cacheEpoch, "model-v1:qwen3-4b");
  EXPECT_EQ(back.message, p.message);
}

TEST(RunnerProgressTest, DecodeFailures) {
  EXPECT_EQ(record_test::errorPath([] { RunnerProgress::fromJson(json::parse(R"({"task_id":"t"})")); }), "fraction");
  EXPECT_EQ(record_test::errorPath([] {
              RunnerProgress::fromJson(json::parse(
                  R"({"task_id":"t","fraction":0.5,"warming":{"phase":"w","workload_id":"a","model_id":"m","progress":1}})"));
            }),
            "warming.cache_epoch");
}

// JSON has no notation for infinity or NaN. Encoding and dumping sit in one expression, so the
// test holds whichever of the two steps throws.
TEST(RunnerResultTest, EncodingRefusesNonFiniteNumbers) {
  RunnerResult r = result("t", "u", std::numeric_limits<double>::infinity(), "e");
  EXPECT_THROW(json::dump(r.toJson()), JsonError);
  RunnerProgress p = RunnerProgress::streamedText("t", "x");
  p.fraction = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(json::dump(p.toJson()), JsonError);
}

}  // namespace runner_result_test
}  // namespace tolvane
