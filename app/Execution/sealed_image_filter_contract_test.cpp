/*
 * Tests the sealed image filter contract from request to response. Filter options travel as the
 * JSON part of an XPCVisionOCRPayload bundle with the picture as its document, so the input tests
 * build their bytes with that encoder and then decode them. The output test pins the bundle layout
 * byte for byte and then walks the count and size limits. The last test takes one job through
 * sealing, verification, decryption, output and sealing again, using the manifest that came back
 * from verification.
 */
#include "app/Execution/sealed_image_filter_contract.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_image_filter_contract_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;

// Pairs the given options with one three-byte document, so a row of the table differs from another
// only in its options. The text must be valid JSON, because it is parsed here before the decoder
// under test sees it.
std::string filterPayload(const std::string& optionsJSON) {
  const auto bytes = XPCVisionOCRPayload::encode(json::parse(optionsJSON), {{"a.jpg", {0xFF, 0xD8, 0xFF}}});
  return std::string(bytes.begin(), bytes.end());
}

TEST(SealedImageFilterRequestTest, KeySetAndCap) {
  testing::expectRequestKeySetsAndCaps(
      {"SealedXPCImageFilterContractError", [](auto d) { SealedXPCImageFilterRequest::decode(d); }, false});
}

TEST(SealedImageFilterInputTest, OptionsTable) {
  const Failure invalid{"SealedXPCImageFilterContractError", 2};
  // Repeats one operation n times, with a comma before each copy but the first. ops(0) gives
  // {"ops":[]}, which tests an empty list, not a missing key.
  auto ops = [](std::size_t n, const std::string& op = R"({"op":"sepia","amount":0.5})") {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + op;
    return R"({"ops":[)" + list + "]}";
  };
  // Limits come in pairs, the last accepted value beside one just past it: 8 and 9 operations,
  // brightness -1 and -1.01, blur 50 and 50.5.
  const std::pair<std::string, Failure> cases[] = {
      {ops(1), kPassed},
      {ops(8), kPassed},
      {ops(9), invalid},
      {ops(0), invalid},
      {R"({"ops":[{"op":"sepia","amount":0.5}],"x":1})", invalid},
      {R"({})", invalid},
      {R"({"ops":{"op":"sepia","amount":0.5}})", invalid},
      {ops(1, R"({"op":"sepia","amount":0.5,"x":1})"), invalid},
      {ops(1, R"({"op":"sepia"})"), invalid},
      {ops(1, R"({"op":"grayscale","amount":0.5})"), invalid},
      {ops(1, R"({"op":"grayscale","amount":0})"), kPassed},
      {ops(1, R"({"op":"brightness","amount":-1})"), kPassed},
      {ops(1, R"({"op":"brightness","amount":-1.01})"), invalid},
      {ops(1, R"({"op":"blur","amount":50})"), kPassed},
      {ops(1, R"({"op":"blur","amount":50.5})"), invalid},
      {ops(1, R"({"op":3,"amount":0})"), invalid},
      {ops(1, R"({"op":"sepia","amount":"0.5"})"), invalid},
      {ops(1, R"({"op":"emboss","amount":0})"), invalid},
      {ops(1, R"("sepia")"), invalid},
  };
  for (const auto& [options, expected] : cases) {
    SCOPED_TRACE(options);
    EXPECT_EQ(failureOf([&] { SealedImageFilterInput::decode(filterPayload(options), "task-1"); }), expected);
  }
  const auto decoded = SealedImageFilterInput::decode(filterPayload(ops(2)), "task-1");
  EXPECT_EQ(decoded.request.taskID, "task-1");
  ASSERT_EQ(decoded.request.operations.size(), 2u);
  EXPECT_EQ(decoded.request.operations[0], (XPCImageFilterOperation{"sepia", 0.5}));
  ASSERT_EQ(decoded.bundle.documents.size(), 1u);
  EXPECT_EQ(decoded.bundle.documents[0].bytes, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
  // The options are good here, so the refusal comes from the dot in the task id.
  EXPECT_EQ(failureOf([&] { SealedImageFilterInput::decode(filterPayload(ops(1)), "task.1"); }), invalid);
  // 104,857,601 bytes is 100 MiB plus one.
  EXPECT_EQ(failureOf([&] { SealedImageFilterInput::decode(std::string(104'857'601, 'T'), "task-1"); }), invalid);
  EXPECT_EQ(failureOf([&] { SealedImageFilterInput::decode("TVVOCR02", "task-1"); }), invalid);
}

TEST(SealedImageFilterOutputTest, BundleBytes) {
  const std::string bundle = SealedImageFilterOutput::encode(R"({"images":[]})", 2);
  // payload_bytes is 13 because {"images":[]} has 13 characters, and image_count and usage both
  // repeat the 2 passed to encode.
  const std::string header =
      R"({"content_type":"application/json","engine":"core-image:xpc_v1","image_count":2,)"
      R"("object":"image.filter.result","payload_bytes":13,"usage":{"images":2}})";
  // The header length is four bytes, highest first. Three zeros and one byte are enough only while
  // the header stays under 256 bytes; this one has 151. The zeros need an explicit count, since a
  // plain literal would end at the first of them.
  const std::string expected = std::string("TVIFLO01") + std::string("\0\0\0", 3) +
                               static_cast<char>(header.size()) + header + R"({"images":[]})";
  EXPECT_EQ(bundle, expected);
  const auto view = sealed::unpackOutputBundle(bundle, "TVIFLO01", SealedImageFilterOutput::kHeaderMaxBytes);
  EXPECT_EQ(view.file, R"({"images":[]})");

  const Failure invalidOutput{"SealedXPCImageFilterContractError", 3};
  // The image count runs from 1 to 64 and the payload from 1 byte to 20 MiB (20,971,520 bytes),
  // with both ends of each range included.
  EXPECT_EQ(failureOf([] { SealedImageFilterOutput::encode("{}", 0); }), invalidOutput);
  EXPECT_EQ(failureOf([] { SealedImageFilterOutput::encode("{}", 65); }), invalidOutput);
  EXPECT_EQ(failureOf([] { SealedImageFilterOutput::encode("{}", 64); }), kPassed);
  EXPECT_EQ(failureOf([] { SealedImageFilterOutput::encode("", 1); }), invalidOutput);
  EXPECT_EQ(failureOf([] { SealedImageFilterOutput::encode(std::string(20'971'520, 'x'), 1); }), kPassed);
  EXPECT_EQ(failureOf([] { SealedImageFilterOutput::encode(std::string(20'971'521, 'x'), 1); }), invalidOutput);
}

class SealedImageFilterTest : public testing::SealedJobFixture {};

TEST_F(SealedImageFilterTest, ManifestRulesAndRoundTrip) {
  const Sealed s = seal("task-1", "image_filter", filterPayload(R"({"ops":[{"op":"invert","amount":0}]})"), 4'194'304,
                        [](SealedExecutionManifest& m) {
                          // 20,987,904 is 20 MiB plus 16,384 bytes. It is the highest output
                          // ceiling the rules take, as the edit to 20,987,905 below shows.
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 20'987'904, 4'194'304};
                        });
  const auto request = SealedXPCImageFilterRequest::decode(SealedXPCImageFilterRequest{s.signedManifest, "", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Applies one edit to a fresh copy of the verified manifest, so a false result can come only
  // from that edit and no edit carries over to the next check.
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit) {
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, SealedImageFilterInput::kManifest, std::nullopt);
  };
  EXPECT_TRUE(fits([](auto&) {}));
  EXPECT_FALSE(fits([](auto& c) { c.modelID = "m"; }));
  EXPECT_FALSE(fits([](auto& c) { c.requiredTransport = "memory_messages"; }));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 20'987'905; }));
  EXPECT_FALSE(fits([](auto& c) { c.taskID = "task:1"; }));

  const fs::path plaintextFile = decryptFile(m, s.ciphertext, dir_.path());
  std::ifstream in(plaintextFile, std::ios::binary);
  const auto decoded =
      SealedImageFilterInput::decode(std::string(std::istreambuf_iterator<char>(in), {}), m.taskID);
  EXPECT_EQ(decoded.request.operations.at(0).name, "invert");
  const std::string bundle = SealedImageFilterOutput::encode(R"({"ok":true})", 1);
  // The result goes through a file because the sealing step that follows takes a path. Opening it
  // must give back exactly the bytes that encode returned.
  const fs::path result = sealed::writePrivateResultFile(bundle, SealedImageFilterOutput::kBundleMaxBytes, dir_.path(),
                                                         "tv-sealed-filter-result",
                                                         SealedXPCImageFilterContractError::invalidOutput);
  EXPECT_EQ(sealFileAndOpen(m, result, dir_.path()), bundle);
  // Only the JSON round trip counts here, so the input descriptor is reused for the output. 0.25
  // has an exact binary form, which suits a comparison by equality.
  const SealedXPCImageFilterResponse response{m.taskID, m.input, 0.25, sealed::engineID("image_filter", true)};
  EXPECT_EQ(SealedXPCImageFilterResponse::fromJson(response.toJson()), response);
}

}  // namespace sealed_image_filter_contract_test
}  // namespace tolvane
