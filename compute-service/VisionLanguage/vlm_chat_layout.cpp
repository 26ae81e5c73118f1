/*
 * Turns a prompt and its images into chat input, with the model id alone deciding the order of the
 * parts, and builds the diagnostics record of an answer. Both JSON shapes come from
 * record_mapping::encode with a mapping lambda that fixes the keys and their order. The two halves
 * share no state: userInput prepares a generation, while make needs its stop reason and so belongs
 * after it.
 */
#include "compute-service/VisionLanguage/vlm_chat_layout.h"

#include "platform/crypto/sha256.h"
#include "platform/json/record_mapping.h"

namespace tolvane::vlm {
namespace {

// One part of a user message's content: text, or the place of an image.
struct ContentPart {
  std::string type;
  std::optional<std::string> text;
};
constexpr auto mapContentPart = [](auto& io, auto& r) {
  io.required("type", r.type);
  io.optional("text", r.text);
};

nlohmann::ordered_json textPart(const std::string& prompt) {
  return record_mapping::encode(ContentPart{"text", prompt}, mapContentPart);
}

// The text stays unset rather than empty, so the optional mapping leaves its key out and the part
// encodes as {"type":"image"}.
nlohmann::ordered_json imagePart() { return record_mapping::encode(ContentPart{"image", {}}, mapContentPart); }

constexpr int kDiagnosticsSchemaVersion = 1;
constexpr auto mapDiagnostics = [](auto& io, auto& d) {
  io.required("schema_version", kDiagnosticsSchemaVersion);
  io.required("prompt_sha256", d.promptSHA256);
  io.required("prompt_utf8_bytes", d.promptUTF8Bytes);
  io.required("document_sha256", d.documentSHA256);
  io.required("model_tree_sha256", d.modelTreeSHA256);
  io.required("model_revision", d.modelRevision);
  io.required("stop_reason", d.stopReason);
  io.required("max_tokens", d.maxTokens);
  // Written as null when no budget was requested, so the record has the same nine keys either way.
  io.nullable("requested_max_pixels", d.requestedMaxPixels);
};

}  // namespace

const std::set<std::string>& VLMChatLayout::imageFirstModelIDs() {
  static const std::set<std::string> ids{"glm-ocr", "glm-ocr-8bit"};
  return ids;
}

VLMChatInput VLMChatLayout::userInput(const std::string& modelID, const std::string& prompt,
                                      std::vector<RgbImage> images) {
  VLMChatInput input;
  input.prompt = prompt;
  // Taken before the move below, after which the vector's size can no longer be relied on.
  const std::size_t count = images.size();
  input.images = std::move(images);
  // An id that matches neither branch, even by letter case alone, leaves contentParts unset and
  // the template context empty.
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
  // Counts bytes, not characters: "é" gives 2.
  d.promptUTF8Bytes = static_cast<std::int64_t>(prompt.size());
  // One hash per document in payload order, so a PDF adds a single entry however many pages it
  // has.
  for (const auto& document : documents) d.documentSHA256.push_back(crypto::sha256Hex(document.bytes));
  d.modelTreeSHA256 = std::move(modelTreeSHA256);
  d.modelRevision = std::move(modelRevision);
  d.stopReason = std::move(stopReason);
  d.maxTokens = maxTokens;
  d.requestedMaxPixels = requestedMaxPixels;
  return d;
}

nlohmann::ordered_json VLMGenerationDiagnostics::toJson() const {
  return record_mapping::encode(*this, mapDiagnostics);
}

}  // namespace tolvane::vlm
