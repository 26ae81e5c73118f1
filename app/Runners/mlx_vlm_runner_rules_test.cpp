/*
 * Checks the vision-language rules as plain calls, with no model, connection or download. Payload
 * text passes through taskPayload into the prompt and control readers, and the controls go on into
 * a request; image blobs are packed into the bounded input and decoded back; responses built in
 * memory are judged against task and model ids. Failures are compared by their text or by their
 * contract error, so wording and error kind are both held fixed. The caps on image count, input
 * bytes and sealed sizes are tried at the last accepted value and one past it. The tests share no
 * state, and those that write files do so in a temporary directory of their own.
 */
#include "app/Runners/mlx_vlm_runner_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/Models/model_resource_profile.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "platform/posix/unique_fd.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::vlm_runner {
namespace mlx_vlm_runner_rules_test {

json::Json payloadOf(const std::string& text) { return taskPayload(text); }

// An empty string means that nothing was raised; the sealed-size test relies on this for its
// accepted sizes.
std::string runnerErrorOf(const std::function<void()>& run) { return testing::runnerErrorDetail(run); }

// True only for a contract error whose domain and code both match. The code is a plain int that
// another error enum could share, so the domain has to be compared too. A different contract
// error, or no error, gives false; an exception of another type passes through and fails the
// calling test.
bool malformedResponseOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const contracts::ContractError& e) {
    return e.domain() == errorDomain(XPCMLXVLMContractError::malformedResponse) &&
           e.code() == static_cast<int>(XPCMLXVLMContractError::malformedResponse);
  }
  return false;
}

TEST(XPCMLXVLMRunnerTest, PromptIsRequiredAndTrimmed) {
  EXPECT_EQ(promptOf(payloadOf(R"({"prompt":"  What is here?\n"})")), "What is here?");
  EXPECT_EQ(promptOf(payloadOf(R"({"payload":{"prompt":"nested"}})")), "nested");
  // The nested object only fills gaps: a key present at the top level wins over the same key
  // inside "payload".
  EXPECT_EQ(promptOf(payloadOf(R"({"prompt":"top","payload":{"prompt":"nested"}})")), "top");
  // Blank after trimming, wrong type, missing, not parsable, and an array. The last two read as an
  // empty object, so they end in the same refusal as a missing prompt instead of a parse error.
  for (const char* text : {R"({"prompt":"   \n"})", R"({"prompt":3})", R"({})", "not json", R"(["prompt"])"}) {
    EXPECT_EQ(runnerErrorOf([&] { promptOf(payloadOf(text)); }),
              "input_rejected: mlx_vlm requires 'prompt' (string) in the payload")
        << text;
  }
}

TEST(XPCMLXVLMRunnerTest, ControlsAreClampedOrDefaulted) {
  struct Case {
    const char* payload;
    Controls expected;
  };
  // Starts from the defaults and changes one case's fields, so comparing whole Controls also
  // proves that a key leaves the other controls untouched.
  const auto with = [](auto change) {
    Controls c;
    change(c);
    return c;
  };
  // A number out of range moves to the nearest bound (5 tokens become 16), but a value of the
  // wrong type counts as absent: "300" leaves the default 512, not 300. Fractions are cut, so
  // 300.9 gives 300. The pixel limit differs twice: a decimal string counts, and a value must be
  // positive before it is clamped, so 1 is raised to 50,176 while 0 and "-5" leave the limit
  // unset. Empty stop strings are dropped from a list.
  const Case cases[] = {
      {R"({})", Controls{}},
      {R"({"max_tokens":5})", with([](Controls& c) { c.maxTokens = 16; })},
      {R"({"max_tokens":100000})", with([](Controls& c) { c.maxTokens = 8'192; })},
      {R"({"max_tokens":"300"})", Controls{}},
      {R"({"max_tokens":300.9})", with([](Controls& c) { c.maxTokens = 300; })},
      {R"({"temperature":3.5})", with([](Controls& c) { c.temperature = 2; })},
      {R"({"temperature":-1})", with([](Controls& c) { c.temperature = 0; })},
      {R"({"top_p":1.7})", with([](Controls& c) { c.topP = 1; })},
      {R"({"top_p":"0.5"})", Controls{}},
      {R"({"presence_penalty":-9,"frequency_penalty":9})", with([](Controls& c) {
         c.presencePenalty = -2;
         c.frequencyPenalty = 2;
       })},
      {R"({"seed":-42})", with([](Controls& c) { c.seed = -42; })},
      {R"({"seed":"7"})", Controls{}},
      {R"({"stop":"END"})", with([](Controls& c) { c.stopSequences = {"END"}; })},
      {R"({"stop":["a","","b"]})", with([](Controls& c) { c.stopSequences = {"a", "b"}; })},
      {R"({"max_pixels":1})", with([](Controls& c) { c.maxPixels = 50'176; })},
      {R"({"max_pixels":99999999})", with([](Controls& c) { c.maxPixels = 3'211'264; })},
      {R"({"max_pixels":"1000000"})", with([](Controls& c) { c.maxPixels = 1'000'000; })},
      {R"({"max_pixels":0})", Controls{}},
      {R"({"max_pixels":"-5"})", Controls{}},
      {R"({"payload":{"max_tokens":64}})", with([](Controls& c) { c.maxTokens = 64; })},
  };
  for (const Case& c : cases) EXPECT_EQ(readControls(payloadOf(c.payload)), c.expected) << c.payload;
}

TEST(XPCMLXVLMRunnerTest, TheRequestCarriesTheCatalogueIdAndPassesItsOwnCheck) {
  const Controls controls = readControls(payloadOf(R"({"max_tokens":64,"top_p":0.9})"));
  const XPCMLXVLMRequest request = makeRequest("task-1", "glm-ocr", "{\"signed\":true}", "Read", controls, 600);
  EXPECT_EQ(request.modelID, "glm-ocr");
  EXPECT_EQ(request.maxTokens, 64);
  // Exact equality works here because 0.9 lies inside 0..1 and passes the clamp unchanged.
  EXPECT_EQ(request.topP, 0.9);
  EXPECT_EQ(request.residentIdleSeconds, 600);
  // Five stop sequences pass the reader and fail the request's own check.
  const Controls five = readControls(payloadOf(R"({"stop":["a","b","c","d","e"]})"));
  // Caught by hand because the expected code is invalidControls, for which malformedResponseOf
  // would answer false.
  try {
    makeRequest("task-1", "glm-ocr", "{\"signed\":true}", "Read", five, std::nullopt);
    ADD_FAILURE() << "five stop sequences";
  } catch (const contracts::ContractError& e) {
    EXPECT_EQ(e.code(), static_cast<int>(XPCMLXVLMContractError::invalidControls));
  }
}

TEST(XPCMLXVLMRunnerTest, TheBoundedInputHoldsOneToSixteenImagesWithinOneHundredMiB) {
  // Three bytes are enough, since packing does not decode the blob as a picture.
  const InputBlob image{{0xFF, 0xD8, 0xFF}, "a.jpg"};
  EXPECT_EQ(runnerErrorOf([] { boundedInput({}); }), "input_rejected: No image data found in input");
  EXPECT_EQ(runnerErrorOf([&] { boundedInput(std::vector<InputBlob>(17, image)); }),
            "input_rejected: MLX VLM accepts at most 16 images per task");
  // Sixteen is the last accepted count. Decoding the result again shows that the documents and
  // their names survive the encoding, and that the options stay empty.
  const auto sixteen = boundedInput(std::vector<InputBlob>(16, image));
  const auto decoded = XPCVisionOCRPayload::decode(sixteen);
  ASSERT_EQ(decoded.documents.size(), 16u);
  EXPECT_EQ(decoded.documents[0].filename, "a.jpg");
  EXPECT_TRUE(decoded.options.empty());
  // An empty document is refused by the payload encoding, which has its own text apart from the
  // count and size refusals.
  EXPECT_EQ(runnerErrorOf([] { boundedInput({InputBlob{{}, std::nullopt}}); }),
            "input_rejected: MLX VLM input exceeds its bounded worker envelope");

  // The encoding's overhead for one unnamed document of a length with as many
  // digits, then an encoding of exactly 100 MiB and one byte more.
  std::vector<InputBlob> exact{InputBlob{std::vector<std::uint8_t>(kMaxInputBytes - 1000, 7), std::nullopt}};
  // The trial document has 104,856,600 bytes, a nine-digit length. The final one, just under
  // 104,857,600, has nine digits as well, so the overhead measured here still holds after the
  // resize.
  const std::size_t overhead = boundedInput(exact).size() - exact[0].bytes.size();
  // Bytes plus overhead now make 104,857,600 exactly. The resize may grow or shrink the trial
  // document, depending on whether the overhead is below or above 1,000 bytes.
  exact[0].bytes.resize(kMaxInputBytes - overhead, 7);
  EXPECT_EQ(boundedInput(exact).size(), kMaxInputBytes);
  // One more byte leaves the length's digit count alone, so the encoding grows by exactly one, to
  // 104,857,601.
  exact[0].bytes.push_back(7);
  EXPECT_EQ(runnerErrorOf([&] { boundedInput(exact); }), "input_rejected: MLX VLM input exceeds the 100 MiB worker limit");
}

TEST(XPCMLXVLMRunnerTest, TheInputFileIsPrivate) {
  tolvane::testing::TempDir dir("vlm-input");
  const auto path = writeBoundedInput({1, 2, 3}, dir.path());
  EXPECT_TRUE(path.filename().string().starts_with("tv-xpc-mlx-vlm-input-"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 3);
  // The parent directory does not exist, so the file cannot be created. The text has no
  // "input_rejected" prefix, unlike the refusals of the input itself.
  EXPECT_EQ(runnerErrorOf([&] { writeBoundedInput({1}, dir.path() / "missing"); }),
            "Could not prepare bounded MLX VLM input");
}

TEST(XPCMLXVLMRunnerTest, StagingModes) {
  struct Case {
    bool requested, runnerOnly;
    StagingMode mode;
  };
  // All four combinations. When both flags are set, the assignment's request decides, so the mode
  // is requireCached and not verifyCached.
  const Case cases[] = {{true, false, StagingMode::requireCached},
                        {true, true, StagingMode::requireCached},
                        {false, true, StagingMode::verifyCached},
                        {false, false, StagingMode::seed}};
  for (const Case& c : cases) EXPECT_EQ(stagingMode(c.requested, c.runnerOnly), c.mode) << c.requested << c.runnerOnly;
}

TEST(XPCMLXVLMRunnerTest, CanRun) {
  // The vision-language profile that asks least of the processor.
  const auto& profiles = GeneratedModelResourceProfiles::profiles();
  std::string visionID;
  // A strict comparison, so among profiles with equal core needs the first one met is kept. The id
  // comes from the generated table and is not written into the test.
  for (const auto& [id, p] : profiles)
    if (p.vision && (visionID.empty() || p.minimumGPUCores < profiles.at(visionID).minimumGPUCores)) visionID = id;
  // Without any vision profile the id would stay empty and the lookup below would throw.
  ASSERT_FALSE(visionID.empty());
  const ModelResourceProfile& vision = profiles.at(visionID);
  const ServedCatalogStore::IdSet served{visionID};
  // For ids, no value and a list are different inputs: without a list the general gates decide,
  // with one the listed models that are served are judged.
  const auto profile = [&](std::int64_t memoryGB, std::int64_t gpuCores, std::int64_t logical,
                           std::optional<std::vector<std::string>> ids) {
    CapabilityProfile p;
    p.memoryGB = memoryGB;
    p.gpu.cores = gpuCores;
    p.cpu.logical = logical;
    p.catalogModelIds = std::move(ids);
    return p;
  };
  // At least 16 GB and one more than the model's minimum, so that memory is not what refuses the
  // low-core cases. A minimum of 8 gives 16, a minimum of 20 gives 21.
  const std::int64_t roomy = std::max<std::int64_t>(16, vision.minimumMemoryGB + 1);
  struct Case {
    const char* name;
    CapabilityProfile profile;
    ServedCatalogStore::IdSet served;
    bool expected;
  };
  // Zero GPU cores makes the logical CPU count stand in, so 10 CPUs pass as 10 GPU cores do. With
  // a list, the unknown id is passed over and the served one is judged by its own profile; that
  // expected value is computed, with the memory shifted from GB to bytes (16 << 30 is
  // 17,179,869,184), since it depends on the table.
  const Case cases[] = {
      {"15 GB", profile(15, 10, 10, std::nullopt), served, false},
      {"16 GB and 10 GPU cores, no ids", profile(16, 10, 10, std::nullopt), served, true},
      {"nothing served", profile(64, 10, 10, std::nullopt), {}, false},
      {"no GPU: 10 logical CPUs", profile(16, 0, 10, std::nullopt), served, true},
      {"few cores, no ids", profile(roomy, 0, 4, std::nullopt), served, false},
      {"9 cores, a served id, judged by its profile",
       profile(roomy, 0, 9, std::vector<std::string>{"unknown", visionID}), served,
       !vision.hardwareBlockReason(roomy << 30, 9)},
      {"few cores, only unserved ids", profile(roomy, 0, 9, std::vector<std::string>{"unknown"}), served, false},
  };
  for (const Case& c : cases) EXPECT_EQ(canRun(c.profile, c.served), c.expected) << c.name;
}

// A response that passes its own validation, so a test that changes one field knows what caused a
// refusal.
XPCMLXVLMResponse response(std::string modelID, std::string document) {
  XPCMLXVLMResponse r;
  r.taskID = "task-1";
  r.modelID = std::move(modelID);
  r.inlineResultJSON = std::move(document);
  r.durationSeconds = 1.5;
  r.imageCount = 1;
  r.promptTokens = 30;
  r.completionTokens = 4;
  return r;
}

TEST(XPCMLXVLMRunnerTest, ReportedEngine) {
  struct Case {
    const char* model;
    const char* document;
    const char* engine;
  };
  // Both conditions are needed: the exact id "glm-ocr", which "glm-ocr-8bit" does not meet, and a
  // result object naming the in-house engine. A number, a missing key, an array or unparsable text
  // falls back to the plain tag without raising an error.
  const Case cases[] = {
      {"glm-ocr", R"({"engine":"nerrin:xpc_no_network"})", "mlx_vlm:nerrin_xpc_no_network"},
      {"glm-ocr-8bit", R"({"engine":"nerrin:xpc_no_network"})", "mlx_vlm:xpc_no_network"},
      {"qwen-vl", R"({"engine":"nerrin:xpc_no_network"})", "mlx_vlm:xpc_no_network"},
      {"glm-ocr", R"({"engine":"mlx:xpc_no_network"})", "mlx_vlm:xpc_no_network"},
      {"glm-ocr", R"({"engine":7})", "mlx_vlm:xpc_no_network"},
      {"glm-ocr", R"({})", "mlx_vlm:xpc_no_network"},
      {"glm-ocr", R"(["nerrin:xpc_no_network"])", "mlx_vlm:xpc_no_network"},
      {"glm-ocr", "not json", "mlx_vlm:xpc_no_network"},
  };
  for (const Case& c : cases) EXPECT_EQ(reportedEngine(response(c.model, c.document)), c.engine) << c.model << c.document;
}

TEST(XPCMLXVLMRunnerTest, ThePlainResponseMustMatchTheRequest) {
  const RunnerResult result = plainResult(response("glm-ocr", R"({"engine":"nerrin:xpc_no_network"})"), "task-1", "glm-ocr");
  EXPECT_EQ(result.resultURI, "inline://result/task-1");
  EXPECT_EQ(result.engineUsed, "mlx_vlm:nerrin_xpc_no_network");
  // Whole-map equality, so an additional metering key, such as one for the duration, would fail
  // here.
  EXPECT_EQ(result.metering, (std::map<std::string, double>{{"images", 1}, {"tokens_in", 30}, {"tokens_out", 4}}));
  EXPECT_FALSE(result.sealedOutput);

  // The image count must lie in 1..16; 0 and 17 are the nearest values outside.
  auto zeroImages = response("glm-ocr", "{}");
  zeroImages.imageCount = 0;
  auto seventeen = response("glm-ocr", "{}");
  seventeen.imageCount = 17;
  EXPECT_TRUE(malformedResponseOf([&] { plainResult(zeroImages, "task-1", "glm-ocr"); }));
  EXPECT_TRUE(malformedResponseOf([&] { plainResult(seventeen, "task-1", "glm-ocr"); }));
  EXPECT_TRUE(malformedResponseOf([&] { plainResult(response("zai-org/GLM-OCR", "{}"), "task-1", "glm-ocr"); }))
      << "the repository is not the catalogue id";
  // The response is valid in itself and names task-1; only the comparison with the requested
  // task-2 refuses it.
  EXPECT_TRUE(malformedResponseOf([&] { plainResult(response("glm-ocr", "{}"), "task-2", "glm-ocr"); }));
}

TEST(XPCMLXVLMRunnerTest, SealedSizesAtTheBoundaryAndOnePast) {
  EXPECT_EQ(runnerErrorOf([] { checkSealedManifestSize(std::string(65'536, 'x')); }), "");
  EXPECT_EQ(runnerErrorOf([] { checkSealedManifestSize(std::string(65'537, 'x')); }),
            "Sealed MLX VLM manifest exceeds its cap");
  struct Case {
    std::uint64_t bytes;
    bool accepted;
  };
  // Both ends of the range are accepted. The upper one, 104,988,672, lies 131,072 bytes above the
  // cap of the plain input.
  for (const Case& c : {Case{15, false}, Case{16, true}, Case{104'988'672, true}, Case{104'988'673, false}}) {
    EXPECT_EQ(runnerErrorOf([&] { checkSealedInputSize(c.bytes); }),
              c.accepted ? "" : "Sealed MLX VLM input exceeds its cap")
        << c.bytes;
  }
}

// A sealed response that passes every check, together with output files of a chosen size to hold
// against its descriptor.
struct SealedOutputFixture {
  tolvane::testing::TempDir dir{"vlm-sealed-output"};
  SealedXPCMLXVLMResponse response;

  SealedOutputFixture() {
    response.taskID = "task-1";
    response.engineUsed = "mlx_vlm:sealed_xpc_file_v1";
    response.durationSeconds = 2;
    response.imageCount = 2;
    response.promptTokens = 10;
    response.completionTokens = 3;
    // Filled by position, so the values must follow the field order of the descriptor type. 44 is
    // the byte count that the output file has to match.
    response.outputDescriptor = {SealedArtifactDescriptor::kAlgorithm,
                                 "AAAAAAAAAAAAAAAAAAAAAA",
                                 "AAAAAAAAAAA",
                                 std::string(64, 'a'),
                                 44,
                                 4'194'304};
  }
  // The size is part of the name, so files of 43, 44 and 45 bytes stand side by side. The caller
  // owns the descriptor; in a call such as f.file(44).get() the temporary keeps it open until the
  // full expression ends.
  posix::UniqueFd file(std::size_t bytes) {
    const auto path = dir.path() / ("out-" + std::to_string(bytes));
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'c');
    return posix::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
};

TEST(XPCMLXVLMRunnerTest, TheSealedOutputIsCheckedBeforeAnyUpload) {
  SealedOutputFixture f;
  // Raises if the fixture's descriptor is itself malformed, so the refusals below can be put down
  // to the size or the changed field.
  f.response.outputDescriptor.validate();
  EXPECT_EQ(checkedSealedOutput(f.response, "task-1", f.file(44).get()).size(), 44u);
  const RunnerResult result = sealedResult(f.response, "task-1", "https://results.example/task-1");
  EXPECT_EQ(result.engineUsed, "mlx_vlm:sealed_xpc_file_v1");
  EXPECT_EQ(result.sealedOutput->contentType, "application/json");
  // A sealed result points to its output by URI and carries no inline document.
  EXPECT_FALSE(result.inlineResultJSON);

  EXPECT_TRUE(malformedResponseOf([&] { checkedSealedOutput(f.response, "task-1", f.file(45).get()); }))
      << "one byte longer than the descriptor";
  // One byte short is refused as well: the size must be equal, not merely within the descriptor's.
  EXPECT_TRUE(malformedResponseOf([&] { checkedSealedOutput(f.response, "task-1", f.file(43).get()); }));
  struct Case {
    const char* name;
    std::function<void(SealedXPCMLXVLMResponse&)> change;
  };
  const Case cases[] = {
      {"another task", [](auto& r) { r.taskID = "task-2"; }},
      {"plain engine tag", [](auto& r) { r.engineUsed = "mlx_vlm:xpc_no_network"; }},
      {"negative duration", [](auto& r) { r.durationSeconds = -1; }},
      {"no images", [](auto& r) { r.imageCount = 0; }},
      {"negative tokens", [](auto& r) { r.completionTokens = -1; }},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so changes do not add up, and the 44-byte file fits the
    // descriptor, which leaves the changed field as the only reason to refuse.
    SealedXPCMLXVLMResponse changed = f.response;
    c.change(changed);
    EXPECT_TRUE(malformedResponseOf([&] { checkedSealedOutput(changed, "task-1", f.file(44).get()); })) << c.name;
  }
  // A directory is no output file.
  const posix::UniqueFd directory(::open(f.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory opens for reading without trouble, so the refusal has to come from the check for a
  // regular file.
  EXPECT_TRUE(malformedResponseOf([&] { fileSize(directory.get()); }));
}

}  // namespace mlx_vlm_runner_rules_test
}  // namespace tolvane::vlm_runner
