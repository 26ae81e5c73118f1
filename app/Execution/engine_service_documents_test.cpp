#include "app/Execution/engine_service_documents.h"

#include <gtest/gtest.h>

namespace tolvane::engine_documents {
namespace {

// The engine reads numbers either way; the wire keeps whole values integral
// and a fraction exact, and a seed left to the engine is null.
TEST(EngineServiceDocumentsTest, SamplingNumbersAndSeed) {
  struct Case {
    double temperature;
    double topP;
    std::optional<std::int64_t> seed;
    const char* wire;
  };
  const Case cases[] = {
      {0, 1, 0, R"({"temperature":0,"top_p":1,"seed":0,"stop":[]})"},
      {0.7, 0.95, std::nullopt, R"({"temperature":0.7,"top_p":0.95,"seed":null,"stop":[]})"},
      {2, 0.5, 42, R"({"temperature":2,"top_p":0.5,"seed":42,"stop":[]})"},
  };
  for (const Case& c : cases) {
    const Sampling sampling{c.temperature, c.topP, c.seed, {}};
    EXPECT_EQ(sampling.toJson().dump(), c.wire) << c.wire;
  }
}

// What one caller leaves empty is not written; the rest keeps its order.
TEST(EngineServiceDocumentsTest, EmptyMembersAreLeftOut) {
  const ModelConfig model{{"m", "r", "sha256:d", "base"}, "/models/m", std::nullopt, std::nullopt, true};
  const ServiceConfig config{{model}, "auto", 2048, std::nullopt, 0, "rev", std::nullopt};
  EXPECT_EQ(json::dump(encode(config)),
            R"({"models":[{"id":"m","revision":"r","artifact_digest":"sha256:d","adapter_id":"base",)"
            R"("directory":"/models/m","accepts_rgb_images":true}],"backend":"auto","max_context":2048,)"
            R"("text_flush_ms":0,"runtime_revision":"rev"})");

  StartRequest start;
  start.requestId = "q";
  start.taskId = "t";
  start.operation = "vlm.generate";
  start.memory.maxRuntimeMemoryBytes = 268'435'456;
  start.images = std::vector<ImageAttachment>{{"rgb8", 2, 1, 6}};
  const json::Json document = encode(start);
  EXPECT_FALSE(document.contains("image"));
  EXPECT_EQ(document["images"].dump(), R"([{"format":"rgb8","width":2,"height":1,"byte_length":6}])");
  EXPECT_EQ(document["memory"].dump(), R"({"max_runtime_memory_bytes":268435456,"ssd_offload":"disabled"})");
  EXPECT_EQ(document["objective"].dump(),
            R"({"workload_class":"interactive","context_tokens":0,"max_output_tokens":0,"batch_size":1})");
  EXPECT_EQ(document.begin().key(), "schema_version");
}

}  // namespace
}  // namespace tolvane::engine_documents
