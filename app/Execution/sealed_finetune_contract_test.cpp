/*
 * Checks the sealed fine-tuning bundles mostly by table: rows alter a valid payload or result and
 * name the failure they expect. The input table goes through request(), the output table through
 * the output bundle's pack(). The last two tests follow longer paths, from a trained response to
 * its document, and from a sealed job through manifest, decryption and request to an unpacked
 * output bundle. The number in an expected Failure is the position of the error case in its
 * enumeration, counted from 0, so invalidInput is 2 and invalidOutput is 3.
 */
#include "app/Execution/sealed_finetune_contract.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_finetune_contract_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;
constexpr const char* kBaseModel = "Qwen2.5-0.5B-Instruct";

// A payload at the lower limit for training examples: with one fewer it is refused.
SealedMLXFinetuneInputBundle::Payload goodPayload() {
  return {kBaseModel, {"one", "two", "three"}, {"check"}, 100, 0.0001, 4, 8};
}

// A result that passes the check with a 7-byte adapter: output_bytes is 7, and 30 seconds match
// 0.5 minutes. An edit that changes one of a linked pair must change the other, unless the
// mismatch is what is tested.
std::string resultJSON(const std::function<void(json::Json&)>& edit = {}) {
  json::Json r = {
      {"object", "mlx.finetune.result"}, {"engine", "mlx:xpc_no_network"}, {"model", kBaseModel},
      {"iterations_completed", 100},     {"iterations_requested", 100},   {"training_examples", 3},
      {"validation_examples", 1},        {"lora_layers", 8},              {"stopped_reason", "iterations_complete"},
      {"final_training_loss", 1.25},     {"output_bytes", 7},             {"training_seconds", 30},
      {"content_type", "application/octet-stream"}, {"usage", {{"minutes", 0.5}}},
  };
  if (edit) edit(r);
  return json::dump(r);
}

class SealedFinetuneTest : public testing::SealedJobFixture {};

TEST(SealedFinetuneRequestTest, KeySetsAndCaps) {
  testing::expectRequestKeySetsAndCaps(
      {"SealedXPCMLXFinetuneContractError", [](auto d) { SealedXPCMLXFinetuneRequest::decode(d); }, true});
}

TEST_F(SealedFinetuneTest, InputBundleTable) {
  const Failure invalid{"SealedXPCMLXFinetuneContractError", 2};
  // Packs an edited copy; pack() does not check values, so the refusal comes from request().
  auto with = [](const std::function<void(SealedMLXFinetuneInputBundle::Payload&)>& edit) {
    SealedMLXFinetuneInputBundle::Payload p = goodPayload();
    edit(p);
    return SealedMLXFinetuneInputBundle::pack(p);
  };
  const std::string good = SealedMLXFinetuneInputBundle::pack(goodPayload());
  std::string padded = good;  // exactly 20 MiB: white space inside the JSON
  // Offset 13 is just past the 8-byte magic, the 4-byte length and the opening brace, where white
  // space keeps the JSON valid.
  padded.insert(13, std::string(20'971'520 - good.size(), ' '));
  // The length is big-endian: 01 3f ff f4 is 20,971,508, the 20,971,520 bytes of the file less the
  // 12 of magic and length.
  padded.replace(8, 4, std::string{'\x01', '\x3f', '\xff', '\xf4'});  // 20,971,508
  std::string tooBig = padded;
  tooBig.insert(13, " ");
  // The length grows with the text to 20,971,509, so it stays truthful and the refusal comes from
  // the size of the file.
  tooBig.replace(8, 4, std::string{'\x01', '\x3f', '\xff', '\xf5'});
  // The rows with fractional iterations and a null learning rate are written as raw JSON, because
  // the fields of Payload cannot hold such values. The row with length 0 builds its string with an
  // explicit size, as the zero bytes would otherwise end it.
  const std::pair<const char*, std::pair<std::string, Failure>> cases[] = {
      {"valid", {good, kPassed}},
      {"20 MiB", {padded, kPassed}},
      {"20 MiB + 1", {tooBig, invalid}},
      {"one byte after the JSON", {good + " ", invalid}},
      {"length 0", {std::string("TVMFI001\0\0\0\0", 12) + "{}", invalid}},
      {"learning rate 0.0011", {with([](auto& p) { p.learningRate = 0.0011; }), invalid}},
      {"batch size 0", {with([](auto& p) { p.batchSize = 0; }), invalid}},
      {"two training examples", {with([](auto& p) { p.trainingExamples.pop_back(); }), invalid}},
      {"NUL in an example", {with([](auto& p) { p.trainingExamples[0] = std::string("a\0b", 3); }), invalid}},
      {"another model", {with([](auto& p) { p.modelID = "Qwen2.5-1.5B-Instruct"; }), invalid}},
      {"fractional iterations",
       {testing::onePayloadBundle("TVMFI001", R"({"model_id":"Qwen2.5-0.5B-Instruct","training_examples":["a","b","c"],)"
                                  R"("validation_examples":["d"],"iterations":100.5,"learning_rate":0.0001,)"
                                  R"("batch_size":4,"lora_layer_count":8})", ""),
        invalid}},
      {"null learning rate",
       {testing::onePayloadBundle("TVMFI001", R"({"model_id":"Qwen2.5-0.5B-Instruct","training_examples":["a","b","c"],)"
                                  R"("validation_examples":["d"],"iterations":100,"learning_rate":null,)"
                                  R"("batch_size":4,"lora_layer_count":8})", ""),
        invalid}},
      {"image generation magic", {"TVIGI001" + good.substr(8), invalid}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureOf([&] { SealedMLXFinetuneInputBundle::request(write(c.first), "task-1", kBaseModel, "mm"); }),
              c.second);
  }
  // The good bundle with a bad task id: the id comes from the caller, yet it is checked as well.
  EXPECT_EQ(failureOf([&] { SealedMLXFinetuneInputBundle::request(write(good), "task:1", kBaseModel, "mm"); }), invalid);
  const XPCMLXFinetuneRequest plain = SealedMLXFinetuneInputBundle::request(write(good), "task-1", kBaseModel, "mm");
  // The model manifest is passed through as text; mm is not even JSON.
  EXPECT_EQ(plain.signedManifestJSON, "mm");
  EXPECT_EQ(plain.loraLayerCount, 8);
}

TEST_F(SealedFinetuneTest, OutputTable) {
  const fs::path adapter = write("weights");  // 7 bytes
  const Failure invalid{"SealedXPCMLXFinetuneContractError", 3};
  const std::pair<const char*, std::pair<std::string, Failure>> cases[] = {
      {"valid", {resultJSON(), kPassed}},
      {"completed equals requested", {resultJSON([](auto& r) { r["iterations_completed"] = 100; }), kPassed}},
      {"completed over requested", {resultJSON([](auto& r) { r["iterations_completed"] = 101; }), invalid}},
      {"loss null", {resultJSON([](auto& r) { r["final_training_loss"] = nullptr; }), kPassed}},
      {"loss negative", {resultJSON([](auto& r) { r["final_training_loss"] = -0.1; }), invalid}},
      {"loss false", {resultJSON([](auto& r) { r["final_training_loss"] = false; }), invalid}},
      {"minutes 0.51", {resultJSON([](auto& r) { r["usage"]["minutes"] = 0.51; }), invalid}},
      {"short run at 1/60",
       {resultJSON([](auto& r) {
          // Half a second is counted as a whole one: 1/60 of a minute passes, and the next row
          // shows that 0.5/60 does not.
          r["training_seconds"] = 0.5;
          r["usage"]["minutes"] = 1.0 / 60;
        }),
        kPassed}},
      {"short run at its own minutes",
       {resultJSON([](auto& r) {
          r["training_seconds"] = 0.5;
          r["usage"]["minutes"] = 0.5 / 60;
        }),
        invalid}},
      {"7,320 seconds",
       {resultJSON([](auto& r) {
          // Exactly the longest time allowed; 7,320 / 60 is 122.
          r["training_seconds"] = 7'320;
          r["usage"]["minutes"] = 122;
        }),
        kPassed}},
      {"7,320.5 seconds",
       {resultJSON([](auto& r) {
          // The minutes agree with the seconds, so the time limit alone refuses this row.
          r["training_seconds"] = 7'320.5;
          r["usage"]["minutes"] = 7'320.5 / 60;
        }),
        invalid}},
      {"bytes off", {resultJSON([](auto& r) { r["output_bytes"] = 8; }), invalid}},
      {"extra key", {resultJSON([](auto& r) { r["x"] = 1; }), invalid}},
      {"model pattern", {resultJSON([](auto& r) { r["model"] = "a b"; }), invalid}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    // A new name for each row, so that the test for existence below cannot see a bundle from an
    // earlier row.
    const fs::path destination = dir_ / ("bundle-" + std::to_string(directories_++));
    EXPECT_EQ(failureOf([&] { SealedMLXFinetuneOutputBundle::pack(c.first, adapter, destination); }), c.second);
    EXPECT_EQ(fs::exists(destination), c.second == kPassed);
  }
  // An empty adapter does not match the 7 bytes stated in the result.
  EXPECT_EQ(failureOf([&] { SealedMLXFinetuneOutputBundle::pack(resultJSON(), write(""), dir_ / "empty"); }), invalid);
}

// The service writes the document beside the adapter from the trained
// response: its text (keys sorted, a missing loss as null) and the pack's
// check of it.
TEST_F(SealedFinetuneTest, TheResultDocumentOfAResponseIsItsSortedTextAndPassesThePack) {
  XPCMLXFinetuneResponse response;
  response.taskID = "task-1";
  response.modelID = kBaseModel;
  response.iterationsCompleted = 100;
  response.iterationsRequested = 100;
  response.trainingExamples = 3;
  response.validationExamples = 1;
  response.loraLayerCount = 8;
  response.stoppedReason = "iterations_complete";
  response.finalTrainingLoss = 1.25;
  response.outputBytes = 7;
  // The usage minutes in the document are computed from this value: 30 / 60 is 0.5.
  response.durationSeconds = 30.0;
  const std::string document = SealedMLXFinetuneOutputBundle::resultDocument(response);
  EXPECT_EQ(document,
            R"({"content_type":"application/octet-stream","engine":"mlx:xpc_no_network","final_training_loss":1.25,)"
            R"("iterations_completed":100,"iterations_requested":100,"lora_layers":8,"model":"Qwen2.5-0.5B-Instruct",)"
            R"("object":"mlx.finetune.result","output_bytes":7,"stopped_reason":"iterations_complete",)"
            R"("training_examples":3,"training_seconds":30.0,"usage":{"minutes":0.5},"validation_examples":1})");
  // Seven bytes, to match outputBytes.
  EXPECT_EQ(failureOf([&] { SealedMLXFinetuneOutputBundle::pack(document, write("weight!"), dir_ / "written"); }),
            kPassed);
  response.finalTrainingLoss.reset();
  EXPECT_EQ(json::parse(SealedMLXFinetuneOutputBundle::resultDocument(response))["final_training_loss"], nullptr);
}

TEST_F(SealedFinetuneTest, ManifestRulesAndRoundTrip) {
  const Sealed s = seal("task-1", "mlx_finetune", SealedMLXFinetuneInputBundle::pack(goodPayload()), 4'194'304,
                        [](SealedExecutionManifest& m) {
                          m.modelID = kBaseModel;
                          // The largest output the rules allow, so that one byte more is refused
                          // below.
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 1'074'003'968, 4'194'304};
                        });
  // Encoded and decoded once, so the rest of the test works on what a receiver would get.
  const auto request =
      SealedXPCMLXFinetuneRequest::decode(SealedXPCMLXFinetuneRequest{s.signedManifest, "mm", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit) {
    // Each check edits its own copy, so one edit cannot hide another.
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, SealedMLXFinetuneInputBundle::kManifest, std::nullopt);
  };
  EXPECT_TRUE(fits([](auto&) {}));
  EXPECT_FALSE(fits([](auto& c) { c.modelID.reset(); }));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 1'074'003'969; }));
  EXPECT_FALSE(fits([](auto& c) { c.input.ciphertextBytes = 21'102'593; }));
  // Task and model ids come from the verified manifest, and the bundle's own model must agree with
  // the latter.
  const XPCMLXFinetuneRequest plain = SealedMLXFinetuneInputBundle::request(
      decryptFile(m, s.ciphertext, dir_.path()), m.taskID, *m.modelID, request.signedModelManifestJSON);
  EXPECT_EQ(plain.trainingExamples.size(), 3u);
  const fs::path adapter = write("weights");
  const fs::path bundle = dir_ / "bundle.bin";
  SealedMLXFinetuneOutputBundle::pack(resultJSON(), adapter, bundle);
  const auto opened = sealFileAndOpen(m, bundle, dir_.path());
  const auto view = sealed::unpackOutputBundle(opened, "TVMFO001", SealedMLXFinetuneOutputBundle::kResultMaxBytes);
  // The text comes back byte for byte, as pack() stores the JSON it was given.
  EXPECT_EQ(view.resultJSON, resultJSON());
  EXPECT_EQ(view.file, "weights");
  const SealedXPCMLXFinetuneResponse response{m.taskID, m.input, 30.0, "mlx_finetune:sealed_xpc_file_v1"};
  EXPECT_EQ(SealedXPCMLXFinetuneResponse::fromJson(response.toJson()), response);
}

}  // namespace sealed_finetune_contract_test
}  // namespace tolvane
