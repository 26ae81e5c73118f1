#include "compute-service/VisionLanguage/vlm_chat_layout.h"

#include "platform/crypto/sha256.h"

namespace tolvane::vlm {
namespace {

nlohmann::ordered_json textPart(const std::string& prompt) {
  nlohmann::ordered_json part;
  part["type"] = "text";
  part["text"] = prompt;
  return part;
}

nlohmann::ordered_json imagePart() {
  nlohmann::ordered_json part;
  part["type"] = "image";
  return part;
}

}  // namespace

const std::set<std::string>& VLMChatLayout::imageFirstModelIDs() {
  static const std::set<std::string> ids{"glm-ocr", "glm-ocr-8bit"};
  return ids;
}

VLMChatInput VLMChatLayout::userInput(const std::string& modelID, const std::string& prompt,
                                      std::vector<RgbImage> images) {
  VLMChatInput input;
  input.prompt = prompt;
  const std::size_t count = images.size();
  input.images = std::move(images);
  if (modelID == kTextFirstModelID) {
    input.contentParts = nlohmann::ordered_json::array({textPart(prompt)});
    for (std::size_t i = 0; i < count; ++i) input.contentParts->push_back(imagePart());
  } else if (imageFirstModelIDs().count(modelID) != 0) {
    input.contentParts = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < count; ++i) input.contentParts->push_back(imagePart());
    input.contentParts->push_back(textPart(prompt));
    input.templateContext["enable_thinking"] = false;
  }
  return input;
}

VLMGenerationDiagnostics VLMGenerationDiagnostics::make(const std::string& prompt,
                                                        const std::vector<XPCVisionOCRPayload::Document>& documents,
                                                        std::string modelTreeSHA256, std::string modelRevision,
                                                        std::string stopReason, std::int64_t maxTokens,
                                                        std::optional<std::int64_t> requestedMaxPixels) {
  VLMGenerationDiagnostics d;
  d.promptSHA256 = crypto::sha256Hex(prompt);
  d.promptUTF8Bytes = static_cast<std::int64_t>(prompt.size());
  for (const auto& document : documents) d.documentSHA256.push_back(crypto::sha256Hex(document.bytes));
  d.modelTreeSHA256 = std::move(modelTreeSHA256);
  d.modelRevision = std::move(modelRevision);
  d.stopReason = std::move(stopReason);
  d.maxTokens = maxTokens;
  d.requestedMaxPixels = requestedMaxPixels;
  return d;
}

nlohmann::ordered_json VLMGenerationDiagnostics::jsonObject() const {
  nlohmann::ordered_json o;
  o["schema_version"] = 1;
  o["prompt_sha256"] = promptSHA256;
  o["prompt_utf8_bytes"] = promptUTF8Bytes;
  o["document_sha256"] = documentSHA256;
  o["model_tree_sha256"] = modelTreeSHA256;
  o["model_revision"] = modelRevision;
  o["stop_reason"] = stopReason;
  o["max_tokens"] = maxTokens;
  o["requested_max_pixels"] = requestedMaxPixels ? nlohmann::ordered_json(*requestedMaxPixels) : nullptr;
  return o;
}

}  // namespace tolvane::vlm
