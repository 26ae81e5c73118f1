/*
 * Checks the exact JSON that the chat layout and the diagnostics record produce. The layout test
 * runs a table of model ids through userInput with the same prompt and two images, and compares
 * the parts, template context and image order. The diagnostics test compares the whole dump as
 * text, so a renamed, moved or missing key fails it.
 */
#include "compute-service/VisionLanguage/vlm_chat_layout.h"

#include <gtest/gtest.h>

namespace tolvane::vlm {
namespace {

std::vector<RgbImage> images(int n) {
  std::vector<RgbImage> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)].width = i + 1;  // to tell them apart
  return out;
}

TEST(VLMChatLayoutTest, PartsInTheOrderEachModelFamilyReads) {
  struct Row {
    std::string model;
    std::optional<std::string> parts;  // compact JSON, none for the runtime's own layout
    std::string context;
  };
  // Covers the three outcomes: text before images, images before text with thinking off, and no
  // explicit parts at all.
  const Row rows[] = {
      {"olmocr-2-7b", R"([{"type":"text","text":"read"},{"type":"image"},{"type":"image"}])", "{}"},
      {"glm-ocr-8bit", R"([{"type":"image"},{"type":"image"},{"type":"text","text":"read"}])",
       R"({"enable_thinking":false})"},
      {"glm-ocr", R"([{"type":"image"},{"type":"image"},{"type":"text","text":"read"}])",
       R"({"enable_thinking":false})"},
      {"qwen2.5-vl-7b", std::nullopt, "{}"},
      {"OLMOCR-2-7B", std::nullopt, "{}"},  // ids are compared exactly
  };
  for (const Row& r : rows) {
    const VLMChatInput input = VLMChatLayout::userInput(r.model, "read", images(2));
    EXPECT_EQ(input.role, "user") << r.model;
    EXPECT_EQ(input.prompt, "read") << r.model;
    // An assertion rather than an expectation, because the dump below dereferences contentParts.
    ASSERT_EQ(input.contentParts.has_value(), r.parts.has_value()) << r.model;
    if (r.parts) {
      EXPECT_EQ(input.contentParts->dump(), *r.parts) << r.model;
    }
    EXPECT_EQ(input.templateContext.dump(), r.context) << r.model;
    ASSERT_EQ(input.images.size(), 2u) << r.model;
    EXPECT_EQ(input.images[0].width, 1) << "images keep their order";
    EXPECT_EQ(input.images[1].width, 2) << "images keep their order";
  }
}

TEST(VLMGenerationDiagnosticsTest, NineKeysTyingTheAnswerToItsInputs) {
  // A three-page PDF and a JPEG: two documents, whatever the page count.
  const std::vector<XPCVisionOCRPayload::Document> documents{{"scan.pdf", {'a', 'b', 'c'}}, {std::nullopt, {}}};
  // The prompt is one character, "é", in two UTF-8 bytes, so the expected prompt_utf8_bytes of 2
  // tells a byte count from a character count.
  const auto diagnostics = VLMGenerationDiagnostics::make("\xC3\xA9", documents, std::string(64, 'd'), "rev-1",
                                                          "stop_sequence", 256, std::nullopt);
  EXPECT_EQ(diagnostics.toJson().dump(),
            R"({"schema_version":1,)"
            R"("prompt_sha256":"4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c",)"
            R"("prompt_utf8_bytes":2,)"
            R"("document_sha256":["ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
            R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],)"
            R"("model_tree_sha256":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
            R"("model_revision":"rev-1","stop_reason":"stop_sequence","max_tokens":256,"requested_max_pixels":null})");
  // The same record with a pixel budget: the last key now holds a number where the dump above has
  // null, and the count of keys stays at nine.
  const auto withBudget =
      VLMGenerationDiagnostics::make("x", documents, "t", "r", "length", 1, std::int64_t{50'176}).toJson();
  EXPECT_EQ(withBudget.size(), 9u);
  EXPECT_EQ(withBudget["requested_max_pixels"], 50'176);
}

}  // namespace
}  // namespace tolvane::vlm
