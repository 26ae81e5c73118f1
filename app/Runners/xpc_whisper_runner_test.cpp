// The Whisper runners from an assignment to their result through the real,
// sandboxed service binary with a tiny generated snapshot in the shared
// store: plain (inline and downloaded audio), sealed (ciphertext downloaded
// and the sealed answer uploaded unread), and the rules that hold before any
// request: the model id, the subtitle format, the file extension and the
// authorisation per workload. The whole job from the coordinator is
// app/whisper_job_end_to_end_test.cpp.
#include "app/Runners/xpc_whisper_runner.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_task_key.h"
#include "app/Execution/sealed_whisper_contract.h"
#include "app/Execution/whisper_contract.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Security/manifest_server_test_support.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/Whisper/whisper_worker_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "packages/whisper/whisper_audio.h"
#include "packages/whisper/whisper_engine.h"
#include "packages/whisper/whisper_test_audio.h"
#include "packages/whisper/whisper_test_model.h"
#include "platform/crypto/random.h"
#include "platform/exec/clock.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace xpc_whisper_runner_test {

namespace fs = std::filesystem;
using json::Json;

using testing::fileBytes;

// In the rule cases this text marks success of the local checks: it can only appear once the
// runner has got as far as asking for the manifest.
constexpr char kUnavailable[] = "Model load failed: signed model manifest is unavailable (http_503)";

// Gives each test a generated model, a manifest entry that matches the compiled pin, a speech file
// and routes for downloads and uploads. Each run builds a new runner over the same service
// activator and manifest routes.
class XPCWhisperRunnerTest : public testing::SignedServiceFixture {
 protected:
  void SetUp() override {
    SignedServiceFixture::SetUp();
    // Puts the in-process engine on one thread, in line with the environment variable set by
    // oneThread_; transcripts are compared for exact equality, and thread count can affect
    // floating-point sums.
    whisper::setComputeThreads(1);
    whisper::test_model::writeTinyWhisper(store_.dir() / "model");
    // The reference engine loads this copy, so it does not depend on what becomes of the folder
    // handed to addSnapshot.
    fs::copy(store_.dir() / "model", store_.dir() / "reference-model", fs::copy_options::recursive);
    entry_ = store_.addSnapshot(store_.dir() / "model", std::string(kWhisperFramework), std::string(kWhisperModelID),
                                "whisper_ane");
    // Repository and revision are overwritten with the compiled constants; otherwise the runner
    // would stop with its pin-mismatch error.
    entry_["supply"]["repo"] = std::string(kWhisperRepo);
    entry_["supply"]["revision"] = std::string(kWhisperRevision);
    authorize({"whisper_ane", "whisper_subtitle"});
    // Three seconds at 22,050 samples a second make 66,150 samples; the plain test expects those
    // three seconds back as audio_seconds.
    whisper::test_audio::writeAudioFile(store_.dir() / "speech.wav", "wav", 22'050, 1,
                                        whisper::test_audio::tone(3.0, 22'050, 1, 330.0, 0.4f));
  }

  // Replaces the served manifest with one entry authorised for these workloads. It edits a copy,
  // so entry_ stays reusable, and the list must not be empty because its front becomes the entry's
  // workload_id.
  void authorize(const std::vector<std::string>& workloads) {
    Json entry = entry_;
    entry["workload_id"] = workloads.front();
    entry["authorized_workload_ids"] = workloads;
    routes_.setPayload({{"models", Json::array({entry})}});
  }

  // With reachable false the connector leads to no service, which suits tests whose error must
  // arise before any request is sent to it.
  XPCRunnerEnvironment environment(bool reachable = true) {
    XPCRunnerEnvironment env;
    env.connect = reachable ? testing::computeServiceConnector(activator_, COMPUTE_SERVICE_PATH)
                            : testing::unreachableService();
    env.manifest = makeManifest();
    env.download = testing::localDownload(scratch_);
    // Captures the fixture, which outlives the runs made inside a test; the counter shows whether
    // a snapshot was staged.
    env.modelCacheChanged = [this] { ++cacheChanges_; };
    return env;
  }

  using Run = testing::RunnerRun;
  template <class Runner>
  Run run(TaskAssignment task, bool reachable = true) {
    return testing::runRunnerJob(io_, std::make_shared<Runner>(io_.get_executor(), environment(reachable)),
                                 std::move(task));
  }

  // Always asks for the supported model; a test about model rules overwrites requirements.modelId
  // afterwards. The payload becomes the task's inline input text.
  static TaskAssignment assignment(const std::string& id, const std::string& workload, Json payload) {
    TaskAssignment t;
    t.id = id;
    t.type = workload;
    t.requirements.modelId = std::string(kWhisperModelID);
    t.inlineInputJSON = payload.dump();
    return t;
  }
  // The key is the one executePlain names when it asks for the local file, so the audio is decoded
  // instead of downloaded.
  Json inlineAudio() const { return {{"audio_b64", json::base64Encode(fileBytes(store_.dir() / "speech.wav"))}}; }

  // The engine's own transcript of the same file for the same task.
  whisper::WhisperTranscript reference(const std::string& taskID) const {
    // The seed is derived from the task id, so callers must pass the id of the task they compare
    // with. The audio goes through the same loader and engine library, but in this process.
    const auto engine = whisper::WhisperEngine::load(store_.dir() / "reference-model");
    const std::vector<float> samples = whisper::loadMono16k(store_.dir() / "speech.wav", {}, *exec::systemClock());
    return engine->transcribe(samples, whisper::WhisperWorkerSupport::seed(taskID));
  }

  // An upload that never arrived reads as empty text, so the caller's later steps fail instead of
  // an empty optional being dereferenced.
  std::string uploaded(const std::string& id) { return uploads_.body(id).value_or(""); }

  // Declared ahead of the members that build their paths from its folder, since members are
  // initialised in declaration order.
  testing::SpawnedServiceStore store_{"whisper-runner", "router-test-whisper-runner"};
  files::testing::ScopedEnv oneThread_{"OMP_NUM_THREADS", std::string("1")};
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  testing::DownloadRoutes downloads_{server_};
  // The task scratch (inline audio, downloads) lies in the test's folder.
  files::testing::ScopedEnv cacheHome_{"XDG_CACHE_HOME", (store_.dir() / "cache").string()};
  // Must follow cacheHome_: the root is read once, here, and should reflect the cache folder just
  // set in the environment.
  fs::path scratch_ = TaskScratch::rootDir();
  Json entry_;
  int cacheChanges_ = 0;
  testing::ResultUploads uploads_{server_};
};

TEST_F(XPCWhisperRunnerTest, PlainTranscriptionReturnsTheServicesDocument) {
  const Run r = run<XPCWhisperRunner>(assignment("whisper-r1", "whisper_ane", inlineAudio()));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->resultURI, "inline://result/whisper-r1");
  EXPECT_EQ(r.result->engineUsed, "whisper_ane:xpc_no_network");
  ASSERT_TRUE(r.result->metering);
  // The length is measured from audio, so it is compared with a tolerance of a hundredth of a
  // second.
  EXPECT_NEAR(r.result->metering->at("audio_seconds"), 3.0, 0.01);
  EXPECT_FALSE(r.result->sealedOutput);
  const Json document = json::parse(*r.result->inlineResultJSON);
  EXPECT_EQ(document["object"], "transcription.result");
  // Exact equality shows that the service ran the same model on the same samples with the seed of
  // this task id.
  EXPECT_EQ(document["text"], reference("whisper-r1").text);
  // The full sequence in order. The first two steps are reported during authorisation, and the
  // last has no message, which the recording shows as empty text.
  const std::vector<std::pair<double, std::string>> progress = {
      {0.03, "Fetching signed Whisper authorization\u2026"},
      {0.08, "Preparing verified public Whisper files\u2026"},
      {0.14, "Fetching bounded audio artifact\u2026"},
      {0.18, "Starting isolated no-network Whisper worker\u2026"},
      {1.0, ""}};
  EXPECT_EQ(r.progress, progress);
  // Staging the snapshot for this run reports exactly one change of the model cache.
  EXPECT_EQ(cacheChanges_, 1);
  // The audio's copy in the task's scratch is gone.
  EXPECT_FALSE(fs::exists(scratch_ / "whisper-r1" / "inline-audio_b64.m4a"));
}

TEST_F(XPCWhisperRunnerTest, SubtitlesFromTheBridgeInTheAskedFormat) {
  downloads_.serve("speech", testing::DownloadArtifact{200, {{"Content-Type", "audio/wav"}}, fileBytes(store_.dir() / "speech.wav")});
  // The payload carries a format but no audio, so the input has to come from the URI. The
  // upper-case spelling exercises the lower-casing, and the document answers "vtt".
  TaskAssignment task = assignment("whisper-r2", "whisper_subtitle", {{"format", "VTT"}});
  task.inputURI = server_.baseUrl() + testing::DownloadRoutes::path("speech");
  const Run r = run<XPCWhisperSubtitleRunner>(task);
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->engineUsed, "whisper_subtitle:xpc_no_network");
  const Json document = json::parse(*r.result->inlineResultJSON);
  EXPECT_EQ(document["object"], "subtitle.result");
  EXPECT_EQ(document["format"], "vtt");
  EXPECT_TRUE(document["subtitles"].get<std::string>().starts_with("WEBVTT"));
  EXPECT_EQ(r.progress.front().second, "Fetching signed subtitle-model authorization\u2026");
  // Index 3 is the start step, after authorising, preparing and fetching.
  EXPECT_EQ(r.progress[3].second, "Starting isolated no-network subtitle worker\u2026");
}

TEST_F(XPCWhisperRunnerTest, ModelFormatAndAuthorizationRulesBeforeAnyRequest) {
  // Every manifest request now fails and the service is unreachable as well, so the error text
  // tells how far the runner got: a rule's own message means it stopped earlier.
  routes_.setBehaviour({.status = 503});
  struct Case {
    const char* name;
    const char* workload;
    std::optional<std::string> model;
    Json payload;
    bool sealed;
    std::string error;
  };
  const std::string noInventory = "Model load failed: Whisper model other has no signed MLX snapshot inventory";
  // An empty model id and an absent one are both passed over, which lets the payload's hint
  // decide. The case with a wrong model and a wrong format fixes which of the two is reported.
  const std::vector<Case> cases = {
      {"another model", "whisper_ane", "other", Json::object(), false, noInventory},
      {"another model in the hint", "whisper_ane", "", {{"model", "other"}}, false, noInventory},
      {"the model in the hint", "whisper_ane", std::nullopt, {{"model", "whisper-large-v3-turbo"}}, false, kUnavailable},
      {"no format", "whisper_subtitle", std::nullopt, Json::object(), false, kUnavailable},
      {"a numeric format counts as absent", "whisper_subtitle", std::nullopt, {{"format", 3}}, false, kUnavailable},
      {"another format", "whisper_subtitle", std::nullopt, {{"format", "ass"}}, false,
       "Execution failed: input_rejected: subtitle format must be srt or vtt"},
      {"the model is checked before the format", "whisper_subtitle", "other", {{"format", "ass"}}, false, noInventory},
      {"a sealed task's payload is not read", "whisper_subtitle", std::nullopt, {{"format", "ass"}}, true,
       kUnavailable},
  };
  for (const Case& c : cases) {
    TaskAssignment task = assignment("whisper-rules", c.workload, c.payload);
    task.requirements.modelId = c.model;
    if (c.sealed) {
      // The manifest and addresses are never used, because authorisation fails first. The inline
      // payload stays set too, yet its bad format is not reported, which shows that it was not
      // parsed.
      task.sealedExecution = SealedExecutionAssignment{"{}", "https://127.0.0.1/in", "https://127.0.0.1/out"};
    }
    const Run r = std::string(c.workload) == "whisper_ane" ? run<XPCWhisperRunner>(task, false)
                                                           : run<XPCWhisperSubtitleRunner>(task, false);
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST_F(XPCWhisperRunnerTest, SubtitlesNeedTheManifestToAuthorizeThem) {
  // Drops the subtitle workload from the entry set up by the fixture; the model is the same, so
  // only the authorisation can be what refuses the task.
  authorize({"whisper_ane"});
  const Run r = run<XPCWhisperSubtitleRunner>(assignment("whisper-r3", "whisper_subtitle", inlineAudio()), false);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.error, "Requested verified model is unavailable");
  EXPECT_EQ(cacheChanges_, 0) << "nothing staged";
  // A manifest naming another snapshot for the model is not the pin.
  Json other = entry_;
  // Forty times the same letter differs from the pinned revision while the rest of the entry is
  // untouched, so the mismatch error can come only from this field.
  other["supply"]["revision"] = std::string(40, 'c');
  routes_.setPayload({{"models", Json::array({other})}});
  EXPECT_EQ(run<XPCWhisperRunner>(assignment("whisper-r4", "whisper_ane", inlineAudio()), false).error,
            "Model load failed: signed Whisper inventory does not match the compiled framework pin");
}

// Needs no fixture: these functions are static and depend on their arguments alone.
TEST(XPCWhisperRunnerRulesTest, ModelIDAndFileExtension) {
  EXPECT_EQ(XPCWhisperRunnerBase::manifestModelID(std::nullopt, std::nullopt), "whisper-large-v3-turbo");
  EXPECT_EQ(XPCWhisperRunnerBase::manifestModelID("", "whisper-large-v3-turbo"), "whisper-large-v3-turbo");
  // The requested id is the supported one, so the exception can come only from the hint.
  EXPECT_THROW(XPCWhisperRunnerBase::manifestModelID("whisper-large-v3-turbo", "base"), RunnerError);
  // "a.OGG" falls back because the contract does not support it, "input" because it has no
  // extension, while "a.WAV" shows that case does not matter.
  for (const auto& [file, extension] : std::vector<std::pair<std::string, std::string>>{
           {"a.OGG", "m4a"}, {"a.WAV", "wav"}, {"a.flac", "flac"}, {"input", "m4a"}, {"a.mp3", "mp3"}})
    EXPECT_EQ(XPCWhisperRunnerBase::fileExtension(file), extension) << file;
  EXPECT_EQ(XPCWhisperRunnerBase::subtitleFormat({{"format", "VTT"}}), "vtt");
}

TEST_F(XPCWhisperRunnerTest, SealedTranscriptionIsUploadedUnread) {
  // Seals to the key of the service that will run the task and signs with the signer of the
  // manifest routes.
  const testing::TestSealer sealer(testing::sealedExecutorKey(activator_, COMPUTE_SERVICE_PATH), "executor-key-1",
                                   routes_.signer());

  const std::string audio = fileBytes(store_.dir() / "speech.wav");
  const sealed::AudioHeader header{.audioBytes = audio.size(), .modelID = std::string(kWhisperModelID), .fileExtension = "wav"};
  // A view into audio, which must therefore stay alive and unchanged until the bundle is packed;
  // the header above records the same byte count.
  const std::string_view payloads[] = {audio};
  const std::string bundle =
      sealed::packInputBundle(SealedWhisperBundle::kMagic, sealedWhisperHeader(header, false), payloads);
  const std::string id = "sealed-whisper-r1";
  const testing::SealedRunnerJob sealed = testing::sealRunnerJob(
      sealer, server_, downloads_,
      {.id = id,
       .workload = "whisper_ane",
       .plaintext = bundle,
       .modelID = std::string(kWhisperModelID),
       .output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304}});
  TaskAssignment task = sealed.task;
  // Runs on a copy of the sealed task, since the same variable is altered for the refusal at the
  // end.
  const Run r = run<XPCWhisperRunner>(task);
  ASSERT_TRUE(testing::sealedResultAs(r, "bridge://result-" + id, "whisper_ane:sealed_xpc_file_v1",
                                      "application/json"));
  const std::string sealedResult = uploaded(id);
  // The uploaded bytes become readable only after the sealer opens them, so the transcript is
  // checked on what was stored, not on anything the runner reports.
  const std::string opened = testing::openSealedUpload(sealer, sealed, *r.result, sealedResult);
  const Json document = json::parse(std::string(opened.begin(), opened.end()));
  EXPECT_EQ(document["text"], reference(id).text);
  // Indices 2 and 4 are the fetch and the upload; between them lies the worker's start at 0.18.
  EXPECT_EQ(r.progress[2], (std::pair<double, std::string>{0.14, "Fetching sealed Whisper audio\u2026"}));
  EXPECT_EQ(r.progress[4], (std::pair<double, std::string>{0.92, "Uploading sealed Whisper transcript\u2026"}));

  // A sealed assignment that also carries plain input is refused before any download.
  task.inlineInputJSON = "{}";
  // Only the contract's description is searched for, because the reported error may hold more text
  // around it. Authorisation still succeeds first; the shape check then refuses the task.
  EXPECT_NE(run<XPCWhisperRunner>(task).error.find(std::string(errorDescription(SealedXPCWhisperError::malformedRequest))),
            std::string::npos);
}

}  // namespace xpc_whisper_runner_test
}  // namespace tolvane
