/*
 * Checks how assignments decode and encode, which JSON is refused and at which key, and what the
 * chat key and terminal payload come out as. The decoding tests start from two JSON literals, one
 * with just the required keys and one with every mapped key; the other two start from a hand-built
 * chat assignment. Table-driven tests rebuild their starting object for each row, so no edit
 * carries over to the next.
 */
#include "app/task_assignment.h"

#include <gtest/gtest.h>

#include "app/record_test_support.h"

#include <functional>

namespace tolvane {
namespace task_assignment_test {

using record_test::keysOf;

using json::Json;
using json::JsonError;

// The failure cases patch this object, so it must decode as it stands; otherwise they would report
// its own fault. Its priority differs from the struct's default, which shows that the value was
// really read.
const char* kMinimal = R"({"id":"t1","type":"mlx_llm","requirements":{"runtime":"mlx_llm"},"priority":"batch",
                           "attempt":2,"lease_expires_at":1700000000000})";

// A key added to a mapping belongs here too, and one at the top level also changes the count of 18
// in the round-trip test. "unknown_key" is there to be ignored.
const char* kFull = R"({
  "id":"t2","type":"whisper_ane",
  "requirements":{"runtime":"whisper_ane","prefers_ane":true,"min_reliability":0.9,"min_vram_gb":8,
    "split":{"mode":"audio","target_chunk_seconds":30.5,"min_chunk_seconds":5,"overlap_seconds":1.5,"max_chunks":40},
    "model_id":"whisper-large-v3-turbo","staging_mlx_benchmark_device_id":"dev","verified_model_cache_only":false,
    "mlx_cold_qualification_token":"tok"},
  "priority":"priority",
  "input_uri":"https://in","inline_input_json":"{\"a\":1}","result_put_url":"https://out","result_put_prefix_url":"https://pre/",
  "execution_mode":"sealed_marketplace",
  "sealed_execution":{"signed_manifest_json":"{}","input_uri":"https://sin","output_put_url":"https://sout"},
  "lease_expires_at":1700000000123.5,"delivery_generation":7,"terminal_delivery_version":1,"max_execution_seconds":600,
  "attempt":3,"unpaid":true,"resident_idle_seconds":120,"batch_group":"public","unknown_key":[1,2]})";

TEST(TaskAssignmentTest, MinimalObjectDecodesWithEverythingElseAbsent) {
  TaskAssignment a = TaskAssignment::fromJson(json::parse(kMinimal));
  EXPECT_EQ(a.id, "t1");
  EXPECT_EQ(a.priority, TaskPriority::batch);
  EXPECT_EQ(a.attempt, 2);
  EXPECT_EQ(a.leaseExpiresAt.time_since_epoch().count(), 1700000000000.0);
  // These test presence, not value: an `unpaid` that was present but false would fail here as
  // well.
  EXPECT_FALSE(a.inputURI || a.inlineInputJSON || a.resultPutURL || a.resultPutPrefixURL || a.executionMode ||
               a.sealedExecution || a.deliveryGeneration || a.terminalDeliveryVersion || a.maxExecutionSeconds ||
               a.unpaid || a.residentIdleSeconds || a.batchGroup);
  EXPECT_FALSE(a.requirements.modelId || a.requirements.split || a.requirements.verifiedModelCacheOnly);

  Json encoded = a.toJson();
  // Absent optionals are left out rather than written as null, and the vector comparison also
  // fixes the order of the keys.
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"id", "type", "requirements", "priority", "lease_expires_at", "attempt"}));
  EXPECT_EQ(json::dump(encoded["requirements"]), R"({"runtime":"mlx_llm"})");
}

TEST(TaskAssignmentTest, FullObjectRoundTrips) {
  TaskAssignment a = TaskAssignment::fromJson(json::parse(kFull));
  EXPECT_EQ(a.requirements.split->maxChunks, 40);
  // A present false must stay distinct from an absent flag; an empty optional would not equal
  // false.
  EXPECT_EQ(a.requirements.verifiedModelCacheOnly, false);
  EXPECT_EQ(a.sealedExecution->outputPutURL, "https://sout");
  // The half millisecond must survive, so the lease time cannot be held in whole milliseconds.
  EXPECT_EQ(a.leaseExpiresAt.time_since_epoch().count(), 1700000000123.5);
  EXPECT_EQ(a.maxExecutionSeconds, 600.0);
  Json encoded = a.toJson();
  EXPECT_FALSE(encoded.contains("unknown_key"));
  // Six required and twelve optional top-level keys; the keys inside nested objects are not
  // counted.
  EXPECT_EQ(keysOf(encoded).size(), 18u);
  // Comparing the text covers nested values and key order. It cannot notice a key that the first
  // encoding already dropped, which is why the keys are counted above.
  EXPECT_EQ(json::dump(TaskAssignment::fromJson(encoded).toJson()), json::dump(encoded));
}

TEST(TaskAssignmentTest, DecodeFailures) {
  struct Case {
    // In a merge patch null removes a key, objects merge and other values replace. So
    // {"attempt":null} tests a missing key, and the split case keeps "runtime" while adding a
    // split without its "mode".
    std::string_view edit;  // JSON merge patch applied to the minimal object
    std::string_view path;
  };
  // Paths are dotted from the outermost object. The attempt rows cover a fraction, a string and
  // 1e20, which is beyond the range of a 64-bit integer.
  const Case cases[] = {
      {R"({"attempt":null})", "attempt"},
      {R"({"lease_expires_at":null})", "lease_expires_at"},
      {R"({"priority":"urgent"})", "priority"},
      {R"({"priority":"Batch"})", "priority"},
      {R"({"attempt":2.5})", "attempt"},
      {R"({"attempt":"2"})", "attempt"},
      {R"({"attempt":1e20})", "attempt"},
      {R"({"requirements":{"runtime":null}})", "requirements.runtime"},
      {R"({"requirements":{"split":{"max_chunks":1}}})", "requirements.split.mode"},
      {R"({"requirements":"mlx_llm"})", "requirements"},
      {R"({"unpaid":"yes"})", "unpaid"},
      {R"({"sealed_execution":{"input_uri":"x","output_put_url":"y"}})", "sealed_execution.signed_manifest_json"},
      {R"({"delivery_generation":1.5})", "delivery_generation"},
  };
  for (const auto& c : cases) {
    Json object = json::parse(kMinimal);
    object.merge_patch(json::parse(c.edit));
    EXPECT_EQ(record_test::errorPath([&] { TaskAssignment::fromJson(object); }), c.path) << c.edit;
  }
}

// The nulls are assigned directly because a merge patch would remove the keys instead of leaving
// null in them.
TEST(TaskAssignmentTest, NullOptionalReadsAsAbsent) {
  Json object = json::parse(kMinimal);
  object["unpaid"] = nullptr;
  object["requirements"]["model_id"] = nullptr;
  TaskAssignment a = TaskAssignment::fromJson(object);
  EXPECT_FALSE(a.unpaid.has_value());
  // The same null in a required key must throw. The record decoded earlier is unaffected, so its
  // modelId can still be checked afterwards.
  object["attempt"] = nullptr;
  EXPECT_THROW(TaskAssignment::fromJson(object), JsonError);
  EXPECT_FALSE(a.requirements.modelId.has_value());
  // 1.0 is accepted as an integer because it has no fractional part, unlike the 2.5 refused above.
  EXPECT_EQ(TaskAssignment::fromJson(json::parse(R"({"id":"x","type":"t","requirements":{"runtime":"t"},
      "priority":"standard","attempt":1.0,"lease_expires_at":5})")).attempt, 1);
}

// Passes every check in chatJoinKey and yields "qwen3-4b|public". Each row below changes at most
// one field, so a missing key can be put down to that field alone.
TaskAssignment chatAssignment() {
  TaskAssignment a;
  a.id = "t";
  a.type = "mlx_llm";
  a.requirements.runtime = "mlx_llm";
  a.requirements.modelId = "qwen3-4b";
  a.batchGroup = "public";
  a.executionMode = "marketplace_standard";
  return a;
}

TEST(TaskAssignmentTest, ChatJoinKey) {
  struct Case {
    std::string_view what;
    std::function<void(TaskAssignment&)> edit;
    std::optional<std::string> key;
  };
  const std::string group16 = "c_" + std::string(16, 'a');
  // The group rows sit on both sides of the length limits, counted after "c_": 15 is refused and
  // 16 accepted, 64 accepted and 65 refused. Other rows show that case matters in "Public" and
  // that a differing runtime does not prevent a key.
  const Case cases[] = {
      {"public group", [](TaskAssignment&) {}, "qwen3-4b|public"},
      {"model with bar", [](TaskAssignment& a) { a.requirements.modelId = "a|b"; }, std::nullopt},
      {"group of 15", [](TaskAssignment& a) { a.batchGroup = "c_" + std::string(15, 'a'); }, std::nullopt},
      {"group of 16", [&](TaskAssignment& a) { a.batchGroup = group16; }, "qwen3-4b|" + group16},
      {"group of 64", [](TaskAssignment& a) { a.batchGroup = "c_" + std::string(64, 'Z'); }, "qwen3-4b|c_" + std::string(64, 'Z')},
      {"group of 65", [](TaskAssignment& a) { a.batchGroup = "c_" + std::string(65, 'Z'); }, std::nullopt},
      {"group with dot", [](TaskAssignment& a) { a.batchGroup = "c_abcdefgh.jklmnopq"; }, std::nullopt},
      {"verified flag false", [](TaskAssignment& a) { a.requirements.verifiedModelCacheOnly = false; }, "qwen3-4b|public"},
      {"verified flag true", [](TaskAssignment& a) { a.requirements.verifiedModelCacheOnly = true; }, std::nullopt},
      {"verified mode", [](TaskAssignment& a) { a.executionMode = "marketplace_standard_verified_cache_only"; }, std::nullopt},
      {"sealed", [](TaskAssignment& a) { a.sealedExecution = SealedExecutionAssignment{}; }, std::nullopt},
      {"vlm type", [](TaskAssignment& a) { a.type = "mlx_vlm"; }, std::nullopt},
      {"runtime differs", [](TaskAssignment& a) { a.requirements.runtime = "mlx_vlm"; }, "qwen3-4b|public"},
      {"empty model", [](TaskAssignment& a) { a.requirements.modelId = ""; }, std::nullopt},
      {"no group", [](TaskAssignment& a) { a.batchGroup.reset(); }, std::nullopt},
      {"Public", [](TaskAssignment& a) { a.batchGroup = "Public"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    TaskAssignment a = chatAssignment();
    c.edit(a);
    EXPECT_EQ(a.chatJoinKey(), c.key) << c.what;
  }
}

TEST(TaskAssignmentTest, TerminalDeliveryPayload) {
  struct Case {
    std::optional<std::int64_t> version, generation;
    std::int64_t attempt;
    std::string_view expected;
  };
  // Version 1 takes the generation, or the attempt when there is none. Version 2 and an absent
  // version both drop the key, even though a generation of 7 is set.
  const Case cases[] = {
      {1, 7, 2, R"({"result":"r","delivery_generation":7})"},
      {1, std::nullopt, 2, R"({"result":"r","delivery_generation":2})"},
      {2, 7, 2, R"({"result":"r"})"},
      {std::nullopt, 7, 2, R"({"result":"r"})"},
  };
  for (const auto& c : cases) {
    TaskAssignment a = chatAssignment();
    a.terminalDeliveryVersion = c.version;
    a.deliveryGeneration = c.generation;
    a.attempt = c.attempt;
    // The payload arrives with a stale 99, so the rows prove replacement and removal, not just
    // that a key is added or left out.
    Json payload = json::parse(R"({"result":"r","delivery_generation":99})");
    EXPECT_EQ(json::dump(a.terminalDeliveryPayload(payload)), c.expected);
  }
}

}  // namespace task_assignment_test
}  // namespace tolvane
