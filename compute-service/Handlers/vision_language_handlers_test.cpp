// The vision-language and captioning job methods over real connections to an
// in-process service, with the worker on a tiny generated vision model.
#include "compute-service/Handlers/vision_language_handlers.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/Execution/caption_contract.h"
#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/vision_language_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/Handlers/job_table.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/engine_vlm_container.h"
#include "compute-service/VisionLanguage/tiny_vision_model_test_support.h"
#include "compute-service/compute_service_test_support.h"
#include "compute-service/resident_model_store.h"
#include "compute-service/sealed_executor_key_store.h"
#include "engine/testing/temp_dir.h"
#include "platform/crypto/random.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::handlers {
namespace {

namespace fs = std::filesystem;
using testing::FrameEnvironment;
using testing::FrameSession;

// The descriptor the fixture's resolver returns for each job. Its file list holds one entry with a
// made-up hash and size, and the tree hash is computed from that same list so that the two agree.
// Since the descriptor is the same every time, a later job can match the model an earlier one left
// resident.
ModelSnapshotDescriptor visionSnapshot() {
  std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, 'e'), 10, {}, {}, {}, {}}};
  return ModelSnapshotDescriptor("MLXVLM", "tolvane/tiny-vlm", std::string(40, '0'), files,
                                 ModelSnapshotDescriptor::canonicalTreeSHA256(files));
}

// Builds a payload with two documents, a PNG and then a PDF, which is why the tests expect an
// imageCount of 2. A plain job passes empty options because its request carries the prompt; a
// sealed job puts model and prompt in them.
std::string payloadText(const json::Json& options) {
  const auto png = vlm::testing::png(12, 10, [](int x, int y) {
    // The largest values are 11 * 20 = 220 and 9 * 20 = 180, so both casts stay within a byte; a
    // wider image would wrap around.
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 20), 40};
  });
  const auto bytes =
      XPCVisionOCRPayload::encode(options, {{"photo.png", png}, {"page.pdf", vlm::testing::pdf(1, 61, 79)}});
  return std::string(bytes.begin(), bytes.end());
}

// Attaches the file as a read-only descriptor next to the request JSON, so the file must be
// completely written before this is called.
xpc::Message requestWithFile(const std::string& json, const fs::path& path) {
  xpc::Message args = FrameSession::request(json);
  args.fds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return args;
}

// Runs the job methods against a service in this process. The environment source replaces snapshot
// resolving, copying and loading with lambdas that count or record their calls, so a test can tell
// how far a job got.
class VisionLanguageHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm::testing::writeTinyVisionModel(model_.path());
    // The resident store is shared by the whole process, so a model left by another test would
    // turn the first job's expected load into a hit.
    ResidentModelStore::shared().evict();
    // The lambda holds `this` and is called once for each job, so the sessions that use it must
    // end before the fixture does. The sessions are locals of the test bodies, which ensures that.
    environmentSource_ = [this](const exec::Clock& clock) {
      return vlm::VLMWorkerEnvironment{
          [this](const vlm::NormalizedRequest&, const std::string& workload) {
            // Runs for each job, resident hit or not, so the list shows the jobs that got past
            // their input checks, in order.
            workloads_.push_back(workload);
            return visionSnapshot();
          },
          [this](const ModelSnapshotDescriptor&) {
            // Copies go to folders named 1, 2 and so on. A shared name would make the second
            // recursive copy fail on files that already exist, and the generated model itself
            // stays untouched.
            const fs::path copy = fs::path(copies_.path()) / std::to_string(++copyCount_);
            fs::copy(model_.path(), copy, fs::copy_options::recursive);
            return copy;
          },
          [this](const std::string&, const fs::path& dir) -> std::shared_ptr<vlm::VLMModelContainer> {
            // Counts real engine loads. A job that finds its model resident does not come here, so
            // the count stays at 1 over several jobs on one snapshot.
            ++loads_;
            return vlm::EngineVLMContainer::load(dir);
          },
          ResidentModelStore::shared(), admission_, clock, {}, {}, {}};
    };
  }
  void TearDown() override { ResidentModelStore::shared().evict(); }

  // The service's job methods with the vision family's over them, as the
  // service has once the module is open; the worker on this fixture's model.
  std::shared_ptr<const ComputeService::JobTable> jobs() const {
    // The service's table is shared and const, so the vision methods are put into a copy.
    // Assignment through the index replaces a method that is already listed and adds one that is
    // not.
    auto table = std::make_shared<ComputeService::JobTable>(*computeServiceJobTable());
    for (auto& [method, handler] : visionLanguageJobs(environmentSource_)) (*table)[method] = handler;
    return table;
  }

  fs::path inputFile(const std::string& bytes) {
    const fs::path path = environment_.tmp() / ("input-" + std::to_string(++inputs_));
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static XPCMLXVLMRequest vlmRequest() { return vlm::testing::visionLanguageRequest("vlm-task-1", "Read the page.", 16); }
  static XPCCoreMLVisionRequest captionRequest() {
    return vlm::testing::captionRequest("caption-task-1", "Describe.", 16);
  }

  // Declared first, so it is destroyed last, after the other members of the fixture.
  FrameEnvironment environment_;
  VisionLanguageEnvironmentSource environmentSource_;
  nerrin::testing::TempDir model_, copies_;
  int copyCount_ = 0;
  int loads_ = 0;
  int inputs_ = 0;
  std::vector<std::string> workloads_;
  // Must stay above admission_, whose constructor takes it: members are initialised in the order
  // of their declaration.
  lm::ModelResourceProfileTable table_{{"tiny-vlm", {"", 0, 0, 1'000'000, 1'000, true}}};
  // The callback returns a fixed 64 << 30 = 68,719,476,736, so admission does not depend on the
  // memory of the machine that runs the tests.
  lm::MemoryAdmission admission_{table_, [] { return std::int64_t{64} << 30; }};
};

// Three jobs, two prompts and a caption, run on one snapshot. Only the first may load the model,
// although each one has its own session.
TEST_F(VisionLanguageHandlersTest, PlainJobsAnswerAndShareTheResidentModel) {
  const fs::path input = inputFile(payloadText(json::Json::object()));
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    // A new session for each job shows that residency belongs to the process-wide store and not to
    // the connection.
    FrameSession session(jobs());
    const auto outcome = session.call("executeMLXVLM:input:reply:", requestWithFile(vlmRequest().encode(), input));
    ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
    const XPCMLXVLMResponse response = XPCMLXVLMResponse::fromJson(json::parse(outcome.text()));
    EXPECT_EQ(response.imageCount, 2);
    // Job 0 loads the model and reports no hit; job 1 finds what job 0 left and reports one.
    EXPECT_EQ(response.residentHit, job == 1);
    const auto document = nlohmann::json::parse(response.inlineResultJSON);
    EXPECT_EQ(document["object"], "vlm.result");
    // One hash for each document of the payload, the PNG and the PDF.
    EXPECT_EQ(document["diagnostics"]["document_sha256"].size(), 2u);
  }
  // A caption on the same model and snapshot finds it resident too.
  FrameSession session(jobs());
  const auto outcome = session.call("executeCoreMLVision:input:reply:", requestWithFile(captionRequest().encode(), input));
  ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
  const XPCCoreMLVisionResponse caption = XPCCoreMLVisionResponse::fromJson(json::parse(outcome.text()));
  EXPECT_EQ(caption.residentHit, true);
  EXPECT_EQ(nlohmann::json::parse(caption.inlineResultJSON)["object"], "image.caption.result");
  // Three jobs but one load, while the workload list below has three entries: the snapshot is
  // resolved again even when the model is resident.
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(workloads_, (std::vector<std::string>{"mlx_vlm", "mlx_vlm", "coreml_vision"}));
}

TEST_F(VisionLanguageHandlersTest, RefusalsOfThePlainKinds) {
  // Validation failures are answered without a claim: the next call is not busy.
  FrameSession session(jobs());
  XPCMLXVLMRequest invalid = vlmRequest();
  // The space makes the identifier invalid. The input file is well formed, so the refusal can only
  // come from the request's own validation.
  invalid.modelID = "a b";
  const auto refused =
      session.call("executeMLXVLM:input:reply:", requestWithFile(invalid.encode(), inputFile(payloadText(json::Json::object()))));
  EXPECT_EQ(refused.domain, "XPCMLXVLMContractError");
  EXPECT_EQ(refused.code, static_cast<int>(XPCMLXVLMContractError::invalidModelID));

  // An empty input file is the kind's inputTooLarge, and drops a resident model.
  ResidentModelStore::shared().keep(std::make_shared<int>(1), std::string("x|y|z"), [] {});
  // Uses the same session as the refused call above, which works only because that refusal claimed
  // nothing.
  const auto empty = session.call("executeMLXVLM:input:reply:", requestWithFile(vlmRequest().encode(), inputFile("")));
  EXPECT_EQ(empty.domain, "XPCMLXVLMContractError");
  EXPECT_EQ(empty.code, static_cast<int>(XPCMLXVLMContractError::inputTooLarge));
  EXPECT_FALSE(ResidentModelStore::shared().holdsModel());

  // A file of exactly 100 MiB is read (and is then no payload); one byte more is
  // refused before it is read. Sparse files: nothing of them is written.
  const auto sparse = [&](std::uint64_t bytes) {
    // The size is part of the name, so the two boundary files do not overwrite each other.
    const fs::path path = environment_.tmp() / ("sparse-" + std::to_string(bytes));
    // resize_file needs an existing file, so an empty one is created first and then extended; the
    // added range reads as zeros.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, bytes);
    return path;
  };
  // Each job ends its process: a fresh one per call.
  FrameSession exactSession(jobs());
  // 100 * 1,048,576 = 104,857,600 bytes is the limit itself. The invalidInput answer proves that
  // the file passed the size check and failed only when its zeros were decoded.
  const auto exact =
      exactSession.call("executeMLXVLM:input:reply:", requestWithFile(vlmRequest().encode(), sparse(104'857'600)));
  EXPECT_EQ(exact.code, static_cast<int>(XPCMLXVLMContractError::invalidInput));
  FrameSession overSession(jobs());
  // With 104,857,601 bytes the code changes to inputTooLarge, so the size check answers before any
  // decoding.
  const auto over =
      overSession.call("executeMLXVLM:input:reply:", requestWithFile(vlmRequest().encode(), sparse(104'857'601)));
  EXPECT_EQ(over.domain, "XPCMLXVLMContractError");
  EXPECT_EQ(over.code, static_cast<int>(XPCMLXVLMContractError::inputTooLarge));

  FrameSession captionSession(jobs());
  // Four bytes pass the size check but are no payload. The error has to arrive in the captioning
  // contract's domain, not in that of the prompt kind.
  const auto notAPayload =
      captionSession.call("executeCoreMLVision:input:reply:", requestWithFile(captionRequest().encode(), inputFile("nope")));
  EXPECT_EQ(notAPayload.domain, "XPCCoreMLVisionContractError");
  EXPECT_EQ(notAPayload.code, static_cast<int>(XPCCoreMLVisionContractError::invalidInput));
  // None of the refusals above got as far as loading an engine.
  EXPECT_EQ(loads_, 0);
}

// What a test needs on both sides of a sealed job. The args are moved into the call, while the key
// and the manifest stay behind to decrypt the reply.
struct SealedCall {
  xpc::Message args;
  crypto::Bytes dek;
  SealedExecutionManifest manifest;
};

// Adds the coordinator's side of the sealed kinds to the plain fixture: sealedCall encrypts and
// signs a job, opened decrypts its result with the same key and task, and expectNoPlaintextLeft
// looks at the scratch folder afterwards.
class SealedVisionLanguageHandlersTest : public VisionLanguageHandlersTest {
 protected:
  // Encrypts the plaintext, describes it in a manifest, signs that and attaches the ciphertext
  // file. The order is fixed: the manifest needs the descriptor that encryption returns, and the
  // signature needs the finished manifest.
  SealedCall sealedCall(const std::string& workload, const std::string& plaintext, std::int64_t outputMaximum) {
    // A new 32-byte key for each call, so one job's result cannot be opened with the key of
    // another.
    const crypto::Bytes dek = crypto::randomBytes(32);
    // The counter keeps identifiers apart within a test, for example sealed-mlx_vlm-1 and
    // sealed-mlx_vlm-2. The ciphertext file is named after the identifier too.
    const std::string taskID = "sealed-" + workload + "-" + std::to_string(++tasks_);
    const auto input = sealer_.encryptInput(crypto::asBytes(plaintext), dek, taskID, 4'194'304);
    SealedExecutionManifest manifest =
        sealer_.manifest(taskID, workload, dek, input.descriptor, testing::EnvelopeSigner::nowMs());
    // The fields from here to the output descriptor must be set before the manifest is signed
    // below, because the signature is made over its JSON.
    manifest.modelID = "tiny-vlm";
    manifest.requiredTransport = "sealed_file";
    // The caller chooses the output maximum, which lets the cap test move it one past the limit
    // while everything else stays valid.
    manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, outputMaximum, 4'194'304};
    const fs::path file = environment_.tmp() / (taskID + ".bin");
    std::ofstream(file, std::ios::binary) << std::string(input.bytes.begin(), input.bytes.end());
    // Both sealed kinds take the same request shape.
    SealedXPCMLXVLMRequest request;
    request.signedManifestJSON = sealer_.sign(manifest.toJson());
    request.signedModelManifestJSON = "{\"signed\":true}";
    return {requestWithFile(request.encode(), file), dek, manifest};
  }

  // Reads the reply's file and decrypts it. The task identifier and the attempt go into the
  // decryption along with the key, so they have to come from the manifest the job was sent with.
  std::string opened(const FrameSession::Outcome& outcome, const SealedArtifactDescriptor& descriptor,
                     const SealedCall& call) {
    std::string ciphertext(static_cast<std::size_t>(descriptor.ciphertextBytes), '\0');
    // pread from offset 0 does not depend on the file position the descriptor arrives with. The
    // count is compared because a short read would leave zero bytes at the end of the ciphertext.
    EXPECT_EQ(::pread(outcome.message->fds[0].get(), ciphertext.data(), ciphertext.size(), 0),
              static_cast<ssize_t>(ciphertext.size()));
    const auto plain = sealer_.decryptOutput(crypto::asBytes(ciphertext), descriptor, call.dek, call.manifest.taskID,
                                             call.manifest.attempt);
    return std::string(plain.begin(), plain.end());
  }

  // Looks for leftovers by the name prefixes of decrypted input and unsealed results. It has to
  // run after the reply, once the job has finished.
  void expectNoPlaintextLeft() {
    for (const auto& name :
         ComputeServiceScratchGuard::list(FrameEnvironment::scratch()).value_or(std::vector<std::string>{"?"})) {
      EXPECT_FALSE(name.starts_with("tv-sealed-plain")) << name;
      EXPECT_FALSE(name.starts_with("tv-sealed-ocr-result")) << name;
    }
  }

  // Encrypts to the public half of the executor key. The service runs in this process and uses the
  // same key store, so it can open what the sealer produces. The base fixture's environment is
  // already set up when this is initialised.
  testing::TestSealer sealer_{SealedExecutorKeyStore::loadOrCreatePrivateKey().publicKey()};
  int tasks_ = 0;
};

TEST_F(SealedVisionLanguageHandlersTest, ASealedVisionLanguageJobAnswersOnlyTheCoordinator) {
  // Has to come before the call: the job's manifest is signed by this signer, and the service must
  // already accept its key.
  sealer_.signer().trustAsRouterKey();
  json::Json options = json::Json::object();
  // On the sealed road model, prompt and token limit travel inside the encrypted payload, as the
  // request holds only the two signed manifests.
  options["model_id"] = "tiny-vlm";
  options["prompt"] = "Read the page.";
  options["max_tokens"] = 16;
  SealedCall call = sealedCall("mlx_vlm", payloadText(options), 4'194'320);
  FrameSession session(jobs());
  // Moves only the message; call.dek and call.manifest remain valid and are needed to open the
  // result.
  const auto outcome = session.call("executeSealedMLXVLM:ciphertext:reply:", std::move(call.args));
  ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
  // An assertion that stops the test, because opened reads the first descriptor without checking
  // that there is one.
  ASSERT_EQ(outcome.message->fds.size(), 1u);
  const auto response = SealedXPCMLXVLMResponse::fromJson(json::parse(outcome.text()));
  EXPECT_EQ(response.engineUsed, "mlx_vlm:sealed_xpc_file_v1");
  EXPECT_EQ(response.imageCount, 2);
  // The result document comes from the decrypted file; the reply's text carries only the response
  // record with its output descriptor.
  const auto document = nlohmann::json::parse(opened(outcome, response.outputDescriptor, call));
  EXPECT_EQ(document["object"], "vlm.result");
  EXPECT_FALSE(ResidentModelStore::shared().holdsModel()) << "a sealed job keeps no model";
  expectNoPlaintextLeft();
}

TEST_F(SealedVisionLanguageHandlersTest, ASealedCaptionJobAnswersOnlyTheCoordinator) {
  sealer_.signer().trustAsRouterKey();
  json::Json options = json::Json::object();
  options["model_id"] = "tiny-vlm";
  // No max_tokens here, unlike the sealed prompt job above, so the captioning job also has to work
  // without that option.
  options["prompt"] = "Describe.";
  // 4,325,376 is the highest output maximum the captioning kind admits; the cap test below shows
  // 4,325,377 refused.
  SealedCall call = sealedCall("coreml_vision", payloadText(options), 4'325'376);
  FrameSession session(jobs());
  const auto outcome = session.call("executeSealedCoreMLVision:ciphertext:reply:", std::move(call.args));
  ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
  const auto response = SealedXPCModelVisionResponse::fromJson(json::parse(outcome.text()));
  EXPECT_EQ(response.runtimeID, "coreml_vision");
  EXPECT_EQ(response.engineUsed, "coreml_vision:sealed_xpc_file_v1");
  EXPECT_EQ(response.imageCount, 2);
  EXPECT_EQ(nlohmann::json::parse(opened(outcome, response.outputDescriptor, call))["object"], "image.caption.result");
  EXPECT_FALSE(ResidentModelStore::shared().holdsModel());
  expectNoPlaintextLeft();
}

// Runs each sealed kind with an output maximum at its cap and one above it, then sends the
// captioning method a manifest for the other workload. The refusals must all be manifestMismatch
// in the domain of the method called.
TEST_F(SealedVisionLanguageHandlersTest, OutputCapsAtTheBoundaryAndOnePast) {
  sealer_.signer().trustAsRouterKey();
  struct Case {
    const char* method;
    const char* workload;
    std::int64_t outputMaximum;
    bool admitted;
    // Empty for an admitted case. For a refused one it also selects which contract's enum the
    // expected code is taken from.
    std::string domain;
  };
  const Case cases[] = {
      {"executeSealedMLXVLM:ciphertext:reply:", "mlx_vlm", 4'194'320, true, ""},
      {"executeSealedMLXVLM:ciphertext:reply:", "mlx_vlm", 4'194'321, false, "SealedXPCMLXVLMContractError"},
      {"executeSealedCoreMLVision:ciphertext:reply:", "coreml_vision", 4'325'376, true, ""},
      {"executeSealedCoreMLVision:ciphertext:reply:", "coreml_vision", 4'325'377, false,
       "SealedXPCModelVisionContractError"},
      // Another kind's manifest sent to the caption method.
      {"executeSealedCoreMLVision:ciphertext:reply:", "mlx_vlm", 4'194'320, false, "SealedXPCModelVisionContractError"},
  };
  json::Json options = json::Json::object();
  options["model_id"] = "tiny-vlm";
  options["prompt"] = "Describe.";
  for (const Case& c : cases) {
    SealedCall call = sealedCall(c.workload, payloadText(options), c.outputMaximum);
    // A new session for each case, since an admitted job uses up the one it ran in.
    FrameSession session(jobs());
    const auto outcome = session.call(c.method, std::move(call.args));
    if (c.admitted) {
      EXPECT_TRUE(outcome.message) << c.workload << " " << c.outputMaximum << ": " << outcome.domain;
    } else {
      EXPECT_EQ(outcome.domain, c.domain) << c.workload << " " << c.outputMaximum;
      // The two contracts have separate enums, so manifestMismatch is converted from the one that
      // belongs to the expected domain.
      EXPECT_EQ(outcome.code, c.domain == "SealedXPCMLXVLMContractError"
                                  ? static_cast<int>(SealedXPCMLXVLMContractError::manifestMismatch)
                                  : static_cast<int>(SealedXPCModelVisionContractError::manifestMismatch));
    }
  }
  // Checked once after all five cases, so it covers what the admitted jobs and the refused ones
  // leave behind.
  expectNoPlaintextLeft();
}

}  // namespace
}  // namespace tolvane::handlers
