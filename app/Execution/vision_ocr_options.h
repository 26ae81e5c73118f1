// The settings of one text-recognition job, read leniently from the free-form
// "options" object of its multi-document payload: unknown keys, values of the
// wrong type and values out of range keep the defaults; parsing never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane {

struct VisionOCROptions {
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;  // fractions of the image, y from the bottom
    friend bool operator==(const Rect&, const Rect&) = default;
  };
  enum class OutputFormat { text, blocks, markdown };

  std::vector<std::string> languages{"en-US"};
  bool autoDetectLanguage = false;
  bool usesLanguageCorrection = true;
  std::vector<std::string> customWords;
  std::optional<float> minimumTextHeight;
  std::optional<Rect> regionOfInterest;
  bool fast = false;
  OutputFormat outputFormat = OutputFormat::blocks;
  std::int64_t maxPages = 64;
  double dpi = 200.0;

  friend bool operator==(const VisionOCROptions&, const VisionOCROptions&) = default;

  static const VisionOCROptions& defaults();
  // `options` is the payload's options object (any other value reads as an
  // empty one); `hardPageCap` bounds "max_pages" and is its value when absent.
  static VisionOCROptions parse(const json::Json& options, std::int64_t hardPageCap);
  // The options object the runner sends: the eight settings always, the
  // minimum text height and the region only when set.
  json::Json normalized() const;
};

// The result's warning for recognised pages (numbered from 1) whose text came
// out empty, so that an unreadable scan is never silent success: {"code":
// "no_text_found", "message": ..., "pages": [...]}; none when every page
// has text.
std::optional<json::Json> noTextWarning(const std::vector<std::int64_t>& emptyPages);

// "text", "blocks" or "markdown"; the reverse gives none for any other string.
const char* rawValue(VisionOCROptions::OutputFormat format);
std::optional<VisionOCROptions::OutputFormat> outputFormatFromRaw(const std::string& raw);

}  // namespace tolvane
