/*
 * Pins down the byte format and the limits that XPCVisionOCRPayload reads and writes. Decode tests
 * build their input as raw bytes, mostly through payload, and so can hold framing that the encoder
 * would not produce. The refusal tests compare the raised case, with no value standing for
 * success, so they tell inputTooLarge from invalidInput. Several limits are tried on both sides,
 * at the last accepted value and the first refused one.
 */
#include "app/Execution/vision_ocr_payload.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"
#include "app/Execution/vision_ocr_contract.h"

namespace tolvane {
namespace vision_ocr_payload_test {

using Bytes = std::vector<std::uint8_t>;
using Case = XPCVisionOCRContractError;

// Copies the characters without a terminating zero, so the result has exactly as many bytes as the
// text.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Magic, big-endian length `headerLength` (the manifest's own size by
// default), manifest, then the bodies.
Bytes payload(std::string_view manifest, std::string_view bodies, std::optional<std::uint32_t> headerLength = {}) {
  // An explicit headerLength changes only the length field; the manifest still goes in whole,
  // which lets a test make the two disagree.
  std::uint32_t h = headerLength.value_or(static_cast<std::uint32_t>(manifest.size()));
  Bytes out = bytesOf("TVVOCR02");
  // Most significant byte first: a length of 94 is written as 00 00 00 5e.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(h >> shift));
  out.insert(out.end(), manifest.begin(), manifest.end());
  out.insert(out.end(), bodies.begin(), bodies.end());
  return out;
}

// Gives the contract error case that decode raises, or no value when it accepts the data.
std::optional<Case> decodeFailure(const Bytes& data) {
  return testing::raisedCase<Case>([&] { XPCVisionOCRPayload::decode(data); });
}

// The frame is spelled out by hand rather than built by payload, so a mistake in that helper
// cannot hide one in decode.
TEST(XPCVisionOCRPayloadTest, DecodesGoldenPayload) {
  Bytes data = {'T', 'V', 'V', 'O', 'C', 'R', '0', '2', 0x00, 0x00, 0x00, 0x5e};
  std::string manifest =
      R"({"documents":[{"byte_length":2,"filename":"a.png"},{"byte_length":3}],"options":{"lang":"en"}})";
  // Guards the length byte typed above: an edit to the manifest text stops here instead of showing
  // up as a framing error.
  ASSERT_EQ(manifest.size(), 0x5eu);
  data.insert(data.end(), manifest.begin(), manifest.end());
  // Five body bytes for lengths 2 and 3: the first document takes "AB" and the second "xyz", with
  // nothing between them.
  for (char c : std::string("ABxyz")) data.push_back(static_cast<std::uint8_t>(c));

  auto decoded = XPCVisionOCRPayload::decode(data);
  EXPECT_EQ(decoded.options, json::parse(R"({"lang":"en"})"));
  ASSERT_EQ(decoded.documents.size(), 2u);
  EXPECT_EQ(decoded.documents[0], (XPCVisionOCRPayload::Document{"a.png", bytesOf("AB")}));
  EXPECT_EQ(decoded.documents[1], (XPCVisionOCRPayload::Document{std::nullopt, bytesOf("xyz")}));
}

// The option keys are given as z before a and y before b, and have to come out sorted at both
// levels. The first name also loses its directory and has its space replaced.
TEST(XPCVisionOCRPayloadTest, EncodesGoldenPayloadWithSortedKeys) {
  json::Json options = json::parse(R"({"z":1,"a":{"y":true,"b":null}})");
  Bytes data = XPCVisionOCRPayload::encode(
      options, {{"dir/scan 1.PDF", bytesOf("%PDF")}, {std::nullopt, bytesOf("x")}, {"", bytesOf("y")}});
  std::string manifest =
      R"({"documents":[{"byte_length":4,"filename":"scan_1.PDF"},{"byte_length":1},{"byte_length":1}],)"
      R"("options":{"a":{"b":null,"y":true},"z":1}})";
  EXPECT_EQ(data, payload(manifest, "%PDFxy"));

  // The way back shows what encoding changes: the third document went in with an empty name and
  // returns with none, because the writer leaves the field out.
  auto decoded = XPCVisionOCRPayload::decode(data);
  EXPECT_EQ(decoded.options, json::parse(R"({"a":{"b":null,"y":true},"z":1})"));
  EXPECT_EQ(decoded.documents[0].filename, "scan_1.PDF");
  EXPECT_EQ(decoded.documents[2].filename, std::nullopt);
}

// The manifests here are well formed, so the refusals come from the magic, the length field or the
// number of body bytes.
TEST(XPCVisionOCRPayloadTest, RejectsMalformedFraming) {
  const std::string manifest = R"({"options":{},"documents":[{"byte_length":1}]})";
  // A header that announces a one-byte manifest with nothing after it, 12 bytes in all.
  Bytes twelve = payload("", "", 1);
  Bytes badMagic = payload(manifest, "x");
  // Index 7 is the last byte of the magic, so a comparison that stopped short of it would let this
  // row through.
  badMagic[7] = '3';
  struct Row {
    const char* name;
    Bytes data;
  } rows[] = {
      {"exactly 12 bytes", twelve},
      {"magic differs in last byte", badMagic},
      {"header length 0", payload(manifest, "x", 0)},
      {"header length 65537", payload(manifest, "x", 65'537)},
      {"header reaches end of data", payload(manifest, "")},
      {"header longer than data", payload(manifest, "x", static_cast<std::uint32_t>(manifest.size() + 5))},
      {"one trailing byte", payload(manifest, "xy")},
      {"one byte short", payload(R"({"options":{},"documents":[{"byte_length":2}]})", "x")},
  };
  for (const auto& row : rows) EXPECT_EQ(decodeFailure(row.data), Case::invalidInput) << row.name;
}

// The framing is right in these cases and one body byte is supplied, which leaves the manifest as
// the reason for refusal. The rows cover wrong types, unknown or repeated keys, missing or
// out-of-range lengths, path separators in names and JSON cut off before its last brace.
TEST(XPCVisionOCRPayloadTest, RejectsMalformedManifest) {
  const char* manifests[] = {
      R"([{"byte_length":1}])",
      R"({"options":{},"documents":[{"byte_length":1}],"extra":1})",
      R"({"options":null,"documents":[{"byte_length":1}]})",
      R"({"options":"x","documents":[{"byte_length":1}]})",
      R"({"options":{},"documents":[]})",
      R"({"options":{},"documents":[{"byte_length":1},3]})",
      R"({"options":{},"options":{},"documents":[{"byte_length":1}]})",
      R"({"options":{},"documents":[{"byte_length":0}]})",
      R"({"options":{},"documents":[{"byte_length":104857601}]})",
      R"({"options":{},"documents":[{"byte_length":2.5}]})",
      R"({"options":{},"documents":[{"byte_length":"1"}]})",
      R"({"options":{},"documents":[{"filename":"a"}]})",
      R"({"options":{},"documents":[{"byte_length":1,"mime":"x"}]})",
      R"({"options":{},"documents":[{"byte_length":1,"filename":"a/b"}]})",
      R"({"options":{},"documents":[{"byte_length":1,"filename":"a\\b"}]})",
      R"({"options":{},"documents":[{"byte_length":1}])",
  };
  for (const char* manifest : manifests) EXPECT_EQ(decodeFailure(payload(manifest, "x")), Case::invalidInput) << manifest;

  // 65 documents, one over the limit, with 65 body bytes so that the lengths still add up and the
  // count alone is at fault.
  std::string tooMany = R"({"options":{},"documents":[)";
  for (int i = 0; i < 65; ++i) tooMany += std::string(i ? "," : "") + R"({"byte_length":1})";
  tooMany += "]}";
  EXPECT_EQ(decodeFailure(payload(tooMany, std::string(65, 'x'))), Case::invalidInput);
}

// A name is treated in three ways: a fitting string is kept as it stands, even when empty; null or
// a number counts as no name; a string that is too long makes the whole payload invalid.
TEST(XPCVisionOCRPayloadTest, FilenameRulesAtTheirBoundaries) {
  auto decodeName = [](const std::string& filenameJson) {
    return XPCVisionOCRPayload::decode(
               payload(R"({"options":{},"documents":[{"byte_length":1,"filename":)" + filenameJson + "}]}", "x"))
        .documents[0]
        .filename;
  };
  EXPECT_EQ(decodeName(R"("Report.PDF")"), "Report.PDF");
  EXPECT_EQ(decodeName(R"("")"), "");
  EXPECT_EQ(decodeName("null"), std::nullopt);
  EXPECT_EQ(decodeName("7"), std::nullopt);
  EXPECT_EQ(decodeName('"' + std::string(255, 'a') + '"'), std::string(255, 'a'));
  EXPECT_EQ(decodeFailure(payload(R"({"options":{},"documents":[{"byte_length":1,"filename":")" + std::string(256, 'a') +
                                      R"("}]})",
                                  "x")),
            Case::invalidInput);
  // Characters are grapheme clusters: 255 "e" + combining acute pass though over 255 bytes.
  std::string accented;
  // Each round adds three bytes, so the name is 765 bytes long yet counts as 255 characters.
  for (int i = 0; i < 255; ++i) accented += "e\xCC\x81";
  EXPECT_EQ(decodeName('"' + accented + '"'), accented);
}

TEST(XPCVisionOCRPayloadTest, HeaderLengthAtCap) {
  std::string manifest = R"({"options":{"pad":")";
  std::string tail = R"("},"documents":[{"byte_length":1}]})";
  // Pads the manifest to the exact limit: 19 bytes before the padding and 35 after it leave 65,482
  // for the letter p. The refused neighbour, 65,537, is in RejectsMalformedFraming.
  manifest += std::string(65'536 - manifest.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(manifest.size(), 65'536u);
  EXPECT_EQ(XPCVisionOCRPayload::decode(payload(manifest, "x")).documents.size(), 1u);
}

// Uses the full 64 documents, each with a different body byte, so a swapped or shifted document is
// noticed. Only odd positions have names, which shows that a name stays with its own document.
TEST(XPCVisionOCRPayloadTest, SixtyFourDocumentsKeepTheirOrderAndNames) {
  std::string manifest = R"({"options":{},"documents":[)";
  std::string bodies;
  for (int i = 0; i < 64; ++i) {
    manifest += std::string(i ? "," : "") + R"({"byte_length":1)" +
                (i % 2 ? std::string(R"(,"filename":"f)") + std::to_string(i) + "\"" : "") + "}";
    bodies.push_back(static_cast<char>('0' + i));
  }
  manifest += "]}";
  auto decoded = XPCVisionOCRPayload::decode(payload(manifest, bodies));
  ASSERT_EQ(decoded.documents.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(decoded.documents[i].bytes, Bytes{static_cast<std::uint8_t>('0' + i)});
    EXPECT_EQ(decoded.documents[i].filename, i % 2 ? std::optional<std::string>("f" + std::to_string(i)) : std::nullopt);
  }
}

// The case depends on where the limit is passed. Two lengths of 60 MiB are each allowed but come
// to 120 MiB together, which is inputTooLarge; a single length of 120 MiB is out of range by
// itself, which is invalidInput. Two of 50 MiB meet the limit exactly and are accepted.
TEST(XPCVisionOCRPayloadTest, TotalSizeCap) {
  constexpr std::size_t MiB = 1 << 20;
  std::string twoOf60 = R"({"options":{},"documents":[{"byte_length":62914560},{"byte_length":62914560}]})";
  EXPECT_EQ(decodeFailure(payload(twoOf60, std::string(120 * MiB, 'x'))), Case::inputTooLarge);
  std::string oneOf120 = R"({"options":{},"documents":[{"byte_length":125829120}]})";
  EXPECT_EQ(decodeFailure(payload(oneOf120, std::string(120 * MiB, 'x'))), Case::invalidInput);
  std::string exactlyCap = R"({"options":{},"documents":[{"byte_length":52428800},{"byte_length":52428800}]})";
  EXPECT_EQ(XPCVisionOCRPayload::decode(payload(exactlyCap, std::string(100 * MiB, 'x'))).documents.size(), 2u);
}

TEST(XPCVisionOCRPayloadTest, EncodeRefusals) {
  using Document = XPCVisionOCRPayload::Document;
  auto encodeFailure = [](const json::Json& options, const std::vector<Document>& documents) {
    return testing::raisedCase<Case>([&] { XPCVisionOCRPayload::encode(options, documents); });
  };
  json::Json empty = json::Json::object();
  EXPECT_EQ(encodeFailure(empty, {}), Case::invalidInput);
  EXPECT_EQ(encodeFailure(empty, std::vector<Document>(65, Document{std::nullopt, bytesOf("x")})), Case::invalidInput);
  // An empty body is refused on writing, as a byte_length of 0 is on reading.
  EXPECT_EQ(encodeFailure(empty, {{std::nullopt, {}}}), Case::invalidInput);
  // 64 documents pass where 65 failed just above, which fixes the limit from both sides.
  EXPECT_EQ(encodeFailure(empty, std::vector<Document>(64, Document{std::nullopt, bytesOf("x")})), std::nullopt);
  // The padding alone is longer than the 65,536 bytes a manifest may have.
  json::Json big = {{"pad", std::string(70'000, 'p')}};
  EXPECT_EQ(encodeFailure(big, {{std::nullopt, bytesOf("x")}}), Case::invalidInput);
  Bytes half(50 * (1 << 20), 'x');
  EXPECT_EQ(encodeFailure(empty, {{std::nullopt, half}, {std::nullopt, half}}), Case::inputTooLarge);
  // JSON has no form for NaN, so the failure comes from the writer and keeps its own type instead
  // of becoming a contract error.
  EXPECT_THROW(XPCVisionOCRPayload::encode({{"x", std::nan("")}}, {{std::nullopt, bytesOf("x")}}), json::JsonError);
}

// Percent escapes are not decoded: in "img%20x.png" just the percent sign is replaced, giving
// "img_20x.png", and the query and fragment are dropped. A URL without a path yields an empty
// name, not its host, and the scheme is recognised in capitals too. Letters outside ASCII are
// kept.
TEST(XPCVisionOCRPayloadTest, CleanFilename) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"photo.jpg", "photo.jpg"},
      {"/home/me/My Photo (1).jpg", "My_Photo__1_.jpg"},
      {"C:\\scans\\page-2.png", "page-2.png"},
      {"https://example.com/a/b/img%20x.png?size=2#top", "img_20x.png"},
      {"HTTP://example.com", ""},
      {"caf\xC3\xA9.png", "caf\xC3\xA9.png"},
      {"dir/", ""},
      {std::string(300, 'n'), std::string(255, 'n')},
  };
  for (const auto& row : rows) EXPECT_EQ(XPCVisionOCRPayload::cleanFilename(row.in), row.out) << row.in;
}

}  // namespace vision_ocr_payload_test
}  // namespace tolvane
