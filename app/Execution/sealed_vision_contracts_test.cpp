/*
 * Pins down how decrypted vision payloads turn into plain worker requests, which options are bent
 * into range and which input is refused outright. The tables splice option fragments into a
 * payload from visionPayload and read it back through the input structs. Expected failures pair an
 * error domain with the enumerator's position, so reordering an error enum breaks these tests. The
 * last test takes a depth job from sealing through request decoding, manifest verification and
 * decryption to a sealed result.
 */
#include "app/Execution/sealed_vision_contracts.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "app/Execution/vision_ocr_payload.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_vision_contracts_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;
// Passed as the model the manifest names. The payloads spell the same string out in their JSON, so
// both have to change together.
constexpr const char* kVLM = "Qwen2.5-VL-3B";

// A payload of one small image document and the given options.
std::string visionPayload(const std::string& optionsJSON) {
  // The encoder takes options that a reader will refuse, so the tables can carry unknown keys or
  // lack a model and the refusal comes from the reader under test.
  const auto bytes = XPCVisionOCRPayload::encode(json::parse(optionsJSON), {{"a.png", {1, 2, 3}}});
  return std::string(bytes.begin(), bytes.end());
}

TEST(SealedVisionRequestTest, KeySetsAndCaps) {
  // The lambdas hide the two request types behind one call shape, so a single shared check covers
  // both error domains.
  const testing::SealedRequestKind kinds[] = {
      {"SealedXPCMLXVLMContractError", [](auto d) { SealedXPCMLXVLMRequest::decode(d); }, true},
      {"SealedXPCModelVisionContractError", [](auto d) { SealedXPCModelVisionRequest::decode(d); }, true},
  };
  for (const auto& kind : kinds) testing::expectRequestKeySetsAndCaps(kind);
}

TEST(SealedMLXVLMInputTest, OptionsTable) {
  // A fragment in `extra` has to begin with a comma, because it lands between the prompt and the
  // closing brace.
  auto read = [](const std::string& extra) {
    return SealedMLXVLMInput::request(visionPayload(R"({"model_id":"Qwen2.5-VL-3B","prompt":"What is it?")" + extra + "}"),
                                      "task-1", kVLM, "mm");
  };
  const XPCMLXVLMRequest defaults = read("");
  EXPECT_EQ(defaults.maxTokens, 512);
  EXPECT_EQ(defaults.temperature, 0.7);
  EXPECT_FALSE(defaults.topP);
  EXPECT_FALSE(defaults.seed);
  EXPECT_FALSE(defaults.maxPixels);
  EXPECT_TRUE(defaults.stopSequences.empty());
  EXPECT_EQ(defaults.signedManifestJSON, "mm");
  EXPECT_FALSE(defaults.residentIdleSeconds);

  // Numbers are pulled into 16 to 8,192 and fractions cut off, so 99.9 gives 99. 1e300 fits no
  // 64-bit integer and still has to end at the cap. A string is not parsed: "9" leaves the default
  // of 512.
  EXPECT_EQ(read(R"(,"max_tokens":100000)").maxTokens, 8'192);
  EXPECT_EQ(read(R"(,"max_tokens":3)").maxTokens, 16);
  EXPECT_EQ(read(R"(,"max_tokens":99.9)").maxTokens, 99);
  EXPECT_EQ(read(R"(,"max_tokens":1e300)").maxTokens, 8'192);
  EXPECT_EQ(read(R"(,"max_tokens":"9")").maxTokens, 512);
  // A wrong type falls back to the default, while a number out of range is clamped: "hot" gives
  // 0.7 and 5 gives 2.
  EXPECT_EQ(read(R"(,"temperature":"hot")").temperature, 0.7);
  EXPECT_EQ(read(R"(,"temperature":5)").temperature, 2);
  EXPECT_EQ(read(R"(,"temperature":true)").temperature, 1) << "a boolean reads as a number here";
  EXPECT_EQ(read(R"(,"top_p":1.5)").topP, 1.0);
  EXPECT_EQ(read(R"(,"presence_penalty":-3)").presencePenalty, -2.0);
  // With no default to fall back on, a penalty of the wrong type stays unset.
  EXPECT_EQ(read(R"(,"frequency_penalty":"x")").frequencyPenalty, std::nullopt);
  // The seed is cut towards zero, so -7.9 gives -7 and not -8. One too large for 64 bits is
  // dropped instead of clamped, which would have turned different seeds into the same one.
  EXPECT_EQ(read(R"(,"seed":-7.9)").seed, -7);
  EXPECT_EQ(read(R"(,"seed":1e30)").seed, std::nullopt);
  EXPECT_EQ(read(R"(,"stop":"END")").stopSequences, (std::vector<std::string>{"END"}));
  // Empty entries go before the limit of three is applied: a, "", b, c, d, e keeps a, b and c, not
  // just a and b.
  EXPECT_EQ(read(R"(,"stop":["a","","b","c","d","e"])").stopSequences, (std::vector<std::string>{"a", "b", "c"}));
  // An entry of 257 characters is dropped alone and "y" survives, but a single entry that is not a
  // string discards the whole list.
  EXPECT_EQ(read(R"(,"stop":[")" + std::string(257, 'x') + R"(","y"])").stopSequences, (std::vector<std::string>{"y"}));
  EXPECT_TRUE(read(R"(,"stop":[1,"a"])").stopSequences.empty());
  // Positive values are clamped into 50,176 to 3,211,264. Zero and negative values mean no limit
  // was given, so they must not be raised to the minimum.
  EXPECT_EQ(read(R"(,"max_pixels":1000)").maxPixels, 50'176);
  EXPECT_EQ(read(R"(,"max_pixels":9999999)").maxPixels, 3'211'264);
  EXPECT_EQ(read(R"(,"max_pixels":0)").maxPixels, std::nullopt);
  EXPECT_EQ(read(R"(,"max_pixels":-5)").maxPixels, std::nullopt);

  // invalidInput is the second enumerator of this enum, hence 1. In the model-vision enum it is
  // the third, hence 2 further down.
  const Failure invalid{"SealedXPCMLXVLMContractError", 1};
  const std::pair<std::string, const char*> refused[] = {
      {visionPayload(R"({"model_id":"Qwen2.5-VL-3B","prompt":"x","images":[]})"), "unknown key"},
      {visionPayload(R"({"model_id":"Other","prompt":"x"})"), "another model"},
      {visionPayload(R"({"prompt":"x"})"), "no model"},
      {visionPayload(R"({"model_id":"Qwen2.5-VL-3B"})"), "no prompt"},
      {visionPayload(R"({"model_id":"Qwen2.5-VL-3B","prompt":7})"), "prompt not a string"},
      {visionPayload(R"({"model_id":"Qwen2.5-VL-3B","prompt":"   "})"), "blank prompt"},
      {"TVVOCR01" + visionPayload("{}").substr(8), "wrong magic"},
      {"", "empty"},
  };
  for (const auto& [plaintext, why] : refused)
    EXPECT_EQ(failureOf([&] { SealedMLXVLMInput::request(plaintext, "task-1", kVLM, "mm"); }), invalid) << why;
  // The payload is valid here, so the colon in the task id is the one reason left for the refusal.
  EXPECT_EQ(failureOf([&] {
              SealedMLXVLMInput::request(visionPayload(R"({"model_id":"Qwen2.5-VL-3B","prompt":"x"})"), "task:1", kVLM,
                                         "mm");
            }),
            invalid);
}

TEST(SealedModelVisionInputTest, CaptionDepthAndUpscaleOptions) {
  const Failure invalid{"SealedXPCModelVisionContractError", 2};
  // Builds a caption request from a payload that is valid on its own, so each outcome below stems
  // from the spliced fragment.
  auto caption = [](const std::string& extra) {
    return SealedModelVisionInput::coreMLVisionRequest(
        visionPayload(R"({"model_id":"blip-base","prompt":"Describe")" + extra + "}"), "task-1", "blip-base", "mm");
  };
  EXPECT_EQ(caption("").maxTokens, 128);
  EXPECT_EQ(caption("").temperature, 0.4);
  // Captioning has its own defaults and cap, 128 and 512 tokens, and skips booleans, where the
  // vision-language reader takes true as 1.
  EXPECT_EQ(caption(R"(,"max_tokens":true)").maxTokens, 128) << "booleans are ignored here";
  EXPECT_EQ(caption(R"(,"max_tokens":2000)").maxTokens, 512);
  EXPECT_EQ(caption(R"(,"temperature":false)").temperature, 0.4);
  EXPECT_EQ(caption(R"(,"max_pixels":true)").maxPixels, std::nullopt);
  EXPECT_EQ(caption(R"(,"max_pixels":60000.5)").maxPixels, 60'000);
  // A seed is a known option for vision-language but an unknown key for captioning, so it fails
  // the whole request.
  EXPECT_EQ(failureOf([&] { caption(R"(,"seed":1)"); }), invalid);

  const std::string depthModel(VisionDepthContractTraits::modelID);
  // The manifest's model is a separate argument, so that a payload can agree with the manifest and
  // still be refused.
  auto depth = [&](const std::string& options, const std::string& manifestModel) {
    return failureOf([&] { SealedModelVisionInput::depthRequest(visionPayload(options), "task-1", manifestModel, "mm"); });
  };
  EXPECT_EQ(depth(R"({"model_id":"depth-anything-v2-small"})", depthModel), kPassed);
  EXPECT_EQ(depth(R"({"model_id":"depth-anything-v2-small","prompt":"x"})", depthModel), invalid);
  // Both sides name the same model here. Agreement is not enough: depth is tied to the one model
  // id in its contract.
  EXPECT_EQ(depth(R"({"model_id":"depth-anything-v2-large"})", "depth-anything-v2-large"), invalid);
  EXPECT_EQ(depth(R"({})", depthModel), invalid);
  const auto upscale = SealedModelVisionInput::upscaleRequest(visionPayload(R"({"model_id":"real-esrgan-x4"})"),
                                                              "task-1", "real-esrgan-x4", "mm");
  EXPECT_EQ(upscale, (XPCCoreMLUpscaleRequest{"task-1", "real-esrgan-x4", "mm"}));
}

TEST(SealedModelVisionInputTest, UpscaleModelCopyAndResultChecks) {
  testing::TempDir dir{"sealed-vision"};
  const Failure invalidModel{"SealedXPCModelVisionContractError", 3};
  // Returns the failure together with the copied path, which stays empty when the copy raises.
  auto copy = [&](std::uint64_t bytes) {
    const fs::path weights = dir / "weights";
    fs::remove(weights);
    { std::ofstream(weights, std::ios::binary); }
    // Growing an empty file gives zero bytes of an exact length, so the outcomes below turn on
    // size and not on content.
    fs::resize_file(weights, bytes);
    const posix::UniqueFd fd(::open(weights.c_str(), O_RDONLY | O_CLOEXEC));
    fs::path copied;
    const Failure f = failureOf([&] { copied = SealedModelVisionInput::copyUpscaleModel(fd.get(), dir / "scratch"); });
    return std::pair(f, copied);
  };
  // Has to exist before the first call of the lambda, which copies into it.
  fs::create_directory(dir / "scratch");
  // The limit is inclusive: 40 x 1,048,576 = 41,943,040 bytes pass, one more byte fails, and so
  // does an empty file.
  const auto [ok, copied] = copy(41'943'040);
  EXPECT_EQ(ok, kPassed);
  EXPECT_EQ(copied.filename().string().rfind("tv-xpc-sealed-upscale-model-input-", 0), 0u);
  EXPECT_EQ(copied.extension(), ".safetensors");
  EXPECT_EQ(fs::file_size(copied), 41'943'040u);
  // Removed so that the emptiness check below sees only what the two refused copies leave behind.
  fs::remove(copied);
  EXPECT_EQ(copy(41'943'041).first, invalidModel);
  EXPECT_EQ(copy(0).first, invalidModel);
  EXPECT_TRUE(fs::is_empty(dir / "scratch"));

  const SealedModelVisionPlainResult good{R"({"captions":[]})", "blip-base", 1.5, 1, 10, 5};
  EXPECT_EQ(failureOf([&] { SealedModelVisionInput::checkResult(good, "blip-base"); }), kPassed);
  const Failure malformed{"SealedXPCModelVisionContractError", 5};
  // Spoils one field of a fresh copy of the good result, so each failure has a single cause.
  auto with = [&](auto edit) {
    SealedModelVisionPlainResult r = good;
    edit(r);
    return failureOf([&] { SealedModelVisionInput::checkResult(r, "blip-base"); });
  };
  EXPECT_EQ(with([](auto& r) { r.imageCount = 0; }), malformed);
  EXPECT_EQ(with([](auto& r) { r.modelID = "other"; }), malformed);
  EXPECT_EQ(with([](auto& r) { r.durationSeconds = -1; }), malformed);
  EXPECT_EQ(with([](auto& r) { r.completionTokens = -1; }), malformed);
  // Empty text reports outputTooLarge, at position 4, and not malformedResponse like the other bad
  // fields.
  EXPECT_EQ(with([](auto& r) { r.json.clear(); }), Failure("SealedXPCModelVisionContractError", 4));
}

class SealedVisionTest : public testing::SealedJobFixture {};

TEST_F(SealedVisionTest, ManifestRulesAndRoundTrip) {
  using Method = SealedModelVisionInput::Method;
  const Sealed s = seal("task-1", "vision_depth", visionPayload(R"({"model_id":"depth-anything-v2-small"})"),
                        4'194'304, [](SealedExecutionManifest& m) {
                          // The manifest rules want a model id and an output limit that fits the
                          // method, so both are set before the manifest is signed.
                          m.modelID = "depth-anything-v2-small";
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 50'462'720, 4'194'304};
                        });
  const auto request = SealedXPCModelVisionRequest::decode(SealedXPCModelVisionRequest{s.signedManifest, "mm", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Edits a copy, so one case cannot leak into the next, and asks manifestFits for a yes or no
  // instead of an exception.
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit, const sealed::ManifestRules& rules) {
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, rules, std::nullopt);
  };
  const auto& depth = SealedModelVisionInput::manifestRules(Method::depth);
  EXPECT_TRUE(fits([](auto&) {}, depth));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 60'000'000; }, depth));
  EXPECT_FALSE(fits([](auto& c) { c.modelID.reset(); }, depth));
  EXPECT_FALSE(fits([](auto& c) { c.input.chunkBytes = 1'048'576; }, depth));
  EXPECT_FALSE(fits([](auto& c) { c.input.ciphertextBytes = 104'988'673; }, depth));
  EXPECT_FALSE(fits([](auto&) {}, SealedModelVisionInput::manifestRules(Method::upscale))) << "other workload";
  // Output limits differ by method: upscaling accepts 100,794,368 bytes, while depth already
  // refused 60,000,000 above.
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "coreml_upscale"; c.output.maximumCiphertextBytes = 100'794'368; },
                   SealedModelVisionInput::manifestRules(Method::upscale)));
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "coreml_vision"; }, SealedModelVisionInput::manifestRules(Method::captioning)));
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "mlx_vlm"; c.output.chunkBytes = 1'048'576; }, SealedMLXVLMInput::kManifest));

  const fs::path plaintextFile = decryptFile(m, s.ciphertext, dir_.path());
  std::ifstream in(plaintextFile, std::ios::binary);
  const std::string plaintext(std::istreambuf_iterator<char>(in), {});
  // Task and model come from the verified manifest, and the payload's "model_id" has to agree with
  // it.
  EXPECT_EQ(SealedModelVisionInput::depthRequest(plaintext, m.taskID, *m.modelID, request.signedModelManifestJSON),
            (XPCVisionDepthRequest{"task-1", "depth-anything-v2-small", "mm"}));
  const fs::path result = sealed::writePrivateResultFile(R"({"depth":[]})", 50'331'648, dir_.path(),
                                                         sealed::kVisionResultFilePrefix,
                                                         SealedXPCModelVisionContractError::outputTooLarge);
  EXPECT_EQ(sealFileAndOpen(m, result, dir_.path()), R"({"depth":[]})");
  // Members are filled in declaration order, so the workload id lands in runtimeID, before the
  // model id.
  const SealedXPCModelVisionResponse response{m.taskID, m.workloadID, *m.modelID, m.input, 2.0,
                                              sealed::engineID(m.workloadID, true), 1, 0, 0};
  EXPECT_EQ(response.engineUsed, "vision_depth:sealed_xpc_file_v1");
  EXPECT_EQ(SealedXPCModelVisionResponse::fromJson(response.toJson()), response);
  const SealedXPCMLXVLMResponse vlm{m.taskID, m.input, 1.0, "mlx_vlm:sealed_xpc_file_v1", 2, 30, 40};
  EXPECT_EQ(SealedXPCMLXVLMResponse::fromJson(vlm.toJson()), vlm);
}

}  // namespace sealed_vision_contracts_test
}  // namespace tolvane
