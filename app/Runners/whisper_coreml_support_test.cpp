/*
 * Tests the pure helpers directly, and the load and transcription through a fixture whose staging,
 * policy answer and clock are under the test's control. Time passes on the fixture's clock, so
 * heartbeats, retry pauses and the watchdog can be checked to the second. Each load returns its
 * error text, empty on success, while the fixture's counters and lists show how far the load got.
 * Those records build up within a test, so a test with several loads resets the ones it checks
 * again.
 */
#include "app/Runners/whisper_coreml_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/Runners/inprocess_whisper_test_support.h"
#include "app/Runners/runner_error.h"
#include "packages/whisper/whisper_audio.h"
#include "platform/exec/cancellation_error.h"

namespace tolvane {
namespace whisper_coreml_support_test {

namespace support = WhisperCoreMLSupport;

// Each duration goes through both functions, as transcribe() chains them: 10 s gives 4 * 10 + 120
// = 160.
TEST(WhisperCoreMLSupportTest, WatchdogSecondsAndMessage) {
  struct Case {
    std::optional<double> duration;
    double seconds;
    const char* message;
  };
  const Case cases[] = {
      {10.0, 160.0, "whisper transcription exceeded the 160s watchdog"},
      {std::nullopt, 120.0, "whisper transcription exceeded the 120s watchdog"},
      {0.1, 120.4, "whisper transcription exceeded the 120s watchdog"},
      {0.0, 120.0, "whisper transcription exceeded the 120s watchdog"},
      {-3.0, 120.0, "whisper transcription exceeded the 120s watchdog"},
      {std::nan(""), 120.0, "whisper transcription exceeded the 120s watchdog"},
      {std::numeric_limits<double>::infinity(), 120.0, "whisper transcription exceeded the 120s watchdog"},
      // Held to 30 days rather than overflowing the deadline.
      {1e300, 2'592'000.0, "whisper transcription exceeded the 2592000s watchdog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration ? std::to_string(*c.duration) : "none");
    EXPECT_DOUBLE_EQ(support::watchdogSeconds(c.duration), c.seconds);
    EXPECT_EQ(support::watchdogMessage(support::watchdogSeconds(c.duration)), c.message);
  }
}

// The base variant has no branch of its own: it reaches "whisper-base" by the same fallback as the
// turbo variant and "anything".
TEST(WhisperCoreMLSupportTest, CatalogueIdsOfTheVariants) {
  const std::pair<const char*, const char*> cases[] = {
      {"openai_whisper-tiny", "whisper-tiny"},           {"openai_whisper-small", "whisper-small"},
      {"openai_whisper-large-v3", "whisper-large-v3"},   {"openai_whisper-base", "whisper-base"},
      {"openai_whisper-large-v3_turbo", "whisper-base"}, {"anything", "whisper-base"},
  };
  for (const auto& [variant, id] : cases) EXPECT_EQ(support::catalogueID(variant), id) << variant;
}

TEST(WhisperCoreMLSupportTest, CondensedTranscripts) {
  whisper::WhisperTranscript t;
  t.text = "  hello there \n";
  // The middle segment holds only blanks, so its cue must vanish while the times of its neighbours
  // stay as they were.
  t.segments = {{0.0, 1.5, " hello "}, {1.5, 2.0, " \n "}, {2.0, 3.25, "there"}};
  t.audioSeconds = 3.3;
  support::Transcription c = support::condense(t, 3.0);
  EXPECT_EQ(c.text, "hello there");
  EXPECT_EQ(c.cues, (std::vector<support::Cue>{{0.0, 1.5, "hello"}, {2.0, 3.25, "there"}}));
  EXPECT_FALSE(c.language) << "an empty language is none";
  EXPECT_DOUBLE_EQ(c.audioSeconds, 3.3) << "the engine's figure above 0.05 s";

  t.language = "en";
  // The boundary itself: the comparison is strict, so 0.05 is still not accepted as the engine's
  // figure.
  t.audioSeconds = 0.05;
  c = support::condense(t, 2.5);
  EXPECT_EQ(c.language, "en");
  EXPECT_DOUBLE_EQ(c.audioSeconds, 2.5) << "0.05 s or less falls back to the file's duration";
  t.audioSeconds = std::nan("");
  // With no usable figure from the engine, neither a missing nor a negative duration may leak out,
  // so both give 0.
  EXPECT_DOUBLE_EQ(support::condense(t, std::nullopt).audioSeconds, 0.0);
  EXPECT_DOUBLE_EQ(support::condense(t, -1.0).audioSeconds, 0.0);
}

class WhisperCoreMLLoadTest : public testing::InProcessWhisperFixture {
 protected:
  // Runs one load to its end on a fresh, uncancelled context. `pipe` is written only on success
  // and keeps its old value after a failure.
  std::string load(const std::string& variant, support::Pipe* pipe = nullptr) {
    std::optional<support::Pipe> out;
    const std::string error =
        run(support::loadPipe(exec::TaskContext(clock_), variant, recorder(), environment_), &out);
    if (pipe && out) *pipe = *out;
    return error;
  }
  // Built anew for each test, since GoogleTest creates a fixture object per test; a test may
  // therefore replace its functions freely.
  support::Environment environment_ = environment();
};

TEST_F(WhisperCoreMLLoadTest, TheVariantFolderOfTheSignedSnapshotIsLoadedWithAHeartbeatWhileItStages) {
  // Longer than the 19.5 s the thirteen beats need, so the heartbeat runs out by itself before
  // staging ends.
  stageSeconds_ = 30;
  support::Pipe pipe;
  ASSERT_EQ(load("openai_whisper-large-v3_turbo", &pipe), "");
  ASSERT_TRUE(pipe);
  EXPECT_EQ(required_, std::vector<std::string>{"whisper-base"}) << "the turbo variant is signed under whisper-base";
  EXPECT_EQ(loaded_, std::vector<std::string>{"openai_whisper-large-v3_turbo"});
  // One "Preparing" report, thirteen beats and one "Model ready".
  ASSERT_EQ(progress_.size(), 15u);
  EXPECT_EQ(progress_.front().message, "Preparing openai_whisper-large-v3_turbo\u2026");
  EXPECT_DOUBLE_EQ(progress_.front().fraction, 0.05);
  for (std::size_t i = 1; i <= 13; ++i) {
    // Compared with a tolerance because the heartbeat adds 0.03 repeatedly and so gathers rounding
    // error.
    EXPECT_NEAR(progress_[i].fraction, 0.08 + 0.03 * static_cast<double>(i - 1), 1e-9);
    EXPECT_EQ(progress_[i].message, "Verifying + loading openai_whisper-large-v3_turbo\u2026");
  }
  EXPECT_DOUBLE_EQ(progress_.back().fraction, 0.5);
  EXPECT_EQ(progress_.back().message, "Model ready");

  // A quick load stops the heartbeat: nothing is reported after "Model ready".
  progress_.clear();
  // Leaves room for just the beat at 1.5 s; the next would be due at 3 s, after the load has
  // ended.
  stageSeconds_ = 2;
  ASSERT_EQ(load("openai_whisper-tiny"), "");
  clock_->advance(std::chrono::seconds(10));
  // An io_context that ran out of work stays stopped until restart(); without it poll() would
  // return at once and a late beat would go unnoticed.
  io_.restart();
  io_.poll();
  EXPECT_EQ(messages(), (std::vector<std::string>{"Preparing openai_whisper-tiny\u2026",
                                                  "Verifying + loading openai_whisper-tiny\u2026", "Model ready"}));
}

TEST_F(WhisperCoreMLLoadTest, ArtifactsOtherThanTheSignedSnapshotAreRefused) {
  const std::string refusal =
      "Model load failed: WhisperCoreML requires a signed per-file snapshot; framework downloads are disabled";
  // The first two are not snapshot descriptors at all, even though one names the right framework
  // and repository. The third has the wrong framework, the fourth the wrong repository.
  const std::vector<ModelSupplyPolicy::Kind> kinds = {
      ModelSupplyPolicy::Framework{"WhisperCoreML", support::kRepository, "main", ""},
      ModelSupplyPolicy::Managed{},
      descriptor("MLXWhisper"),
      descriptor(support::kFramework, "someone/else"),
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(i);
    artifact_ = kinds[i];
    EXPECT_EQ(load("openai_whisper-base"), refusal);
  }
  artifact_.reset();
  // Makes the policy lookup itself fail, which happens before the artifact check and outside the
  // retry loop.
  policyError_ = ModelSupplyPolicy::PolicyError::missing("whisper-base");
  EXPECT_EQ(load("openai_whisper-base"), "Model whisper-base has no signed artifact policy") << "passed on unchanged";
  // Covers all five loads above: a refusal must come before staging, so that an unsuitable
  // artifact costs no transfer.
  EXPECT_EQ(stagings_, 0);
  EXPECT_TRUE(loaded_.empty());
}

TEST_F(WhisperCoreMLLoadTest, TransientStagingFaultsAreRetriedAfterOneAndTwoSeconds) {
  // The first two stagings fail and the third succeeds, just within the three attempts.
  stageFailures_ = 2;
  stageFailure_ = "The network connection was lost.";
  const auto before = clock_->monotonicNow();
  ASSERT_EQ(load("openai_whisper-base"), "");
  EXPECT_EQ(stagings_, 3);
  // Pauses of 1 s and 2 s; staging itself takes no time on this clock.
  EXPECT_EQ(clock_->monotonicNow() - before, std::chrono::seconds(3));
  std::vector<std::string> retries;
  // The heartbeat keeps running through the pauses and may report between the retries, so only the
  // retry messages are picked out.
  for (const std::string& m : messages())
    if (m.find("retrying") != std::string::npos) retries.push_back(m);
  EXPECT_EQ(retries, (std::vector<std::string>{
                         "Verified model staging interrupted \u2014 retrying openai_whisper-base (2/3)\u2026",
                         "Verified model staging interrupted \u2014 retrying openai_whisper-base (3/3)\u2026"}));

  // Three transient faults, one that is not transient, or an engine that does
  // not load end the load with the init failure.
  struct Case {
    int failures;
    std::string text;
    int stagings;
  };
  // A transient fault uses up all three attempts, while "disk full" is not classed as transient
  // and ends the load after one staging.
  for (const Case& c : {Case{3, "The request timed out.", 3}, Case{1, "disk full", 1}}) {
    stagings_ = 0;
    stageFailures_ = c.failures;
    stageFailure_ = c.text;
    EXPECT_EQ(load("openai_whisper-base"),
              "Model load failed: WhisperCoreML init failed for openai_whisper-base: " + c.text);
    EXPECT_EQ(stagings_, c.stagings);
  }
  // Staging succeeds this time, and the error comes from the engine, which finds no config.json in
  // the variant's folder. It shares the try block with staging but is not transient, so there is
  // no second attempt.
  stagings_ = 0;
  EXPECT_EQ(load("openai_whisper-small"),
            "Model load failed: WhisperCoreML init failed for openai_whisper-small: The Whisper model is missing "
            "config.json");
  EXPECT_EQ(stagings_, 1);
}

TEST_F(WhisperCoreMLLoadTest, TranscriptionMatchesTheEngineAndStopsAtTheWatchdogOrACancel) {
  support::Pipe pipe;
  ASSERT_EQ(load("openai_whisper-base", &pipe), "");
  const exec::TaskContext context(clock_);
  const support::Transcription t = support::transcribe(context, *pipe, audioFile(), 42, environment_);

  // The reference: the engine run directly on the same samples and seed.
  const std::vector<float> samples = whisper::loadMono16k(audioFile(), {}, *clock_);
  // Opens the same variant folder without loadPipe(), so a wrong folder or a lost seed on the
  // tested path would show up as different text or cues.
  const whisper::WhisperTranscript direct =
      whisper::WhisperEngine::load(snapshot() / "openai_whisper-base")->transcribe(samples, 42);
  // The clip is one second long, which is the duration transcribe() derives from its samples.
  const support::Transcription expected = support::condense(direct, 1.0);
  EXPECT_EQ(t.text, expected.text);
  EXPECT_EQ(t.cues, expected.cues);
  EXPECT_EQ(t.language, expected.language);
  EXPECT_DOUBLE_EQ(t.audioSeconds, 1.0);

  // One second of audio: a 124 s watchdog on the task's clock.
  support::Environment slow = environment_;
  // Takes the engine's place and moves the clock by hand. The checkpoint passes at 123 s and must
  // throw at 124 s, since reaching the deadline is enough.
  slow.transcribe = [this](const whisper::WhisperEngine&, std::span<const float>, std::uint64_t,
                           const whisper::Checkpoint& checkpoint) {
    clock_->advance(std::chrono::seconds(123));
    checkpoint();
    clock_->advance(std::chrono::seconds(1));
    checkpoint();
    return whisper::WhisperTranscript{};
  };
  // Caught by hand because EXPECT_THROW would check only the type, and the kind and message matter
  // here too.
  try {
    support::transcribe(context, *pipe, audioFile(), 42, slow);
    ADD_FAILURE() << "no watchdog";
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.kind(), RunnerError::Kind::executionFailed);
    EXPECT_STREQ(e.what(), "Execution failed: whisper transcription exceeded the 124s watchdog");
  }
  // Cancelled before the call, so the decoder or the first checkpoint stops the work; both have to
  // report it as the same exception type.
  exec::CancelToken token;
  token.cancel();
  EXPECT_THROW(support::transcribe(exec::TaskContext(clock_, token), *pipe, audioFile(), 42, environment_),
               exec::CancellationError);
  // A file that is no audio fails with the decoder's error.
  std::ofstream(dir_->path() / "not-audio.mp3") << "not audio";
  EXPECT_THROW(support::transcribe(context, *pipe, dir_->path() / "not-audio.mp3", 42, environment_),
               whisper::WhisperAudioError);
}

// The system environment reads the signed manifest's entry of the variant's
// catalogue id for "whisper_ane"; another framework is refused before any
// staging.
TEST_F(WhisperCoreMLLoadTest, TheSystemEnvironmentReadsTheSignedPolicyOfTheCatalogueId) {
  const std::string sha(64, 'a');
  const std::string revision(40, 'b');
  const json::Json file = {{"path", "openai_whisper-tiny/config.json"}, {"sha256", sha}, {"size_bytes", 1}};
  // Hashed from the same path, digest and size as the file entry above, so the manifest's tree
  // hash agrees with its file list.
  const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256({{"openai_whisper-tiny/config.json", sha, 1}});
  // Manifests built here differ only in the framework, so the different outcomes below can come
  // from nothing else.
  const auto manifestWith = [&](const std::string& framework) {
    const std::string repo = support::kRepository;
    const json::Json entry = {
        {"id", "whisper-tiny"},
        {"workload_id", "whisper_ane"},
        {"supply",
         {{"kind", "snapshot"},
          {"framework", framework},
          {"repo", repo},
          {"revision", revision},
          {"tree_sha256", tree},
          {"files", json::Json::array({file})}}},
        {"artifact",
         {{"url", "https://huggingface.co/" + repo + "/resolve/" + revision + "/openai_whisper-tiny/config.json"},
          {"sha256", sha},
          {"size_bytes", 1}}}};
    // Captures the entry by value because the local one is gone by the time the policy calls the
    // reader.
    return [entry](exec::TaskContext) -> asio::awaitable<std::optional<json::Json>> {
      co_return json::Json{{"models", json::Json::array({entry})}};
    };
  };
  support::Environment system = support::Environment::system(manifestWith(support::kFramework));
  std::optional<ModelSupplyPolicy::Artifact> artifact;
  // Calls the policy step alone, so the accepted manifest is read without starting a download.
  ASSERT_EQ(run(system.require(exec::TaskContext(clock_), "whisper-tiny"), &artifact), "");
  const auto* snapshot = std::get_if<ModelSnapshotDescriptor>(&artifact->kind);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->framework, "WhisperCoreML");
  EXPECT_EQ(snapshot->repo, support::kRepository);
  // The manifest lists only "whisper-tiny", so the lookup must fail and not settle for another
  // entry.
  EXPECT_EQ(run(system.require(exec::TaskContext(clock_), "whisper-base"), &artifact),
            "Model whisper-base has no signed artifact policy");

  // Uses the real staging function, yet the store stays untouched: loadPipe() refuses the
  // framework before it calls stage.
  environment_ = support::Environment::system(manifestWith("MLXWhisper"));
  EXPECT_EQ(load("openai_whisper-tiny"),
            "Model load failed: WhisperCoreML requires a signed per-file snapshot; framework downloads are disabled");
}

}  // namespace whisper_coreml_support_test
}  // namespace tolvane
