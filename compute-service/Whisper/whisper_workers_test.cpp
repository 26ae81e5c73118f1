/*
 * Tests the shared transcription step and both workers with the real engine on a tiny generated
 * checkpoint, while verification, copying, decoding and the clock are replaced. The checkpoint is
 * written once for the fixture's suite; the store, clock, counters and temporary folder are new
 * for each test, so the tests do not depend on their order. Counters and the path of the last copy
 * show which steps ran and what was left behind. The seed, budget and document tests need no
 * engine and call the static functions directly.
 */
#include "compute-service/Whisper/whisper_workers.h"

#include <gtest/gtest.h>

#include "compute-service/resident_model_store.h"
#include "packages/whisper/whisper_test_model.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::whisper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Repeating an ID must repeat the seed, and the known digest below fixes the byte order, which the
// first two checks would not notice.
TEST(WhisperWorkerSupportTest, SeedAndWatchdogBudget) {
  EXPECT_EQ(WhisperWorkerSupport::seed("task-1"), WhisperWorkerSupport::seed("task-1"));
  EXPECT_NE(WhisperWorkerSupport::seed("task-1"), WhisperWorkerSupport::seed("task-2"));
  // SHA-256("abc") begins ba 78 16 bf 8f 01 cf ea.
  EXPECT_EQ(WhisperWorkerSupport::seed("abc"), 0xBA7816BF8F01CFEAull);
  // 160,000 samples are 10 s, so 10 * 4 + 120 = 160; an hour gives 14,400 + 120; no audio leaves
  // the 120 s base.
  EXPECT_DOUBLE_EQ(WhisperWorkerSupport::watchdogSeconds(160'000), 160.0);
  EXPECT_DOUBLE_EQ(WhisperWorkerSupport::watchdogSeconds(3'600 * 16'000), 14'520.0);
  EXPECT_DOUBLE_EQ(WhisperWorkerSupport::watchdogSeconds(0), 120.0);
}

// The shared step with everything but the engine standing in: counters show
// what was verified, copied and loaded.
class WhisperWorkerTest : public ::testing::Test {
 protected:
  // Runs once before the fixture's first test. The folder is held by a static pointer so that
  // TearDownTestSuite can delete it at a set time, after the last of them.
  static void SetUpTestSuite() {
    setComputeThreads(1);
    modelDir = new tolvane::testing::TempDir("whisper-worker-model");
    test_model::writeTinyWhisper(modelDir->path());
  }
  static void TearDownTestSuite() { delete modelDir; }

  WhisperWorkerTest() {
    deps.verify = [this](const std::string& manifest, const std::string&, const std::string& workload) {
      ++verified;
      lastWorkload = workload;
      // The file list is the same in each call, so its tree hash is too, and with it the resident
      // key; that is what lets a second run find the first run's engine.
      const std::vector<ModelSnapshotDescriptor::File> files = {
          {"config.json", std::string(64, 'c'), 1, {}, {}, {}, {}}};
      // The manifest text picks the outcome: "other revision" gives a revision of forty 'a's that
      // fails the pin check, and other text gives the pinned one.
      return ModelSnapshotDescriptor(pin.framework, pin.repo,
                                     manifest == "other revision" ? std::string(40, 'a') : pin.revision, files,
                                     ModelSnapshotDescriptor::canonicalTreeSHA256(files));
    };
    deps.materialize = [this](const ModelSnapshotDescriptor&) {
      ++materialized;
      // Numbered, so a second copy does not land in the folder of the first.
      lastCopy = dir / ("copy-" + std::to_string(materialized));
      // The step under test deletes the folder it is given. Returning modelDir itself would wipe
      // the checkpoint the other tests share.
      fs::copy(modelDir->path(), lastCopy, fs::copy_options::recursive);
      return lastCopy;
    };
    deps.load = [this](const fs::path& folder) {
      ++loaded;
      return WhisperEngine::load(folder);
    };
    // Ignores the path, so the "audio.wav" passed by the tests need not exist.
    deps.decodeAudio = [this](const fs::path&, const exec::CancelToken*) { return samples; };
    deps.transcribe = [this](const WhisperEngine& engine, std::span<const float> s, std::uint64_t seed,
                             const Checkpoint& checkpoint) {
      if (hang) {
        // Moves the virtual clock without waiting. 121 s passes the deadline only for very short
        // audio: the default 16,000 samples have a budget of 124 s, so a test that sets hang must
        // shorten them too.
        clock->advance(std::chrono::seconds(121));
        checkpoint();
      }
      return engine.transcribe(s, seed, checkpoint);
    };
    deps.clock = clock;
    // A raw pointer into this fixture; store is declared before deps and so is destroyed after it.
    deps.resident = &store;
  }

  // Runs the shared step with no cancel token and a fixed task ID, so repeated runs use the same
  // seed.
  WhisperSupportResult run(bool retains, const std::string& manifest = "manifest", const std::string& model = "whisper-large-v3-turbo") {
    return WhisperWorkerSupport::transcribe(manifest, model, "whisper_ane", "task-1", dir / "audio.wav", retains, deps);
  }

  static tolvane::testing::TempDir* modelDir;
  tolvane::testing::TempDir dir{"whisper-worker"};
  std::shared_ptr<exec::VirtualClock> clock = std::make_shared<exec::VirtualClock>();
  ResidentModelStore store;
  WhisperModelPin pin;
  WhisperWorkerDependencies deps;
  // One second of silence at 16 kHz.
  std::vector<float> samples = std::vector<float>(16'000, 0.0f);
  bool hang = false;
  int verified = 0, materialized = 0, loaded = 0;
  std::string lastWorkload;
  fs::path lastCopy;
};
tolvane::testing::TempDir* WhisperWorkerTest::modelDir = nullptr;

TEST_F(WhisperWorkerTest, RefusesOtherModelsAndSnapshotsBeforeCopyingAnything) {
  try {
    run(true, "manifest", "whisper-large-v3");
    // Reached only if the call returned without throwing.
    ADD_FAILURE();
  } catch (const WhisperSupportError& e) {
    EXPECT_EQ(e.kind(), WhisperSupportError::Kind::unsupportedModel);
  }
  // The model name is checked first, so the manifest was not even verified.
  EXPECT_EQ(verified, 0);
  try {
    run(true, "other revision");
    ADD_FAILURE();
  } catch (const WhisperSupportError& e) {
    EXPECT_EQ(e.kind(), WhisperSupportError::Kind::invalidManifest);
  }
  // Covers both refusals: the pin check also comes before the copy.
  EXPECT_EQ(materialized, 0);
}

TEST_F(WhisperWorkerTest, ResidentEngineIsReusedOnlyWhenRetained) {
  const WhisperSupportResult first = run(true);
  EXPECT_FALSE(first.residentHit);
  EXPECT_EQ(lastWorkload, "whisper_ane");
  EXPECT_FALSE(fs::exists(lastCopy));  // the private copy is gone
  // Same key as the first run, so the engine comes from the store: the counters stay at 1, and the
  // same samples and seed give the same text.
  const WhisperSupportResult second = run(true);
  EXPECT_TRUE(second.residentHit);
  EXPECT_EQ(materialized, 1);
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(second.transcript.text, first.transcript.text);
  // Without residency: the kept engine is evicted, the model loaded again,
  // and nothing stays.
  EXPECT_FALSE(run(false).residentHit);
  // One load for the first run and one for this; the resident hit in between added none.
  EXPECT_EQ(loaded, 2);
  EXPECT_FALSE(store.holdsModel());
}

TEST_F(WhisperWorkerTest, WatchdogEndsAHungTranscription) {
  // One sample adds 4 / 16,000 s to the 120 s base, so the 121 s jump is past the deadline.
  samples.assign(1, 0.0f);  // a budget of 120 s
  hang = true;
  try {
    run(true);
    ADD_FAILURE();
  } catch (const WhisperSupportError& e) {
    EXPECT_EQ(e.kind(), WhisperSupportError::Kind::timedOut);
  }
  // The copy is removed while the exception unwinds, and the engine, although loaded, was not
  // handed to the store.
  EXPECT_FALSE(fs::exists(lastCopy));
  EXPECT_FALSE(store.holdsModel());
}

TEST_F(WhisperWorkerTest, WorkersMapErrorsAndWriteTheirDocuments) {
  XPCWhisperRequest request;
  request.taskID = "task-1";
  request.modelID = "whisper-large-v3-turbo";
  request.signedManifestJSON = "other revision";
  request.fileExtension = "wav";
  try {
    SystemWhisperWorker::execute(request, dir / "audio.wav", true, deps);
    ADD_FAILURE();
  } catch (const contracts::ContractError& e) {
    // The domain shows that the shared step's own error was replaced by the worker's contract
    // error.
    EXPECT_EQ(e.domain(), "XPCWhisperContractError");
    EXPECT_STREQ(e.what(), "Whisper XPC request requires a bounded signed model manifest");
  }
  request.signedManifestJSON = "manifest";
  const XPCWhisperResponse response = SystemWhisperWorker::execute(request, dir / "audio.wav", true, deps);
  const json::Json document = json::parse(response.inlineResultJSON);
  EXPECT_EQ(document["object"], "transcription.result");
  EXPECT_EQ(document["engine"], "mlx-whisper:xpc_no_network");
  EXPECT_EQ(document["model"], "whisper-large-v3-turbo");
  // 16,000 samples at 16 kHz make 1 s, reported alike in the document and the response.
  EXPECT_DOUBLE_EQ(document["usage"]["audio_seconds"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(response.audioSeconds, 1.0);

  XPCWhisperSubtitleRequest subtitles;
  subtitles.taskID = "task-2";
  subtitles.modelID = "whisper-large-v3-turbo";
  subtitles.signedManifestJSON = "manifest";
  subtitles.fileExtension = "wav";
  // Format names are case-sensitive: "SRT" is refused with a contract error, while the lower-case
  // "vtt" below is accepted.
  subtitles.format = "SRT";
  EXPECT_THROW(SystemWhisperSubtitleWorker::execute(subtitles, dir / "audio.wav", true, deps), contracts::ContractError);
  subtitles.format = "vtt";
  const XPCWhisperSubtitleResponse vtt = SystemWhisperSubtitleWorker::execute(subtitles, dir / "audio.wav", true, deps);
  EXPECT_EQ(json::parse(vtt.inlineResultJSON)["subtitles"].get<std::string>().substr(0, 8), "WEBVTT\n\n");
  EXPECT_EQ(vtt.format, "vtt");
}

TEST(WhisperDocumentsTest, SegmentsAndCuesAreCapped) {
  WhisperTranscript transcript;
  transcript.text = "all";
  transcript.language = "en";
  transcript.audioSeconds = -1.0;
  // 2,001 segments are one more than the cue cap and well over the 500 segments of the other
  // document, so one transcript tests both limits.
  for (int i = 0; i < 2'001; ++i) transcript.segments.push_back({i * 1.0, i + 0.5, "s" + std::to_string(i)});
  const json::Json document = json::parse(SystemWhisperWorker::resultDocument(transcript, "m"));
  EXPECT_EQ(document["segments"].size(), 500u);
  EXPECT_EQ(document["text"], "all");
  // The transcript's length of -1 comes out as 0.
  EXPECT_EQ(document["usage"]["audio_seconds"], 0.0);
  // Counts the top-level keys, so a field added to or dropped from the document fails here.
  EXPECT_EQ(document.size(), 7u);

  const json::Json subtitles = json::parse(SystemWhisperSubtitleWorker::resultDocument(transcript, "m", "srt"));
  EXPECT_EQ(subtitles["cue_count"], 2'000);
  EXPECT_EQ(subtitles["cues_truncated"], true);
  EXPECT_EQ(subtitles.size(), 8u);
  // Exactly at the cap nothing is cut, so the flag must turn false.
  transcript.segments.resize(2'000);
  EXPECT_EQ(json::parse(SystemWhisperSubtitleWorker::resultDocument(transcript, "m", "srt"))["cues_truncated"], false);

  // No segments but text: one cue of at least a second.
  WhisperTranscript bare;
  bare.text = "hello there";
  bare.audioSeconds = 0.4;
  const json::Json one = json::parse(SystemWhisperSubtitleWorker::resultDocument(bare, "m", "srt"));
  EXPECT_EQ(one["cue_count"], 1);
  EXPECT_EQ(one["subtitles"], "1\n00:00:00,000 --> 00:00:01,000\nhello there\n\n");
  // With neither text nor segments there are no cues: SubRip output is empty, while WebVTT keeps
  // its header.
  bare.text.clear();
  EXPECT_EQ(json::parse(SystemWhisperSubtitleWorker::resultDocument(bare, "m", "srt"))["subtitles"], "");
  EXPECT_EQ(json::parse(SystemWhisperSubtitleWorker::resultDocument(bare, "m", "vtt"))["subtitles"], "WEBVTT\n\n");
}

}  // namespace
}  // namespace tolvane::whisper
