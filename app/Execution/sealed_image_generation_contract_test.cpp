/*
 * Tests the sealed image generation contract: reading the input bundle, mapping it to a plain
 * request, and checking and packing the output. Most cases start from one valid JSON document,
 * change a single thing and compare the resulting failure, given as an error domain and number.
 * The size cases build documents exactly at a cap and one byte past it. The final test joins the
 * steps in working order, from a sealed input to an output bundle that is sealed and opened again.
 */
#include "app/Execution/sealed_image_generation_contract.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "platform/json/base64.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_image_generation_contract_test {

namespace fs = std::filesystem;
using Bundle = SealedImageGenerationInputBundle;
using Output = SealedImageGenerationOutputBundle;
using testing::Failure;
using testing::kPassed;
constexpr const char* kDomain = "SealedXPCImageGenerationContractError";
// The number is the enumerator's position in SealedXPCImageGenerationContractError, counted from
// 0: invalidInput is 2 and invalidOutput is 3. Reordering the enum breaks these expectations.
const Failure kInvalidInput{kDomain, 2};
const Failure kInvalidOutput{kDomain, 3};

using testing::failureOf;

// Only sd-turbo has a preset: 4 steps, seed 42 and a native edge of 512. The mapping test expects
// these numbers wherever the payload leaves a control null.
std::optional<DiffusionPresetDefaults> presets(std::string_view modelID) {
  if (modelID == "sd-turbo") return DiffusionPresetDefaults{4, 42, 512};
  return std::nullopt;
}

// The five controls are present as null because a missing key is a fault of its own. With no
// edits, each of them falls back to the preset.
json::Json payloadJSON() {
  return json::parse(R"({"runtime_id":"mlx_image","model_id":"sd-turbo","prompt":"a cat","negative_prompt":"",
                         "steps":null,"seed":null,"size":null,"width":null,"height":null})");
}

// Only the first eight bytes matter to pack, so the rest is filler and not a real picture. Ask for
// at least 8 bytes: resize would cut the signature short for fewer.
std::string png(std::size_t bytes) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out.resize(bytes, 'i');
  return out;
}

// The size is a parameter because pack wants output_bytes to equal the size of the image file. The
// seed is already the largest allowed, 2^53 - 1.
json::Json resultJSON(std::size_t imageBytes) {
  json::Json r = json::parse(R"({"object":"image.generation.result","runtime_id":"mlx_image","model":"sd-turbo",
    "model_repo":"org/sd-turbo","model_revision":"0123456789abcdef0123456789abcdef01234567",
    "engine":"mlx:xpc_no_network","width":512,"height":512,"steps":4,"seed":9007199254740991,
    "output_bytes":0,"generation_seconds":1.5,"content_type":"image/png","usage":{"images":1}})");
  r["output_bytes"] = imageBytes;
  return r;
}

class SealedImageGenerationTest : public testing::SealedJobFixture {
 protected:
  // Packs raw JSON instead of going through Bundle::pack, whose Payload type could not express a
  // missing key, an extra key or a value of the wrong type.
  static std::string bundleOf(const json::Json& payload) {
    return sealed::packInputBundle(Bundle::kMagic, json::dump(payload), {});
  }
  // The runtime argument and the fixed sd-turbo take the place of the manifest's ids, which the
  // payload has to match.
  Failure readFailure(const std::string& bytes, const char* runtime = "mlx_image") {
    return failureOf([&] { Bundle::payload(write(bytes), runtime, "sd-turbo"); });
  }
  // Sets just the three fields that Bundle::request reads; nothing is signed or sealed here.
  SealedExecutionManifest manifest(const std::string& taskID = "task-1") {
    SealedExecutionManifest m;
    m.taskID = taskID;
    m.workloadID = "mlx_image";
    m.modelID = "sd-turbo";
    return m;
  }
  // Goes straight from JSON to Bundle::request, without a bundle file or the id checks of
  // Bundle::payload, so a failure comes from decoding the fields or mapping them.
  XPCImageGenerationRequest mapped(const std::function<void(json::Json&)>& edit) {
    json::Json p = payloadJSON();
    edit(p);
    return Bundle::request(Bundle::Payload::fromJson(p), manifest(), "model-manifest", presets);
  }
};

TEST_F(SealedImageGenerationTest, InputBundleTable) {
  auto edited = [](const std::function<void(json::Json&)>& edit) {
    json::Json p = payloadJSON();
    edit(p);
    return bundleOf(p);
  };
  // Measures the bundle with an empty prompt, then fills the remainder. Each x takes one byte in
  // JSON and the length field has a fixed width, so the total comes to exactly 262,144.
  std::string atCap = edited([](json::Json& p) { p["prompt"] = ""; });
  atCap = edited([&](json::Json& p) { p["prompt"] = std::string(262'144 - atCap.size(), 'x'); });
  ASSERT_EQ(atCap.size(), 262'144u);
  std::string zeroLength = bundleOf(payloadJSON());
  // Bytes 8 to 11 hold the JSON length, right after the eight-byte magic. The JSON itself stays in
  // place, so only the length is wrong.
  zeroLength.replace(8, 4, std::string(4, '\0'));
  const std::pair<const char*, std::pair<std::string, Failure>> cases[] = {
      {"minimal", {bundleOf(payloadJSON()), kPassed}},
      {"at the file cap", {atCap, kPassed}},
      {"one byte after the JSON", {bundleOf(payloadJSON()) + " ", kInvalidInput}},
      {"length 0", {zeroLength, kInvalidInput}},
      {"wrong magic", {sealed::packInputBundle("TVIGI002", json::dump(payloadJSON()), {}), kInvalidInput}},
      {"steps missing", {edited([](json::Json& p) { p.erase("steps"); }), kInvalidInput}},
      {"extra key", {edited([](json::Json& p) { p["x"] = 1; }), kInvalidInput}},
      {"steps a string", {edited([](json::Json& p) { p["steps"] = "4"; }), kInvalidInput}},
      {"steps a boolean", {edited([](json::Json& p) { p["steps"] = true; }), kInvalidInput}},
      {"prompt null", {edited([](json::Json& p) { p["prompt"] = nullptr; }), kInvalidInput}},
      {"other model", {edited([](json::Json& p) { p["model_id"] = "sd-other"; }), kInvalidInput}},
      {"allowed runtime, not the manifest's", {edited([](json::Json& p) { p["runtime_id"] = "sd_mlx"; }), kInvalidInput}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFailure(c.first), c.second);
  }
  // Skips the 12 bytes of magic and length to get the JSON back, then makes its prompt one
  // character longer.
  std::string oneMore = edited([&](json::Json& p) {
    p["prompt"] = json::parse(atCap.substr(12))["prompt"].get<std::string>() + "x";
  });
  ASSERT_EQ(oneMore.size(), 262'145u);
  EXPECT_EQ(readFailure(oneMore), kInvalidInput);
  // The reverse of the table's last row: the bundle is the valid one and the expected runtime is
  // what differs.
  EXPECT_EQ(readFailure(bundleOf(payloadJSON()), "sd_mlx"), kInvalidInput) << "payload runtime differs";
}

TEST_F(SealedImageGenerationTest, MappingDefaultsClampsAndSeedLimit) {
  const XPCImageGenerationRequest plain = mapped([](json::Json&) {});
  EXPECT_EQ(plain.taskID, "task-1");
  EXPECT_EQ(plain.runtimeID, "mlx_image");
  EXPECT_EQ(plain.signedManifestJSON, "model-manifest");
  EXPECT_EQ(plain.steps, 4);
  EXPECT_EQ(plain.seed, 42u);
  EXPECT_EQ(plain.width, 512);
  EXPECT_EQ(plain.height, 512);
  EXPECT_EQ(mapped([](json::Json& p) { p["width"] = 1'000; }).width, 960);
  EXPECT_EQ(mapped([](json::Json& p) { p["size"] = 100; }).height, 256);
  EXPECT_EQ(mapped([](json::Json& p) { p["steps"] = 100; }).steps, 50);
  // A negative seed is not an error; it selects the preset's 42.
  EXPECT_EQ(mapped([](json::Json& p) { p["seed"] = -1; }).seed, 42u);
  EXPECT_EQ(mapped([](json::Json& p) { p["seed"] = 9'007'199'254'740'991LL; }).seed, 9'007'199'254'740'991u);
  // A seed the result JSON cannot carry is refused before the generation runs.
  EXPECT_EQ(failureOf([&] { mapped([](json::Json& p) { p["seed"] = 9'007'199'254'740'992LL; }); }), kInvalidInput);
  EXPECT_EQ(failureOf([&] { mapped([](json::Json& p) { p["model_id"] = "no-preset"; }); }), kInvalidInput);
  EXPECT_EQ(failureOf([&] { mapped([](json::Json& p) { p["prompt"] = ""; }); }), kInvalidInput);
  // The payload is valid here, so the colon in the manifest's task id is what fails. The error
  // comes from validating the plain request and still arrives as invalidInput.
  EXPECT_EQ(failureOf([&] { Bundle::request(Bundle::Payload::fromJson(payloadJSON()), manifest("task:1"), "m", presets); }),
            kInvalidInput);
}

TEST_F(SealedImageGenerationTest, OutputBundleTable) {
  const fs::path image = write(png(100));
  // Each call writes to a new name taken from the counter, so no case meets a bundle left by an
  // earlier one.
  auto packed = [&](const std::string& result, const fs::path& from) {
    return failureOf([&] { Output::pack(result, from, dir_ / ("out" + std::to_string(directories_++))); });
  };
  auto edited = [&](const std::function<void(json::Json&)>& edit) {
    json::Json r = resultJSON(100);
    edit(r);
    return json::dump(r);
  };
  std::string atCap = edited([](json::Json& r) { r["model_repo"] = "org/m"; });
  // The measured text already holds one m after "org/", hence the + 1: the new run of letters
  // replaces that one and adds the missing bytes.
  atCap = edited([&](json::Json& r) { r["model_repo"] = "org/" + std::string(16'384 - atCap.size() + 1, 'm'); });
  ASSERT_EQ(atCap.size(), 16'384u);
  // The pack calls run while this array is being built; the loop below only compares their
  // outcomes.
  const std::pair<const char*, Failure> cases[] = {
      {"valid", packed(json::dump(resultJSON(100)), image)},
      {"result at its cap", packed(atCap, image)},
  };
  for (const auto& [name, outcome] : cases) EXPECT_EQ(outcome, kPassed) << name;
  // The first row drops two characters and adds three, giving 16,385 bytes. The length is checked
  // before parsing, so it does not matter whether the text still parses.
  const std::pair<const char*, std::string> refused[] = {
      {"result one past its cap", atCap.substr(0, atCap.size() - 2) + "m\"}" },
      {"seed 2^53", edited([](json::Json& r) { r["seed"] = 9'007'199'254'740'992LL; })},
      {"width 1000", edited([](json::Json& r) { r["width"] = 1'000; })},
      {"steps true", edited([](json::Json& r) { r["steps"] = true; })},
      {"extra usage key", edited([](json::Json& r) { r["usage"]["tokens"] = 1; })},
      {"output bytes one short", edited([](json::Json& r) { r["output_bytes"] = 99; })},
      {"missing key", edited([](json::Json& r) { r.erase("engine"); })},
      {"not JSON", "{"},
  };
  for (const auto& [name, result] : refused) EXPECT_EQ(packed(result, image), kInvalidOutput) << name;
  // The result states 0 bytes to agree with the empty file, which leaves the one-byte minimum as
  // the reason for refusal. In the next line the size agrees as well, and only the signature is
  // wrong.
  EXPECT_EQ(packed(json::dump(resultJSON(0)), write("")), kInvalidOutput) << "empty image";
  EXPECT_EQ(packed(json::dump(resultJSON(100)), write(std::string(100, 'j'))), kInvalidOutput) << "not a PNG";

  const fs::path destination = dir_ / "bundle";
  Output::pack(json::dump(resultJSON(100)), image, destination);
  std::ifstream in(destination, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // Both parts must come back unchanged: the result text exactly as it was passed in, not written
  // anew, and the image byte for byte.
  const auto view = sealed::unpackOutputBundle(bytes, Output::kMagic, Output::kMaxResultBytes);
  EXPECT_EQ(view.resultJSON, json::dump(resultJSON(100)));
  EXPECT_EQ(view.file, png(100));
}

// The service writes the document beside the picture from the generated
// response: its text (keys sorted, one image metered) and the pack's check
// of it.
TEST_F(SealedImageGenerationTest, TheResultDocumentOfAResponseIsItsSortedTextAndPassesThePack) {
  XPCImageGenerationResponse response;
  // Set although the document has no task id, so the exact text below also shows that it is left
  // out.
  response.taskID = "task-1";
  response.runtimeID = "mlx_image";
  response.modelID = "sd-turbo";
  response.modelRepo = "org/sd-turbo";
  response.modelRevision = "0123456789abcdef0123456789abcdef01234567";
  response.width = 512;
  response.height = 512;
  response.steps = 4;
  response.seed = 9'007'199'254'740'991;
  response.outputBytes = 100;
  response.durationSeconds = 2.5;
  const std::string document = Output::resultDocument(response);
  EXPECT_EQ(document,
            R"({"content_type":"image/png","engine":"mlx:xpc_no_network","generation_seconds":2.5,"height":512,)"
            R"("model":"sd-turbo","model_repo":"org/sd-turbo","model_revision":"0123456789abcdef0123456789abcdef01234567",)"
            R"("object":"image.generation.result","output_bytes":100,"runtime_id":"mlx_image",)"
            R"("seed":9007199254740991,"steps":4,"usage":{"images":1},"width":512})");
  // The image has 100 bytes to match outputBytes; any other size would be refused.
  EXPECT_EQ(failureOf([&] { Output::pack(document, write(png(100)), dir_ / "written"); }), kPassed);
}

TEST_F(SealedImageGenerationTest, RequestKeysAndCaps) {
  // The sizes count bytes before base64, and so do the caps: a manifest of 65,536 bytes passes
  // although its encoded text is longer. The limits are 64 KiB for the job manifest and 2 MiB for
  // the model manifest.
  auto request = [](std::size_t manifest, std::size_t model) {
    json::Json j;
    j["signed_manifest_json"] = json::base64Encode(crypto::asBytes(std::string(manifest, 'm')));
    j["signed_model_manifest_json"] = json::base64Encode(crypto::asBytes(std::string(model, 'm')));
    return j;
  };
  auto outcome = [](const json::Json& j) { return failureOf([&] { SealedXPCImageGenerationRequest::decode(json::dump(j)); }); };
  const Failure malformed{kDomain, 0};
  EXPECT_EQ(outcome(request(65'536, 2'097'152)), kPassed);
  EXPECT_EQ(outcome(request(65'537, 1)), malformed);
  EXPECT_EQ(outcome(request(1, 2'097'153)), malformed);
  // Both manifests are one byte long, far below their caps, so only the additional key can cause
  // the refusal.
  json::Json extra = request(1, 1);
  extra["input_ciphertext"] = "bQ==";
  EXPECT_EQ(outcome(extra), malformed) << "a key of an inline kind";
}

// The whole path: seal the bundle, verify, check, unwrap, decrypt to a file,
// read, map, pack the output bundle, seal it and open it as the coordinator.
TEST_F(SealedImageGenerationTest, RoundTripThroughTheSealer) {
  // The rules for this kind ask for a model id, so the edit adds one. The output ceiling is set to
  // 104,988,672, the highest that kManifest allows.
  const Sealed s = seal("task-1", "mlx_image", bundleOf(payloadJSON()), 4'194'304, [](SealedExecutionManifest& m) {
    m.modelID = "sd-turbo";
    m.output = {SealedArtifactDescriptor::kAlgorithm, 104'988'672, 4'194'304};
  });
  const auto request = SealedXPCImageGenerationRequest::decode(
      SealedXPCImageGenerationRequest{s.signedManifest, "model-manifest", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Has no expectation around it: a manifest that did not fit would raise and fail the test here.
  sealed::requireManifest<SealedXPCImageGenerationContractError>(m, Bundle::kManifest, std::nullopt);
  const fs::path plaintext = decryptFile(m, s.ciphertext, dir_.path());
  // The expected ids come from the verified manifest. The model id was set when sealing, so the
  // optional holds a value.
  const Bundle::Payload payload = Bundle::payload(plaintext, m.workloadID, *m.modelID);
  EXPECT_EQ(Bundle::request(payload, m, request.signedModelManifestJSON, presets).prompt, "a cat");

  const fs::path image = write(png(5'000'000));  // more than one chunk
  const fs::path bundle = dir_ / "output.bundle";
  // The result has to state the same 5,000,000 bytes as the image, or pack refuses it before
  // anything is sealed.
  Output::pack(json::dump(resultJSON(5'000'000)), image, bundle);
  const std::string opened = sealFileAndOpen(m, bundle, dir_.path());
  EXPECT_EQ(sealed::unpackOutputBundle(opened, Output::kMagic, Output::kMaxResultBytes).file, png(5'000'000));

  SealedXPCImageGenerationResponse response{m.taskID, m.workloadID, m.input, 1.5, sealed::engineID(m.workloadID, true)};
  EXPECT_EQ(response.engineUsed, "mlx_image:sealed_xpc_file_v1");
  EXPECT_EQ(SealedXPCImageGenerationResponse::fromJson(response.toJson()), response);

  // Changes one field of a manifest that was accepted above, so the transport alone explains the
  // failure. The 1 expected below is manifestMismatch.
  SealedExecutionManifest wrong = m;
  wrong.requiredTransport = "memory_messages";
  EXPECT_EQ(failureOf([&] {
              sealed::requireManifest<SealedXPCImageGenerationContractError>(wrong, Bundle::kManifest, std::nullopt);
            }),
            Failure(kDomain, 1));
}

}  // namespace sealed_image_generation_contract_test
}  // namespace tolvane
