// The text recogniser behind the OCR worker: Tesseract's LSTM engine over one
// upright picture, giving one observation per text line. Tesseract stays
// behind this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/documents/document_images.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::documents {

struct RecognitionSettings {
  std::vector<std::string> languages;  // as requested ("en-US", "fr-FR", ...)
  bool usesLanguageCorrection = true;
  std::vector<std::string> customWords;
  std::optional<float> minimumTextHeight;  // fraction of the image height
  // Fractions of the image, y measured from the bottom.
  struct Region {
    double x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Region> regionOfInterest;
  // Where the custom words are written for the engine (a private directory).
  std::filesystem::path scratch;
};

// One recognised line: its text, the engine's confidence (0..1) and its box
// as fractions of the image with the origin at the lower-left corner.
struct Observation {
  std::string text;
  float confidence = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

// The recogniser could not start or read a page.
class RecognitionError : public DomainError {
 public:
  explicit RecognitionError(const std::string& description)
      : DomainError(error_domain::kTextRecognition, 0, description) {}
};

// How long one page may take to recognise.
inline constexpr int kPageDeadlineMilliseconds = 120'000;

// One engine set up for a job's settings, reused for each of its pages.
class TextRecognizer {
 public:
  // Throws RecognitionError when the engine cannot start with these languages.
  explicit TextRecognizer(const RecognitionSettings& settings);
  ~TextRecognizer();
  TextRecognizer(const TextRecognizer&) = delete;
  TextRecognizer& operator=(const TextRecognizer&) = delete;

  // Lines in the engine's order. A stop request ends the page with
  // exec::CancellationError; a page past its deadline or an engine failure
  // with RecognitionError.
  std::vector<Observation> recognize(const vlm::RgbImage& image, const std::stop_token& stop);

  // The request's languages the engine has data for, in the engine's codes
  // ("eng+fra"); English when none has.
  static std::string engineLanguages(const std::vector<std::string>& requested);
  // The language identifiers whose data is installed, in a fixed order.
  static std::vector<std::string> supportedLanguages();

 private:
  struct Engine;
  Engine* engine_;
  RecognitionSettings settings_;
};

}  // namespace tolvane::documents
