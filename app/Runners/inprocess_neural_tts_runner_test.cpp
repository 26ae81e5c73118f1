/*
 * Runs the in-process speech runner against a tiny model written to a temporary folder, with
 * staging replaced by a stub and loading wrapped so it can be counted and made to fail. Tests go
 * through prepareAndExecute, or through execute alone to see whether the task was kept. Time is
 * virtual, so retry waits are measured without being waited for. The model files are shared by the
 * whole suite, while counters, clock and io_context belong to one test.
 */
#include "app/Runners/inprocess_neural_tts_runner.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "packages/voxmere/random_source.h"
#include "platform/exec/io_test_support.h"
#include "platform/json/base64.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace inprocess_neural_tts_runner_test {

namespace fs = std::filesystem;
namespace snapshot = CoreMLSpeechSnapshotSupport;

class InProcessNeuralTTSRunnerTest : public ::testing::Test {
 protected:
  // Built once for the suite; the tests read these files, and TearDownTestSuite deletes both
  // fixtures.
  static void SetUpTestSuite() {
    voxmere::testing::useOneComputeThread();
    lexicon_ = new voxmere::lexora::testing::LexiconFixture();
    dir_ = new testing::TempDir("inprocess-neural-tts");
    // The snapshot as staged: the tiny network and one raw voice pack.
    voxmere::testing::writeModelDirectory(dir_->path() / "snapshot", voxmere::testing::tinyConfig());
    voxmere::testing::writeRawVoice(dir_->path() / "snapshot", "af_heart");
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete lexicon_;
  }

  // The digests and sizes are placeholders that do not describe the real files, which works
  // because the stub stage hands the descriptor over directly. "ANE/af_heart.bin" is the one voice
  // listed, so any other voice must be refused.
  static snapshot::StagedSnapshot staged() {
    std::vector<ModelSnapshotDescriptor::File> files;
    for (const char* file : {"ANE/af_heart.bin", "config.json", "kokoro-v1_0.safetensors"})
      files.push_back({file, std::string(64, 'a'), 1, {}, {}, {}, {}});
    const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
    snapshot::StagedSnapshot s{ModelSnapshotDescriptor("CoreMLSpeech", "kokoro/ane", std::string(40, 'b'), files, tree),
                               dir_->path() / "snapshot", dir_->path() / "aliases"};
    fs::create_directories(s.aliasRoot);
    return s;
  }

  static voxmere::LocalSpeech::Options speechOptions() {
    // Each call makes a new source from seed 3, so the reference synthesis draws the same random
    // numbers as the runner does on its first job.
    return {lexicon_->bundle(), std::make_shared<voxmere::SeededRandomSource>(3), std::nullopt};
  }

  InProcessNeuralTTSRunner::Environment environment() {
    InProcessNeuralTTSRunner::Environment e;
    // Counts stagings so a test can tell a reused synthesiser from a skipped job.
    e.stage = [this](exec::TaskContext) -> asio::awaitable<snapshot::StagedSnapshot> {
      ++stagings_;
      co_return staged();
    };
    e.packageCache = dir_->path() / "package-cache";
    e.speech = speechOptions();
    // Builds the synthesiser the way the runner does when no loader is set; it is repeated here so
    // the counting wrapper below has something to call.
    auto defaultLoad = [options = e.speech](const fs::path& directory, const fs::path& voice) {
      voxmere::LocalSpeech::Options o = options;
      o.rawVoiceFile = voice;
      return std::make_shared<const voxmere::LocalSpeech>(directory, std::move(o));
    };
    e.load = [this, defaultLoad](const fs::path& directory, const fs::path& voice) {
      // Counted before the scripted failure, so loads_ is the number of attempts, not of
      // successes.
      ++loads_;
      if (loadFailures_ > 0) {
        --loadFailures_;
        throw std::runtime_error(loadFailureText_);
      }
      return defaultLoad(directory, voice);
    };
    return e;
  }

  static TaskAssignment task(std::optional<std::string> input) {
    TaskAssignment t;
    t.id = "tts-1";
    t.type = "neural_tts";
    t.inlineInputJSON = std::move(input);
    return t;
  }

  struct Run {
    std::optional<RunnerResult> result;
    std::string error;
    std::vector<std::pair<double, std::optional<std::string>>> progress;
  };

  // Runs execute on the virtual clock, moving it to each sleep's deadline.
  Run execute(InProcessNeuralTTSRunner& runner) {
    // Progress is gathered as it arrives, so the calls made before a failure are still there to
    // inspect. A thrown error is kept as its text and leaves result empty.
    Run run;
    try {
      run.result = exec::testing::runAdvancingClock(
          io_, *clock_,
          runner.execute([&](double f, const std::optional<std::string>& m) { run.progress.emplace_back(f, m); },
                         exec::TaskContext(clock_)));
    } catch (const std::exception& e) {
      run.error = e.what();
    }
    return run;
  }

  Run prepareAndExecute(InProcessNeuralTTSRunner& runner, std::optional<std::string> input) {
    bool prepared = false;
    // The coroutine captures locals by reference, which holds because the context is run to the
    // end before this function returns.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await runner.prepare(task(std::move(input)));
          prepared = true;
        },
        asio::detached);
    // A context that has run out of work stays stopped, and run() would return at once without
    // this restart.
    io_.restart();
    io_.run();
    EXPECT_TRUE(prepared);
    return execute(runner);
  }

  std::shared_ptr<InProcessNeuralTTSRunner> runner() {
    return std::make_shared<InProcessNeuralTTSRunner>(io_.get_executor(), environment());
  }

  static inline voxmere::lexora::testing::LexiconFixture* lexicon_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  int stagings_ = 0;
  int loads_ = 0;
  int loadFailures_ = 0;
  std::string loadFailureText_;
};

TEST_F(InProcessNeuralTTSRunnerTest, SpeaksTheTextAsTheSpeechPackageDoesIntoABase64Wav) {
  auto r = runner();
  // The blanks around the text are trimmed before counting, leaving the 12 characters of "Hello
  // world.".
  const Run run = prepareAndExecute(*r, R"({"text":"  Hello world.  ","speed":1.0})");
  ASSERT_TRUE(run.result) << run.error;
  EXPECT_EQ(run.result->taskId, "tts-1");
  EXPECT_EQ(run.result->resultURI, "inline://result/tts-1");
  EXPECT_EQ(run.result->engineUsed, "neural_tts");
  EXPECT_EQ(run.result->metering, (std::map<std::string, double>{{"characters", 12.0}}));
  // Parsed into the ordered type, as the plain one would sort the keys and hide their order in the
  // document.
  const auto document = nlohmann::ordered_json::parse(*run.result->inlineResultJSON);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"object", "engine", "voice_id", "audio_b64", "format", "sample_rate",
                                            "channels", "usage"}));
  EXPECT_EQ(document["object"], "tts.result");
  EXPECT_EQ(document["engine"], "kokoro-82m-ane");
  EXPECT_EQ(document["voice_id"], "af_heart");
  EXPECT_EQ(document["format"], "audio/wav");
  EXPECT_EQ(document["sample_rate"], 24000);
  EXPECT_EQ(document["channels"], 1);
  EXPECT_EQ(document["usage"]["characters"], 12);

  // The reference: the package itself over the same snapshot, voice and seed.
  voxmere::LocalSpeech::Options options = speechOptions();
  options.rawVoiceFile = dir_->path() / "snapshot" / "ANE" / "af_heart.bin";
  const std::vector<float> reference =
      voxmere::LocalSpeech(dir_->path() / "snapshot", options).synthesize("Hello world.", 1.0f);
  const std::vector<std::uint8_t> bytes = json::base64Decode(document["audio_b64"].get<std::string>()).value();
  const std::string wav(bytes.begin(), bytes.end());
  // A 44-byte header, then two bytes for each mono sample.
  ASSERT_EQ(wav.size(), 44 + 2 * reference.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const auto lo = static_cast<unsigned char>(wav[44 + 2 * i]);
    const auto hi = static_cast<unsigned char>(wav[45 + 2 * i]);
    // Joins the low and high byte, then goes through the unsigned type so that the top bit becomes
    // the sign: FF FF reads as -1.
    const auto pcm = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    // The runner clamps before scaling, so the reference is clamped too. Rounding moves a sample
    // by at most half a step, and one whole step is allowed.
    ASSERT_NEAR(pcm / 32767.0, std::clamp(reference[i], -1.0f, 1.0f), 1.0 / 32767.0) << i;
  }
  // The package cache reaches the model through a link, not a copied folder.
  EXPECT_TRUE(fs::is_symlink(dir_->path() / "package-cache" / "Models" / "kokoro"));
}

TEST_F(InProcessNeuralTTSRunnerTest, RefusalsBeforeAnythingIsLoaded) {
  // An empty "text" is still the chosen text, so "input" does not replace it. The last voice would
  // lead out of the voice folder if it were joined to the path, and it is refused before any path
  // is built.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "Execution failed: input_rejected: neural_tts requires inline_input_json"},
      {R"({"text":"","input":"not used"})", "Execution failed: input_rejected: No text provided to synthesize"},
      {R"([1])", "Execution failed: input_rejected: neural_tts: unrecognized input shape"},
      {R"({"text":"hi","voice_id":"bf_emma"})",
       "Execution failed: input_rejected: Unknown or unverified Kokoro voice: bf_emma"},
      {R"({"text":"hi","voice_id":"../af_heart"})",
       "Execution failed: input_rejected: Unknown or unverified Kokoro voice: ../af_heart"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input.value_or("(none)"));
    auto r = runner();
    const Run run = prepareAndExecute(*r, input);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.error, error);
  }
  // The counter covers all the cases above, since they share one fixture.
  EXPECT_EQ(loads_, 0);
}

TEST_F(InProcessNeuralTTSRunnerTest, TransientLoadFailuresAreRetriedAfterOneAndTwoSeconds) {
  // Two failures use up the first two of three attempts, and the third succeeds.
  loadFailures_ = 2;
  loadFailureText_ = "The network connection was lost.";
  auto r = runner();
  const auto before = clock_->monotonicNow();
  const Run run = prepareAndExecute(*r, R"("hello")");
  ASSERT_TRUE(run.result) << run.error;
  EXPECT_EQ(loads_, 3);
  // The virtual clock moved 1 + 2 seconds, and nothing else in the job slept.
  EXPECT_EQ(clock_->monotonicNow() - before, std::chrono::seconds(3));
  std::vector<std::string> retries;
  for (const auto& [fraction, message] : run.progress)
    if (message && message->find("retrying") != std::string::npos) retries.push_back(*message);
  EXPECT_EQ(retries,
            (std::vector<std::string>{"warming: Verified load interrupted \u2014 retrying Kokoro (2/3)\u2026",
                                      "warming: Verified load interrupted \u2014 retrying Kokoro (3/3)\u2026"}));

  // Three transient failures, or one that is not transient, end the job with the error unchanged.
  for (const auto& [failures, text] :
       {std::pair{3, std::string("The request timed out.")}, std::pair{1, std::string("bad checkpoint")}}) {
    loads_ = 0;
    loadFailures_ = failures;
    loadFailureText_ = text;
    // A new runner is needed: the first one still holds a synthesiser for this voice and would not
    // load at all.
    auto fresh = runner();
    const Run failed = prepareAndExecute(*fresh, R"("hello")");
    EXPECT_EQ(failed.error, text);
    // Three transient failures use every attempt, while the bad checkpoint stops after one, so in
    // both cases attempts equal failures.
    EXPECT_EQ(loads_, failures);
  }
}

TEST_F(InProcessNeuralTTSRunnerTest, TheSynthesiserOutlivesTeardownAndCancelButTheTaskDoesNot) {
  auto r = runner();
  ASSERT_TRUE(prepareAndExecute(*r, R"("hello")").result);
  // Runs again without a prepare between, which shows that finishing a job does not clear the
  // task.
  ASSERT_TRUE(execute(*r).result) << "execute keeps the task";
  asio::co_spawn(io_, r->teardown(), asio::detached);
  io_.restart();
  io_.run();
  EXPECT_EQ(execute(*r).error, "Runner not prepared");
  ASSERT_TRUE(prepareAndExecute(*r, R"("world")").result);
  // The id does not match the prepared task, yet the task is forgotten all the same.
  asio::co_spawn(io_, r->cancel("some-other-task"), asio::detached);
  io_.restart();
  io_.run();
  EXPECT_EQ(execute(*r).error, "Runner not prepared");
  // Teardown, cancel and a new prepare all leave the synthesiser in place, as each job uses the
  // default voice.
  EXPECT_EQ(loads_, 1) << "one load served every job";
  // Three executes succeeded; the two refused as not prepared stopped before staging.
  EXPECT_EQ(stagings_, 3) << "staged on every job";
}

}  // namespace inprocess_neural_tts_runner_test
}  // namespace tolvane
