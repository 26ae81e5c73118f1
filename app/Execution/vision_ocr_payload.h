// The multi-document payload ("TVVOCR02") in which image and document jobs
// pass their input files: magic, big-endian manifest length, JSON manifest,
// then the document bodies back to back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane {

struct XPCVisionOCRPayload {
  static constexpr std::array<std::uint8_t, 8> magic{'T', 'V', 'V', 'O', 'C', 'R', '0', '2'};
  static constexpr std::size_t kMaxManifestBytes = 65'536;
  static constexpr std::size_t kMaxDocuments = 64;
  static constexpr std::uint64_t kMaxTotalBytes = 104'857'600;  // 100 MiB
  static constexpr std::size_t kMaxFilenameCharacters = 255;

  struct Document {
    std::optional<std::string> filename;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Document&) const = default;
  };

  struct Decoded {
    json::Json options;  // always a JSON object
    std::vector<Document> documents;
  };

  // Throws XPCVisionOCRContractError: inputTooLarge when the bodies exceed
  // 100 MiB together, invalidInput for every other defect.
  static Decoded decode(std::span<const std::uint8_t> data);

  // Writes the manifest with sorted keys and "filename" only for a non-empty
  // cleaned name. Throws XPCVisionOCRContractError (invalidInput for a bad
  // document list or manifest size, inputTooLarge over 100 MiB) and passes on
  // json::JsonError from the writer.
  static std::vector<std::uint8_t> encode(const json::Json& options, const std::vector<Document>& documents);

  // The name as the writer records it: the last path component (of a web
  // URL's path, or after the last "/" or "\"), characters other than letters,
  // digits, ".", "_" and "-" replaced by "_", at most 255 characters.
  static std::string cleanFilename(std::string_view name);
};

}  // namespace tolvane
