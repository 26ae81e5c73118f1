// The Kokoro speech runners. The neural runner from an assignment to its
// result through the real, sandboxed service binary (installed with a small
// lexicon) and a tiny generated snapshot in the shared store: plain (inline
// WAV, uploaded WAV), sealed (ciphertext downloaded, the sealed WAV uploaded
// unread), and the rules that hold before any request. The array-library
// runner's preparation and reply rules; its whole job from the coordinator
// is app/kokoro_job_end_to_end_test.cpp.
#include "app/Runners/xpc_speech_runners.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Execution/sealed_speech_synthesis_contract.h"
#include "app/Execution/sealed_task_key.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Security/manifest_server_test_support.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/spawned_service_test_support.h"
#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace xpc_speech_runners_test {

namespace fs = std::filesystem;
using json::Json;

// Each test publishes a signed manifest entry for a small generated model and then runs the real
// runner against it. Members are built in the order they are declared, and several initialisers
// read earlier ones, so moving a member can break the fixture.
class XPCNeuralTTSRunnerTest : public testing::SignedServiceFixture {
 protected:
  // Builds the model directory, adds it to the store as a snapshot and publishes the resulting
  // entry. The order matters: the directory must be complete before addSnapshot, and the entry
  // must carry the pinned repo and revision before setPayload.
  void SetUp() override {
    SignedServiceFixture::SetUp();
    const fs::path model = store_.dir() / "model";
    voxmere::testing::writeModelDirectory(model, voxmere::testing::tinyConfig());
    voxmere::testing::writeRawVoice(model, "af_heart");
    // Dropped before addSnapshot, so the snapshot carries af_heart as the raw voice file without a
    // voices directory.
    fs::remove_all(model / "voices");
    entry_ = store_.addSnapshot(model, kokoroANEPin().framework, kokoroANEPin().modelID, kokoroANEPin().workloadID);
    // The runner compares the entry with the compiled pin. Without these two values the jobs below
    // would stop with the "does not match the compiled framework pin" error that the rules test
    // provokes on purpose.
    entry_["supply"]["repo"] = kokoroANEPin().repo;
    entry_["supply"]["revision"] = kokoroANEPin().revision;
    routes_.setPayload({{"models", Json::array({entry_})}});
  }

  // With reachable set to false the connector leads to no service, so a test that expects a
  // specific rule error also shows that the rule was applied without needing an answer from the
  // service.
  XPCRunnerEnvironment environment(bool reachable = true) {
    XPCRunnerEnvironment env;
    env.connect = reachable ? testing::computeServiceConnector(activator_, installed_.executable().string())
                            : testing::unreachableService();
    env.manifest = makeManifest();
    env.download = testing::localDownload(scratch_);
    return env;
  }

  using Run = testing::RunnerRun;
  // Builds a new runner and a new environment for each job, so nothing held by one run can
  // influence the next.
  Run run(TaskAssignment task, bool reachable = true) {
    return testing::runRunnerJob(io_, std::make_shared<XPCNeuralTTSRunner>(io_.get_executor(), environment(reachable)),
                                 std::move(task));
  }

  // No result URL is set, which selects the inline result; tests that want an upload set
  // resultPutURL themselves.
  static TaskAssignment assignment(const std::string& id, const std::string& input) {
    TaskAssignment t;
    t.id = id;
    t.type = "neural_tts";
    t.inlineInputJSON = input;
    return t;
  }

  // Gives an empty string when nothing was uploaded under the id, so a size comparison fails
  // instead of reading a missing body.
  std::string uploaded(const std::string& id) { return uploads_.body(id).value_or(""); }

  testing::SpawnedServiceStore store_{"neural-tts-runner", "router-test-neural-tts-runner"};
  voxmere::lexora::testing::LexiconFixture lexicon_;
  // The process id in the directory name keeps test processes that run at the same time from
  // installing over each other.
  testing::InstalledSpeechService installed_{
      fs::path(SPEECH_TEST_WORK_DIR) / ("installed-neural-runner-" + std::to_string(::getpid())),
      COMPUTE_SERVICE_PATH, lexicon_.dir()};
  // Limits OpenMP to one thread while the fixture lives.
  files::testing::ScopedEnv oneThread_{"OMP_NUM_THREADS", std::string("1")};
  // Takes its socket path from store_ and its binary from installed_, so it has to be declared
  // after both.
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", installed_.executable()};
  testing::DownloadRoutes downloads_{server_};
  files::testing::ScopedEnv cacheHome_{"XDG_CACHE_HOME", (store_.dir() / "cache").string()};
  // Declared after cacheHome_, so the scratch root is worked out while XDG_CACHE_HOME already
  // points into the store's directory.
  fs::path scratch_ = TaskScratch::rootDir();
  // Kept so that a test can publish an altered copy of the entry, as the pin case does with
  // another revision.
  Json entry_;
  testing::ResultUploads uploads_{server_};
};

TEST_F(XPCNeuralTTSRunnerTest, ABareStringIsSpokenAndReturnedInline) {
  const Run r = run(assignment("neural-r1", R"("  Hello world.  ")"));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->resultURI, "inline://result/neural-r1");
  EXPECT_EQ(r.result->engineUsed, "neural_tts:xpc_no_network");
  ASSERT_TRUE(r.result->metering);
  // The input has 16 characters, but the two spaces at each end are not counted: "Hello world." is
  // 12.
  EXPECT_EQ(r.result->metering->at("characters"), 12);
  const Json document = json::parse(*r.result->inlineResultJSON);
  EXPECT_EQ(document["object"], "tts.result");
  EXPECT_EQ(document["engine"], "kokoro-82m-ane:xpc_no_network");
  EXPECT_EQ(document["voice_id"], "af_heart");
  EXPECT_EQ(document["sample_rate"], 24000);
  EXPECT_EQ(document["channels"], 1);
  const std::vector<std::uint8_t> wav = json::base64Decode(document["audio_b64"].get<std::string>()).value();
  EXPECT_EQ(document["output_bytes"], wav.size());
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The WAV header takes 44 bytes, and one second of mono 16-bit audio at 24,000 Hz takes 24,000 *
  // 2 = 48,000 bytes. A file of 96,044 bytes would therefore last 2.0 seconds.
  EXPECT_DOUBLE_EQ(document["output_duration_seconds"].get<double>(), static_cast<double>(wav.size() - 44) / 48'000);
  // The full sequence is compared, so an added, dropped or reordered step fails the test. The 0.92
  // step is reported for an inline result too, and the closing step has no text.
  const std::vector<std::pair<double, std::string>> progress = {
      {0.04, "Fetching signed Kokoro authorization\u2026"},
      {0.1, "Preparing verified public Kokoro files\u2026"},
      {0.18, "Starting isolated no-network Kokoro worker\u2026"},
      {0.92, "Uploading synthesized audio\u2026"},
      {1.0, ""}};
  EXPECT_EQ(r.progress, progress);
  // Other files may stay in the task's scratch directory; the runner's own working copies, known
  // by their prefix, may not.
  for (const auto& entry : fs::directory_iterator(TaskScratch::dir("neural-r1", scratch_)))
    EXPECT_FALSE(entry.path().filename().string().starts_with("xpc-kokoro-")) << "scratch copy left: " << entry.path();
}

// Also covers the object form of the input, with the text and speed nested under "payload".
TEST_F(XPCNeuralTTSRunnerTest, WithAResultURLTheWavIsUploaded) {
  TaskAssignment task = assignment("neural-r2", R"({"payload":{"text":"Hello world.","speed":3}})");
  // The last path component, "result-neural-r2", comes back as the bridge URI that the result and
  // its document both name.
  task.resultPutURL = server_.baseUrl() + "/v1/artifacts/result-neural-r2";
  const Run r = run(task);
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->resultURI, "bridge://result-neural-r2");
  const Json document = json::parse(*r.result->inlineResultJSON);
  EXPECT_EQ(document["output_uri"], "bridge://result-neural-r2");
  // The document carries the audio or its URI, not both; its byte count must still equal what the
  // server received.
  EXPECT_FALSE(document.contains("audio_b64"));
  EXPECT_EQ(document["output_bytes"], uploaded("neural-r2").size());
}

// Every run here uses the unreachable connector, so each expected message has to come from the
// runner's own checks or from the manifest fetch.
TEST_F(XPCNeuralTTSRunnerTest, InputPinAndVoiceRulesHoldBeforeAnyRequest) {
  // One byte more than 65,536. It is refused with the same invalidText error as a text made of
  // spaces.
  const std::string big(65'537, 'a');
  const struct {
    const char* name;
    std::optional<std::string> input;
    std::string error;
  } cases[] = {
      {"no inline input", std::nullopt, "Execution failed: input_rejected: neural_tts requires inline_input_json"},
      {"a number", "42", "Execution failed: input_rejected: neural_tts: unrecognized input shape"},
      {"a voice the snapshot lacks", R"({"payload":{"text":"Hi","voice_id":"af_x","speed":3}})",
       "Execution failed: input_rejected: Unknown or unverified Kokoro voice: af_x"},
      {"blank text", R"("   ")", std::string(errorDescription(XPCNeuralTTSContractError::invalidText))},
      {"65,537 bytes", "\"" + big + "\"", std::string(errorDescription(XPCNeuralTTSContractError::invalidText))},
  };
  for (const auto& c : cases) {
    TaskAssignment task = assignment("neural-rules", "");
    // Assigns the whole optional, so the first case really removes the input instead of leaving an
    // empty string behind.
    task.inlineInputJSON = c.input;
    EXPECT_EQ(run(task, false).error, c.error) << c.name;
  }
  // The entry is still properly signed and differs from the pin in its revision alone, which is
  // enough to refuse the model.
  Json other = entry_;
  other["supply"]["revision"] = std::string(40, 'c');
  routes_.setPayload({{"models", Json::array({other})}});
  EXPECT_EQ(run(assignment("neural-pin", R"("Hello")"), false).error,
            "Model load failed: signed Kokoro inventory does not match the compiled framework pin");
  // Checks that the HTTP status reaches the caller inside the model load error, here as http_503.
  routes_.setBehaviour({.status = 503});
  EXPECT_EQ(run(assignment("neural-503", R"("Hello")"), false).error,
            "Model load failed: signed model manifest is unavailable (http_503)");
}

TEST_F(XPCNeuralTTSRunnerTest, SealedSpeechIsUploadedUnread) {
  // The key comes from the same activator and binary that will run the job, so the service can
  // open what this sealer encrypts.
  const testing::TestSealer sealer(testing::sealedExecutorKey(activator_, installed_.executable().string()),
                                   "executor-key-1", routes_.signer());
  const std::string id = "sealed-neural-r1";
  const testing::SealedRunnerJob sealed = testing::sealRunnerJob(
      sealer, server_, downloads_,
      {.id = id,
       .workload = "neural_tts",
       .plaintext = R"({"text":"Hello world."})",
       .output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 536'875'008, 4'194'304}});
  // A separate copy, because the end of the test adds plain input to it while sealed stays as it
  // was for opening the upload.
  TaskAssignment task = sealed.task;
  const Run r = run(task);
  ASSERT_TRUE(testing::sealedResultAs(r, "bridge://result-" + id, "neural_tts:sealed_xpc_file_v1", "audio/wav"));
  // The count of 12 is that of "Hello world.", although the assignment handed to the runner holds
  // ciphertext and no text.
  EXPECT_EQ(r.result->metering->at("characters"), 12);
  // Opening the upload with the sealer and finding a RIFF header shows that the uploaded bytes are
  // the service's sealed WAV.
  const std::string opened = testing::openSealedUpload(sealer, sealed, *r.result, uploaded(id));
  EXPECT_EQ(std::string(opened.begin(), opened.begin() + 4), "RIFF");
  EXPECT_EQ(r.progress[2], (std::pair<double, std::string>{0.14, "Fetching sealed neural speech request\u2026"}));

  // A sealed assignment that also carries plain input is refused before any download.
  task.inlineInputJSON = "{}";
  // Searches within the error instead of comparing it whole, so text put around the contract's
  // description does not matter.
  EXPECT_NE(run(task).error.find(std::string(errorDescription(SealedXPCNeuralTTSError::malformedRequest))),
            std::string::npos);
}

// ---- kokoro_tts

class XPCMLXSpeechRunnerTest : public testing::ManifestServerFixture {
 protected:
  // Returns the refusal text, or an empty string when prepare succeeds. Each call makes its own
  // runner, since one of these serves a single task. No connector is set because preparation makes
  // no service call.
  std::string prepareError(TaskAssignment task, bool cancelFirst = false) {
    XPCRunnerEnvironment env;
    env.manifest = makeManifest();
    auto runner = std::make_shared<XPCMLXSpeechRunner>(io_.get_executor(), env);
    try {
      // The cancelled id is not the task's own. Any cancel that arrives before prepare must make
      // this runner refuse the task that follows.
      if (cancelFirst) await(runner->cancel("someone"));
      await(runner->prepare(std::move(task)));
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
  // An assignment that passes preparation. Each case below changes one field, so a refusal can be
  // traced to that field.
  static TaskAssignment task() {
    TaskAssignment t;
    t.id = "kokoro-p1";
    t.type = "kokoro_tts";
    t.requirements.modelId = std::string("kokoro-82m-mlx");
    t.resultPutURL = std::string("https://127.0.0.1/put");
    return t;
  }
};

TEST_F(XPCMLXSpeechRunnerTest, PrepareAcceptsOnlyAStandardFixedModelTaskWithAnUploadURL) {
  const std::string refused = std::string("Execution failed: ") + XPCMLXSpeechRunner::kPrepareRefusal;
  EXPECT_EQ(prepareError(task()), "");
  const struct {
    const char* name;
    std::function<void(TaskAssignment&)> edit;
  } cases[] = {
      {"another workload", [](TaskAssignment& t) { t.type = "neural_tts"; }},
      {"no model id", [](TaskAssignment& t) { t.requirements.modelId.reset(); }},
      {"the neural model", [](TaskAssignment& t) { t.requirements.modelId = "kokoro-82m-ane"; }},
      {"no upload URL", [](TaskAssignment& t) { t.resultPutURL.reset(); }},
      {"an empty upload URL", [](TaskAssignment& t) { t.resultPutURL = ""; }},
      {"sealed", [](TaskAssignment& t) { t.sealedExecution = SealedExecutionAssignment{"{}", "a", "b"}; }},
  };
  for (const auto& c : cases) {
    TaskAssignment t = task();
    c.edit(t);
    EXPECT_EQ(prepareError(t), refused) << c.name;
  }
  EXPECT_EQ(prepareError(task(), true), refused) << "a cancel before any task";
}

// The valid reply is internally consistent: 2.0 seconds * 48,000 bytes + 44 header bytes = 96,044.
// Each fault then breaks one relation, for example 96,046 bytes is one 16-bit sample too long for
// the stated duration.
TEST(XPCMLXSpeechRunnerReplyTest, TheReplyMustMatchTheRequestAndItsAudio) {
  XPCMLXSpeechRequest request;
  request.taskID = "kokoro-r1";
  // One visible character, two Unicode scalars and three UTF-8 bytes. The reply must say 2, which
  // shows that scalars are counted; the fault that says 1 is refused.
  request.text = "e\u0301";  // two scalars
  request.voiceID = "af_heart";
  const auto reply = [](std::function<void(Json&)> edit) {
    Json r = {{"task_id", "kokoro-r1"}, {"voice_id", "af_heart"}, {"output_bytes", 96'044}, {"output_seconds", 2.0},
              {"characters", 2},        {"duration_seconds", 0.5}};
    edit(r);
    return r.dump();
  };
  EXPECT_NO_THROW(XPCMLXSpeechRunner::checkedReply(reply([](Json&) {}), request));
  const std::vector<std::function<void(Json&)>> faults = {
      [](Json& r) { r["output_bytes"] = 96'046; }, [](Json& r) { r["characters"] = 1; },
      [](Json& r) { r["task_id"] = "other"; },     [](Json& r) { r["voice_id"] = "am_adam"; },
      [](Json& r) { r.erase("output_seconds"); },
  };
  for (const auto& fault : faults)
    EXPECT_THROW(XPCMLXSpeechRunner::checkedReply(reply(fault), request),
                 contracts::KindContractError<XPCMLXSpeechContractError>);
  // One byte past 16 KiB. An oversized reply has to surface as the contract error, not as an error
  // of the JSON reader.
  EXPECT_THROW(XPCMLXSpeechRunner::checkedReply(std::string(16'385, ' '), request),
               contracts::KindContractError<XPCMLXSpeechContractError>);
}

}  // namespace xpc_speech_runners_test
}  // namespace tolvane

namespace tolvane {
namespace xpc_speech_runners_test {

TEST(XPCSpeechSynthesisRunnerTest, RequestsAreReadFromTheInlineInput) {
  // Calls the static request reader directly, so these cases need no service, manifest or event
  // loop.
  const auto read = [](std::optional<std::string> input) {
    TaskAssignment task;
    task.id = "speech-r1";
    task.type = "avspeech_tts";
    task.inlineInputJSON = std::move(input);
    return XPCSpeechSynthesisRunner::request(task);
  };
  const XPCSpeechSynthesisRequest bare = read(R"("Hello")");
  EXPECT_EQ(bare.text, "Hello");
  EXPECT_EQ(bare.voiceID, "");
  EXPECT_DOUBLE_EQ(bare.rate, 0.5);
  // The object under "payload" replaces the outer one, so "outer" is ignored. A rate of 2 is
  // brought down to the upper bound, 0.6.
  const XPCSpeechSynthesisRequest nested = read(R"({"text":"outer","payload":{"input":"Hi","rate":2}})");
  EXPECT_EQ(nested.text, "Hi");
  EXPECT_DOUBLE_EQ(nested.rate, 0.6);
  // The lower bound is 0.1. In the next check a boolean true ends at the upper bound, 0.6, and not
  // at the default of 0.5.
  EXPECT_DOUBLE_EQ(read(R"({"text":"Hi","rate":0})").rate, 0.1);
  EXPECT_DOUBLE_EQ(read(R"({"text":"Hi","rate":true})").rate, 0.6);
  // Surrounding spaces are kept here, whereas the neural runner's count above leaves them out.
  EXPECT_EQ(read(R"({"text":"  spaced  ","voice_id":"gmw/en"})").text, "  spaced  ");
  // A "text" that is not a string is passed over in favour of "input". An empty string is not
  // passed over: the refusals below show it ending in "text is required".
  EXPECT_EQ(read(R"({"text":5,"input":"fallback"})").text, "fallback");
  // Exactly 4,000 characters pass; the refusals include 4,001.
  EXPECT_EQ(read("{\"text\":\"" + std::string(4'000, 'a') + "\"}").text.size(), 4'000u);

  const std::string invalid = "Execution failed: input_rejected: speech-synthesis XPC request has invalid text or voice options";
  // The first four cases fail while the input is being read and have their own messages. The last
  // three yield a request that fails validation, so they share one text.
  const struct {
    std::optional<std::string> input;
    std::string error;
  } refusals[] = {
      {std::nullopt, "Execution failed: input_rejected: avspeech_tts requires inline_input_json"},
      {"[1]", "Execution failed: input_rejected: avspeech_tts: input must be text or a JSON object"},
      {R"({"text":"","input":"x"})", "Execution failed: input_rejected: avspeech_tts: text is required"},
      {R"({"voice_id":"gmw/en"})", "Execution failed: input_rejected: avspeech_tts: text is required"},
      {"{\"text\":\"" + std::string(4'001, 'a') + "\"}", invalid},
      {R"({"text":"Hi","voice_id":"a\nb"})", invalid},
      {"{\"text\":\"Hi\",\"voice_id\":\"" + std::string(256, 'v') + "\"}", invalid},
  };
  for (const auto& r : refusals) {
    try {
      read(r.input);
      // Reached when nothing was thrown. ADD_FAILURE records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "accepted " << r.input.value_or("(none)").substr(0, 40);
    } catch (const RunnerError& error) {
      EXPECT_EQ(std::string(error.what()), r.error);
    }
  }
}

}  // namespace xpc_speech_runners_test
}  // namespace tolvane
