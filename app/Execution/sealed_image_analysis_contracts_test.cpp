/*
 * Checks the sealed contracts of image analysis, OCR and HEIC conversion at their exact limits and
 * through a full round trip. Small payloads built by one helper feed the decoders, and failures
 * are compared by error domain and number. The fixture test seals a payload, verifies its
 * manifest, tries edited copies of that manifest against the three rule sets, then decrypts the
 * input, seals a result and opens it again.
 */
#include "app/Execution/sealed_image_analysis_contracts.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_contract_test_support.h"
#include "app/Execution/vision_ocr_contract.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_image_analysis_contracts_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;

// Builds a payload with the given options and one three-byte document. The options string has to
// be valid JSON, as it is parsed before encoding.
std::string imagePayload(const std::string& optionsJSON) {
  const auto bytes = XPCVisionOCRPayload::encode(json::parse(optionsJSON), {{"a.png", {1, 2, 3}}});
  return std::string(bytes.begin(), bytes.end());
}

TEST(SealedImageAnalysisRequestTest, KeySetsAndCaps) {
  // Each entry pairs the error domain expected on failure with the decode call to test, so one
  // helper applies the same checks to all three request types.
  const testing::SealedRequestKind kinds[] = {
      {"SealedXPCVisionAnalysisContractError", [](auto d) { SealedXPCVisionAnalysisRequest::decode(d); }, false},
      {"SealedXPCVisionOCRContractError", [](auto d) { SealedXPCVisionOCRRequest::decode(d); }, false},
      {"SealedXPCHEICContractError", [](auto d) { SealedXPCHEICRequest::decode(d); }, false},
  };
  for (const auto& kind : kinds) testing::expectRequestKeySetsAndCaps(kind);
}

TEST(SealedVisionAnalysisInputTest, PlaintextRules) {
  SealedExecutionManifest m;
  m.taskID = "task-1";
  m.workloadID = "vision_rectangles";
  // Empty options must give the same request as normalizing an empty object, which shows that
  // decoding adds nothing of its own.
  const XPCVisionAnalysisRequest defaults = SealedVisionAnalysisInput::request(imagePayload("{}"), m);
  EXPECT_EQ(defaults, XPCVisionAnalysisRequest::normalized("task-1", "vision_rectangles", json::Json::object()));
  // The plaintext cap comes before the payload is parsed.
  const std::string payload = imagePayload("{}");
  // The number in Failure is the zero-based position in the error enum: 2 is invalidInput and 1 is
  // manifestMismatch. Reordering the enumerators therefore breaks these expectations.
  EXPECT_EQ(failureOf([&] { SealedVisionAnalysisInput::request(std::string(104'857'601, 'x'), m); }),
            Failure("SealedXPCVisionAnalysisContractError", 2));
  EXPECT_EQ(failureOf([&] { SealedVisionAnalysisInput::request(std::string(104'857'600, 'x'), m); }),
            Failure("XPCVisionOCRContractError", 4))
      << "at the cap the payload's own error passes through";
  // The payload is valid and small here, so the unsupported workload is the one thing left to
  // fail.
  m.workloadID = "vision_ocr";
  EXPECT_EQ(failureOf([&] { SealedVisionAnalysisInput::request(payload, m); }),
            Failure("SealedXPCVisionAnalysisContractError", 1));
}

TEST(SealedHEICBundleTest, OptionsMustBeEmpty) {
  const Failure invalid{"SealedXPCHEICContractError", 2};
  // Empty options are accepted and the single document survives decoding. The next three inputs
  // fail for different reasons (an option key, a bare eight-character text, one byte over the cap)
  // yet must report the same error.
  EXPECT_EQ(SealedHEICBundle::decode(imagePayload("{}")).documents.size(), 1u);
  EXPECT_EQ(failureOf([&] { SealedHEICBundle::decode(imagePayload(R"({"quality":0.8})")); }), invalid);
  EXPECT_EQ(failureOf([&] { SealedHEICBundle::decode("TVVOCR02"); }), invalid);
  EXPECT_EQ(failureOf([&] { SealedHEICBundle::decode(std::string(104'857'601, 'x')); }), invalid);

  testing::TempDir dir{"sealed-heic"};
  const Failure tooLarge{"SealedXPCHEICContractError", 4};
  // Exactly 146'800'640 bytes is still accepted and one more is refused. An empty result shares
  // the outputTooLarge error, although its size is at the other end of the range.
  EXPECT_EQ(failureOf([&] { SealedHEICBundle::resultFile(std::string(146'800'640, 'x'), dir.path()); }), kPassed);
  EXPECT_EQ(failureOf([&] { SealedHEICBundle::resultFile(std::string(146'800'641, 'x'), dir.path()); }), tooLarge);
  EXPECT_EQ(failureOf([&] { SealedHEICBundle::resultFile("", dir.path()); }), tooLarge);
}

class SealedImageAnalysisTest : public testing::SealedJobFixture {};

TEST_F(SealedImageAnalysisTest, ManifestRulesOfTheThreeKindsAndRoundTrip) {
  // The output maximum is set to the analysis limit itself, so the unedited manifest passes and a
  // single extra byte is enough to fail.
  const Sealed s = seal("task-1", "vision_face", imagePayload("{}"), 4'194'304, [](SealedExecutionManifest& m) {
    m.output = {SealedArtifactDescriptor::kAlgorithm, 20'975'616, 4'194'304};
  });
  const auto request =
      SealedXPCVisionAnalysisRequest::decode(SealedXPCVisionAnalysisRequest{s.signedManifest, "", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Every case edits a fresh copy of the verified manifest, so changes do not carry over and a
  // rejection comes from that case's edit or the chosen rules.
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit, const sealed::ManifestRules& rules) {
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, rules, std::nullopt);
  };
  const auto& analysis = SealedVisionAnalysisInput::kManifest;
  EXPECT_TRUE(fits([](auto&) {}, analysis));
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "vision_similarity"; }, analysis));
  EXPECT_FALSE(fits([](auto& c) { c.modelID = "m"; }, analysis));
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "vision_ocr"; }, analysis));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 20'975'617; }, analysis));
  EXPECT_FALSE(fits([](auto& c) { c.input.chunkBytes = 1'048'576; }, analysis));
  EXPECT_FALSE(fits([](auto& c) { c.taskID = "task.1"; }, analysis));
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "vision_ocr"; }, SealedVisionOCRInput::kManifest))
      << "output maximum over 20 MiB";
  // OCR needs both edits: with the workload alone changed, the manifest keeps 20'975'616, which is
  // 4'096 over this limit.
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "vision_ocr"; c.output.maximumCiphertextBytes = 20'971'520; },
                   SealedVisionOCRInput::kManifest));
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "videotoolbox_heic"; c.output.maximumCiphertextBytes = 146'804'736; },
                   SealedHEICBundle::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "videotoolbox_heic"; c.output.maximumCiphertextBytes = 146'804'737; },
                    SealedHEICBundle::kManifest));

  // From here the input takes the whole path: decrypted to a file, read back in binary mode and
  // turned into a plain request whose runtime ID comes from the manifest.
  const fs::path plaintextFile = decryptFile(m, s.ciphertext, dir_.path());
  std::ifstream in(plaintextFile, std::ios::binary);
  const XPCVisionAnalysisRequest plain =
      SealedVisionAnalysisInput::request(std::string(std::istreambuf_iterator<char>(in), {}), m);
  EXPECT_EQ(plain.runtimeID, "vision_face");
  const fs::path result = sealed::writePrivateResultFile(R"({"faces":[]})", 20'971'520, dir_.path(),
                                                         "tv-sealed-vision-result",
                                                         SealedXPCVisionAnalysisContractError::malformedResponse);
  EXPECT_EQ(sealFileAndOpen(m, result, dir_.path()), R"({"faces":[]})");
  // The input descriptor stands in as output descriptor, since these checks concern the JSON round
  // trip and not the artifact.
  const SealedXPCVisionAnalysisResponse response{m.taskID, m.workloadID, m.input, 0.2,
                                                 sealed::engineID(m.workloadID, true), 1};
  EXPECT_EQ(response.engineUsed, "vision_face:sealed_xpc_file_v1");
  EXPECT_EQ(SealedXPCVisionAnalysisResponse::fromJson(response.toJson()), response);
  const SealedXPCVisionOCRResponse ocr{m.taskID, m.input, 0.2, "vision_ocr:sealed_xpc_file_v1", 3};
  EXPECT_EQ(SealedXPCVisionOCRResponse::fromJson(ocr.toJson()), ocr);
  const SealedXPCHEICResponse heic{m.taskID, m.input, 0.2, "videotoolbox_heic:sealed_xpc_file_v1", 2, 4096};
  EXPECT_EQ(SealedXPCHEICResponse::fromJson(heic.toJson()), heic);
}

}  // namespace sealed_image_analysis_contracts_test
}  // namespace tolvane
