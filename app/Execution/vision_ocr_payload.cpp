/*
 * Packs several documents and their options into one byte buffer and unpacks it again. The buffer
 * holds an eight-byte magic, a four-byte big-endian manifest length, the JSON manifest, and then
 * the documents' bytes back to back. No offsets are stored: the order and lengths in the manifest
 * alone locate each document, so both directions must walk the entries in the same order. The
 * encoder cleans filenames, while the decoder refuses those that break its rules.
 */
#include "app/Execution/vision_ocr_payload.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/Execution/vision_ocr_contract.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

using Case = XPCVisionOCRContractError;

[[noreturn]] void fail(Case c) { contracts::raise(c); }

std::uint32_t readBigEndian32(const std::uint8_t* p) {
  // Each byte is widened before the shift, so a high first byte cannot overflow a signed int.
  // Bytes 0, 0, 1, 2 give 258.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Takes one document at `offset` and moves `offset` and `total` past it, so calls must follow the
// manifest's order.
XPCVisionOCRPayload::Document readDocument(const json::Json& entry, std::span<const std::uint8_t> data,
                                           std::size_t& offset, std::uint64_t& total) {
  if (!entry.is_object()) fail(Case::invalidInput);
  for (const auto& item : entry.items()) {
    if (item.key() != "byte_length" && item.key() != "filename") fail(Case::invalidInput);
  }
  auto lengthIt = entry.find("byte_length");
  if (lengthIt == entry.end()) fail(Case::invalidInput);
  std::int64_t length = 0;
  try {
    length = json::asInt<std::int64_t>(*lengthIt, "byte_length");
  } catch (const json::JsonError&) {
    fail(Case::invalidInput);
  }
  // Bounds the length before the cast to size_t; this also refuses negative and empty documents.
  if (length < 1 || static_cast<std::uint64_t>(length) > XPCVisionOCRPayload::kMaxTotalBytes) fail(Case::invalidInput);
  auto size = static_cast<std::size_t>(length);
  // Compared with the bytes left rather than by adding to `offset`, so nothing can overflow. The
  // subtraction cannot wrap, because `offset` starts inside the data and grows only by sizes that
  // passed this test.
  if (size > data.size() - offset) fail(Case::invalidInput);

  XPCVisionOCRPayload::Document document;
  auto nameIt = entry.find("filename");
  // A filename that is no string counts as no name and is not an error.
  if (nameIt != entry.end() && nameIt->is_string()) {
    const auto& name = nameIt->get_ref<const std::string&>();
    if (name.find_first_of("/\\") != std::string::npos) fail(Case::invalidInput);
    if (unicode::graphemeCount(name) > XPCVisionOCRPayload::kMaxFilenameCharacters) fail(Case::invalidInput);
    document.filename = name;
  }
  // Each length may be within the limit while the sum is not. That has its own error case, raised
  // before the bytes are copied.
  if (total + size > XPCVisionOCRPayload::kMaxTotalBytes) fail(Case::inputTooLarge);
  document.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(offset),
                        data.begin() + static_cast<std::ptrdiff_t>(offset + size));
  offset += size;
  total += size;
  return document;
}

bool isWebUrl(std::string_view name) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    // Only `name` is folded to lower case, so prefixes must be given in lower case. The name must
    // be longer than the prefix: a bare scheme does not count.
    return name.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), name.begin(),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); });
  };
  return startsWithNoCase("http://") || startsWithNoCase("https://");
}

}  // namespace

XPCVisionOCRPayload::Decoded XPCVisionOCRPayload::decode(std::span<const std::uint8_t> data) {
  // The size test comes first, so the magic and the length can be read without running past the
  // end.
  if (data.size() <= 12 || !std::equal(magic.begin(), magic.end(), data.begin())) fail(Case::invalidInput);
  std::uint32_t headerLength = readBigEndian32(data.data() + 8);
  if (headerLength < 1 || headerLength > kMaxManifestBytes) fail(Case::invalidInput);
  std::size_t headerEnd = 12 + std::size_t{headerLength};
  // Equality fails too, since at least one document byte must follow the manifest.
  if (headerEnd >= data.size()) fail(Case::invalidInput);

  json::Json manifest;
  try {
    manifest = json::parse(std::string_view(reinterpret_cast<const char*>(data.data()) + 12, headerLength));
  } catch (const json::JsonError&) {
    fail(Case::invalidInput);
  }
  // Exactly two members, together with both lookups below, rules out any other key.
  if (!manifest.is_object() || manifest.size() != 2) fail(Case::invalidInput);
  auto options = manifest.find("options");
  auto documents = manifest.find("documents");
  if (options == manifest.end() || documents == manifest.end()) fail(Case::invalidInput);
  if (!options->is_object()) fail(Case::invalidInput);
  if (!documents->is_array() || documents->empty() || documents->size() > kMaxDocuments) fail(Case::invalidInput);
  // A pass of its own, so that a wrong entry fails before any document is copied.
  for (const auto& entry : *documents) {
    if (!entry.is_object()) fail(Case::invalidInput);
  }

  Decoded decoded;
  decoded.options = std::move(*options);
  decoded.documents.reserve(documents->size());
  std::size_t offset = headerEnd;
  std::uint64_t total = 0;
  for (const auto& entry : *documents) decoded.documents.push_back(readDocument(entry, data, offset, total));
  // The documents must use up the data exactly; leftover bytes mean that lengths and content
  // disagree.
  if (offset != data.size()) fail(Case::invalidInput);
  return decoded;
}

std::string XPCVisionOCRPayload::cleanFilename(std::string_view name) {
  if (isWebUrl(name)) {
    std::size_t authority = name.find("//") + 2;
    std::size_t pathStart = name.find('/', authority);
    name = pathStart == std::string_view::npos ? std::string_view() : name.substr(pathStart);
    // The query goes before the last separator is sought, as it may contain slashes. A path "/a/b
    // c.pdf?x=1" is cut to "/a/b c.pdf", then "b c.pdf", and ends as "b_c.pdf".
    name = name.substr(0, name.find_first_of("?#"));
  }
  std::size_t lastSeparator = name.find_last_of("/\\");
  if (lastSeparator != std::string_view::npos) name.remove_prefix(lastSeparator + 1);

  std::string cleaned;
  cleaned.reserve(name.size());
  std::int32_t i = 0;
  auto length = static_cast<std::int32_t>(name.size());
  while (i < length) {
    std::int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past one whole character and sets `c` negative for ill-formed UTF-8, which then
    // becomes an underscore. Combining marks are not letters, so an e followed by a separate
    // accent becomes "e_".
    U8_NEXT(name.data(), i, length, c);
    bool keep = c >= 0 && (u_isalpha(c) || u_isdigit(c) || c == '.' || c == '_' || c == '-');
    if (keep) {
      cleaned.append(name.data() + start, static_cast<std::size_t>(i - start));
    } else {
      cleaned.push_back('_');
    }
  }
  // Cut last and counted in graphemes, the unit in which the decoder checks the same limit.
  return unicode::truncateGraphemes(cleaned, kMaxFilenameCharacters);
}

std::vector<std::uint8_t> XPCVisionOCRPayload::encode(const json::Json& options, const std::vector<Document>& documents) {
  if (documents.empty() || documents.size() > kMaxDocuments) fail(Case::invalidInput);
  std::uint64_t total = 0;
  for (const auto& document : documents) {
    // Bounding each size first keeps the sum from overflowing. A single oversized document is
    // therefore invalidInput, and only the sum gives inputTooLarge.
    if (document.bytes.empty() || document.bytes.size() > kMaxTotalBytes) fail(Case::invalidInput);
    total += document.bytes.size();
  }
  if (total > kMaxTotalBytes) fail(Case::inputTooLarge);

  // nlohmann::json keeps object keys sorted, which gives the sorted manifest.
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& document : documents) {
    nlohmann::json entry = {{"byte_length", document.bytes.size()}};
    if (document.filename) {
      std::string cleaned = cleanFilename(*document.filename);
      // A name with nothing left, as from a web address without a path, is omitted rather than
      // sent empty.
      if (!cleaned.empty()) entry["filename"] = std::move(cleaned);
    }
    entries.push_back(std::move(entry));
  }
  nlohmann::json sorted = {{"documents", std::move(entries)}, {"options", nlohmann::json(options)}};
  std::string manifest = json::dump(json::Json(sorted));
  if (manifest.empty() || manifest.size() > kMaxManifestBytes) fail(Case::invalidInput);
  // The limit covers the whole buffer, so documents that just fit by themselves can still fail
  // here once the header is added.
  if (12 + manifest.size() + total > kMaxTotalBytes) fail(Case::inputTooLarge);

  std::vector<std::uint8_t> out;
  out.reserve(12 + manifest.size() + total);
  out.insert(out.end(), magic.begin(), magic.end());
  auto h = static_cast<std::uint32_t>(manifest.size());
  // Most significant byte first, matching readBigEndian32; the cast keeps the low eight bits of
  // each shift.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(h >> shift));
  out.insert(out.end(), manifest.begin(), manifest.end());
  for (const auto& document : documents) out.insert(out.end(), document.bytes.begin(), document.bytes.end());
  return out;
}

}  // namespace tolvane
