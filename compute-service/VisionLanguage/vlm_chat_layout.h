// How a vision-language prompt and its images are laid out in the chat input
// of the language-model runtime, and the diagnostics record that ties an
// answer to the exact inputs it was computed from.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compute-service/VisionLanguage/vlm_document_decoder.h"

namespace tolvane::vlm {

// One user message. With explicit parts the content is the list of parts in
// the order the model's chat template expects ({"type":"text","text":...} and
// {"type":"image"}); the images travel beside it in the same order as the
// image parts. Without explicit parts the runtime's own message for the model
// places the images.
struct VLMChatInput {
  std::string role = "user";
  std::optional<nlohmann::ordered_json> contentParts;
  std::string prompt;
  std::vector<RgbImage> images;
  // Extra values for the chat template; an empty object when there are none.
  nlohmann::ordered_json templateContext = nlohmann::ordered_json::object();
};

struct VLMChatLayout {
  // Document-reading models that want their images before the text, with
  // thinking switched off.
  static const std::set<std::string>& imageFirstModelIDs();
  // The document-reading model that wants its text first.
  static constexpr const char* kTextFirstModelID = "olmocr-2-7b";

  static VLMChatInput userInput(const std::string& modelID, const std::string& prompt, std::vector<RgbImage> images);
};

struct VLMGenerationDiagnostics {
  std::string promptSHA256;
  std::int64_t promptUTF8Bytes = 0;
  std::vector<std::string> documentSHA256;
  std::string modelTreeSHA256;
  std::string modelRevision;
  std::string stopReason;
  std::int64_t maxTokens = 0;
  std::optional<std::int64_t> requestedMaxPixels;

  // From the request's prompt, the payload's documents (a PDF as one whole
  // file) and what the generation reports.
  static VLMGenerationDiagnostics make(const std::string& prompt,
                                       const std::vector<XPCVisionOCRPayload::Document>& documents,
                                       std::string modelTreeSHA256, std::string modelRevision, std::string stopReason,
                                       std::int64_t maxTokens, std::optional<std::int64_t> requestedMaxPixels);

  // The nine keys of a result's "diagnostics", in their order.
  nlohmann::ordered_json toJson() const;
};

}  // namespace tolvane::vlm
