// Whisper transcription and subtitles from the coordinator's signed
// assignments to their "complete" frames: the provider host holds the
// coordinator's signed model manifest, advertises "whisper_ane" and
// "whisper_subtitle", stages the coordinator's tiny Whisper snapshot (random
// weights in the real layout, under the compiled pin) from its model hub,
// verifies it, fetches the audio from the artifact bridge or the assignment,
// and runs the job in the real, sandboxed compute service. The transcript
// must be the one the double-precision reference network decodes from the
// same files and audio.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/Execution/whisper_contract.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/verified_model_store.h"
#include "app/provider_host_test_support.h"
#include "compute-service/Whisper/whisper_worker_support.h"
#include "packages/whisper/whisper_audio.h"
#include "packages/whisper/whisper_reference_transcript.h"
#include "packages/whisper/whisper_test_audio.h"
#include "platform/exec/clock.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/coordinator/whisper_jobs.h"

namespace tolvane::testing {
namespace whisper_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WhisperJobEndToEndTest : public ProviderHostFixture {
 protected:
  WhisperJobEndToEndTest() : ProviderHostFixture("whisper-e2e", ControlPlaneAccount{}) {}

  void SetUp() override {
    ProviderHostFixture::SetUp();
    manifest_.signer().trustAsRouterKey();
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(coordinator_.port()));
    ServedCatalogStore::shared().apply(json::Json::object());
    whisper::test_audio::writeAudioFile(dir_ / "speech.wav", "wav", 44'100, 2,
                                        whisper::test_audio::tone(6.0, 44'100, 2, 330.0, 0.4f));
    whisper::test_audio::writeAudioFile(dir_ / "speech.ogg", "ogg", 48'000, 1,
                                        whisper::test_audio::tone(4.0, 48'000, 1, 440.0, 0.4f));
  }

  void TearDown() override {
    ProviderHostFixture::TearDown();
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  void offer(const std::vector<std::string>& workloads) {
    model_ = publishWhisperModel(dir_ / "coordinator-model", hub_, 1, workloads);
    manifest_.setPayload({{"models", json::Json::array({model_.manifestEntry})}});
  }

  std::vector<std::string> advertised() {
    const auto frames = router_.framesOfType("capability");
    if (frames.empty()) return {};
    const json::Json& runtimes = frames.back()["payload"]["runtimes"];
    std::vector<std::string> whisper;
    if (!runtimes.is_array()) return whisper;
    for (const auto& id : runtimes)
      if (id == "whisper_ane" || id == "whisper_subtitle") whisper.push_back(id.get<std::string>());
    return whisper;
  }

  // The runtimes of every capability frame, for a failure's message.
  json::Json lastCapability() {
    json::Json all = json::Json::array();
    for (const auto& frame : router_.framesOfType("capability")) all.push_back(frame["payload"]["runtimes"]);
    return all;
  }

  // The reference network's transcript of `file` for the task's seed.
  whisper::WhisperTranscript reference(const std::string& taskId, const fs::path& file) const {
    const auto engine = whisper::WhisperEngine::load(model_.directory);
    const whisper::test_model::ReferenceWhisper network(engine->dims(), model_.directory / "model.safetensors");
    const std::vector<float> samples = whisper::loadMono16k(file, {}, *exec::systemClock());
    return whisper::test_model::referenceTranscribe(network, *engine, samples,
                                                    whisper::WhisperWorkerSupport::seed(taskId))
        .transcript;
  }

  json::Json completed(const std::string& taskId, const json::Json& assignment) {
    router_.sendSigned("assign", assignment);
    const auto frame = terminal(taskId, 300s);
    if (!frame) {
      ADD_FAILURE() << "no terminal frame for " << taskId;
      return json::Json::object();
    }
    EXPECT_EQ((*frame)["type"], "complete") << frame->dump();
    commit(taskId);
    return (*frame)["payload"];
  }

  // The service and the reference run on one compute thread each.
  files::testing::ScopedEnv oneThread_{"OMP_NUM_THREADS", std::string("1")};
  files::testing::ScopedEnv hubCache_{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
  WhisperModel model_;
};

TEST_F(WhisperJobEndToEndTest, TranscriptAndSubtitlesAreTheReferenceDecode) {
  offer({"whisper_ane", "whisper_subtitle"});
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return advertised().size() == 2; }, 30s))
      << "both Whisper workloads are advertised: " << lastCapability().dump();
  whisper::setComputeThreads(1);

  // Transcription: the audio by URL from the artifact bridge.
  WhisperJob transcription;
  transcription.audioURL = serveAudio(downloads_, coordinator_, "speech-wav", dir_ / "speech.wav", "audio/wav");
  const json::Json payload = completed("whisper-1", whisperAssignment("whisper-1", transcription));
  EXPECT_EQ(payload["engine_used"], "whisper_ane:xpc_no_network");
  EXPECT_NEAR(payload["metering"]["audio_seconds"].get<double>(), 6.0, 0.01);
  const json::Json document = json::parse(payload.value("inline_result_json", std::string("{}")));
  EXPECT_EQ(document["object"], "transcription.result");
  const whisper::WhisperTranscript expected = reference("whisper-1", dir_ / "speech.wav");
  ASSERT_FALSE(expected.text.empty()) << "the reference decodes some text";
  EXPECT_EQ(document["text"], expected.text);
  EXPECT_EQ(document["language"], expected.language);
  ASSERT_EQ(document["segments"].size(), expected.segments.size()) << document.dump();
  for (std::size_t i = 0; i < expected.segments.size(); ++i) {
    EXPECT_EQ(document["segments"][i]["text"], expected.segments[i].text) << i;
    EXPECT_NEAR(document["segments"][i]["start_seconds"].get<double>(), expected.segments[i].start, 1e-6) << i;
    EXPECT_NEAR(document["segments"][i]["end_seconds"].get<double>(), expected.segments[i].end, 1e-6) << i;
  }

  // Subtitles: Ogg/Opus audio inline in the assignment, WebVTT asked in capitals.
  WhisperJob subtitles;
  subtitles.workload = "whisper_subtitle";
  subtitles.inlineAudio = fileBytes(dir_ / "speech.ogg");
  subtitles.format = "VTT";
  const json::Json subtitlePayload = completed("whisper-2", whisperAssignment("whisper-2", subtitles));
  EXPECT_EQ(subtitlePayload["engine_used"], "whisper_subtitle:xpc_no_network");
  const json::Json result = json::parse(subtitlePayload.value("inline_result_json", std::string("{}")));
  EXPECT_EQ(result["object"], "subtitle.result");
  EXPECT_EQ(result["format"], "vtt");
  const whisper::WhisperTranscript cues = reference("whisper-2", dir_ / "speech.ogg");
  const std::string text = result["subtitles"].get<std::string>();
  EXPECT_TRUE(text.starts_with("WEBVTT")) << text;
  ASSERT_FALSE(cues.segments.empty());
  EXPECT_EQ(result["cue_count"], cues.segments.size());
  for (const auto& segment : cues.segments) EXPECT_NE(text.find(segment.text), std::string::npos) << segment.text;

  EXPECT_TRUE(fs::exists(VerifiedModelStore::hostSnapshotDestination(
                             std::string(kWhisperFramework), model_.manifestEntry["supply"]["tree_sha256"].get<std::string>()) /
                         "model.safetensors"))
      << "staged into the shared store";
}

TEST_F(WhisperJobEndToEndTest, SubtitlesNeedTheirOwnAuthorization) {
  offer({"whisper_ane"});
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return advertised() == std::vector<std::string>{"whisper_ane"}; }, 30s));
  // The subtitle runner stays out of the list, and a subtitle job reaching it
  // anyway fails at the manifest, before anything is staged.
  WhisperJob subtitles;
  subtitles.workload = "whisper_subtitle";
  subtitles.inlineAudio = fileBytes(dir_ / "speech.ogg");
  router_.sendSigned("assign", whisperAssignment("whisper-3", subtitles));
  const auto frame = terminal("whisper-3", 120s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["type"], "failed") << frame->dump();
  for (const auto& request : coordinator_.requests())
    EXPECT_EQ(request.target.find("/resolve/"), std::string::npos) << "nothing is staged without authorization";
}

TEST_F(WhisperJobEndToEndTest, WithoutASignedManifestNeitherIsAdvertised) {
  offer({"whisper_ane", "whisper_subtitle"});
  manifest_.setBehaviour({.status = 503});
  startOnAServingMachine();
  EXPECT_TRUE(advertised().empty());
}

}  // namespace whisper_job
}  // namespace tolvane::testing
