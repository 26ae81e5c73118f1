/*
 * Checks both in-process Whisper runners end to end against tiny models, and their static document
 * builders on hand-made transcriptions. End-to-end tests prepare a task, execute it on the
 * fixture's virtual clock, and compare the parsed result with what the engine gives when called
 * directly with the same audio and seed. The fixture's counters for policy checks, stagings and
 * loads show whether an engine was reused or loaded again. They accumulate within a test, so a
 * test that counts per case must clear them itself.
 */
#include "app/Runners/inprocess_whisper_runners.h"

#include <gtest/gtest.h>

#include "app/Runners/inprocess_whisper_test_support.h"
#include "packages/whisper/whisper_subtitles.h"

namespace tolvane {
namespace inprocess_whisper_runners_test {

namespace support = WhisperCoreMLSupport;

// Adds task building and the prepare and execute steps to the fixture. The two steps stay separate
// so that a test can execute without preparing and see whether the runner still holds a task.
class InProcessWhisperRunnersTest : public testing::InProcessWhisperFixture {
 protected:
  // Without a model id the variant comes from the payload's hint, or is openai_whisper-base when
  // there is none.
  static TaskAssignment task(std::optional<std::string> input, std::optional<std::string> modelId = std::nullopt,
                             std::string id = "whisper-1") {
    TaskAssignment t;
    t.id = std::move(id);
    t.type = "whisper_ane";
    t.requirements.modelId = std::move(modelId);
    t.inlineInputJSON = std::move(input);
    return t;
  }
  // The extra text is spliced in raw after the audio value, so it must begin with a comma:
  // ,"format":"VTT" gives {"audio_b64":"...","format":"VTT"}.
  std::string input(const std::string& extra = "") const { return R"({"audio_b64":")" + audio_ + "\"" + extra + "}"; }

  // restart() is needed because an io_context that has run out of work stays stopped, and run()
  // would return at once. asio::detached discards an exception, so a failed operation shows only
  // in what the next execute() returns.
  void call(asio::awaitable<void> operation) {
    asio::co_spawn(io_, std::move(operation), asio::detached);
    io_.restart();
    io_.run();
  }

  struct Run {
    std::optional<RunnerResult> result;
    std::string error;
  };
  // Clears the reports first, so messages() and progress_ describe this run alone.
  Run execute(WorkloadRunner& runner, exec::CancelToken token = {}) {
    progress_.clear();
    Run r;
    r.error = run(runner.execute(recorder(), exec::TaskContext(clock_, token)), &r.result);
    return r;
  }
  Run prepareAndExecute(WorkloadRunner& runner, TaskAssignment t) {
    call(runner.prepare(std::move(t)));
    return execute(runner);
  }

  // The engine itself on the same audio and the task's seed, condensed.
  support::Transcription reference(const std::string& variant, const std::string& taskID) {
    // Loads from the snapshot directly and not through the environment's load hook, so loaded_
    // lists only the runner's own loads.
    const support::Pipe pipe = whisper::WhisperEngine::load(snapshot() / variant);
    return support::transcribe(exec::TaskContext(clock_), *pipe, audioFile(), support::taskSeed(taskID), environment());
  }

  // Can be read at construction because the suite's set-up has already written the tone file.
  const std::string audio_ = audioBase64();
};

// The task has no model id, so the padded, capitalised hint alone must lead to the turbo variant.
TEST_F(InProcessWhisperRunnersTest, TranscribesAsTheEngineDoesIntoATranscriptionDocument) {
  WhisperANERunner runner(io_.get_executor(), environment());
  const Run run = prepareAndExecute(runner, task(input(R"(,"model":" Turbo ")")));
  ASSERT_TRUE(run.result) << run.error;
  EXPECT_EQ(run.result->taskId, "whisper-1");
  EXPECT_EQ(run.result->resultURI, "inline://result/whisper-1");
  EXPECT_EQ(run.result->engineUsed, "whisper_ane");
  EXPECT_EQ(run.result->metering, (std::map<std::string, double>{{"audio_seconds", 1.0}}));
  EXPECT_EQ(loaded_, std::vector<std::string>{"openai_whisper-large-v3_turbo"}) << "the hint names the variant";

  // The task id must match the one that ran, since it determines the seed.
  const support::Transcription expected = reference("openai_whisper-large-v3_turbo", "whisper-1");
  const json::Json document = json::parse(*run.result->inlineResultJSON);
  // The keys are compared as a list, which fixes their order too; language is expected last, and
  // only if the engine reports one.
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  std::vector<std::string> expectedKeys{"object", "text", "model", "engine", "segments", "usage"};
  if (expected.language) expectedKeys.push_back("language");
  EXPECT_EQ(keys, expectedKeys);
  EXPECT_EQ(document["object"], "transcription.result");
  EXPECT_EQ(document["model"], "openai_whisper-large-v3_turbo");
  EXPECT_EQ(document["engine"], "whispercoreml-ane");
  EXPECT_EQ(document["text"], expected.text);
  if (expected.language) EXPECT_EQ(document["language"], *expected.language);
  ASSERT_EQ(document["segments"].size(), std::min<std::size_t>(expected.cues.size(), 500));
  for (std::size_t i = 0; i < document["segments"].size(); ++i) {
    EXPECT_EQ(document["segments"][i]["text"], expected.cues[i].text);
    EXPECT_DOUBLE_EQ(document["segments"][i]["start_seconds"].get<double>(), expected.cues[i].start);
    EXPECT_DOUBLE_EQ(document["segments"][i]["end_seconds"].get<double>(), expected.cues[i].end);
  }
  EXPECT_EQ(document["usage"]["audio_seconds"], 1.0);
  const std::vector<std::string> m = messages();
  // Guards the slice of the last four messages below, and requires at least one more message
  // before them.
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(m.end() - 4, m.end()),
            (std::vector<std::string>{"Model ready", "Fetching audio\u2026", "Transcribing\u2026",
                                      "Building response\u2026"}));
  // The closing report has no text, so messages() skips it; it is visible only as the last
  // fraction.
  EXPECT_DOUBLE_EQ(progress_.back().fraction, 1.0);
}

TEST_F(InProcessWhisperRunnersTest, TheDocumentsCapSegmentsAndFallBackToOneCue) {
  support::Transcription t;
  t.text = "hi";
  t.audioSeconds = 0.4;
  // 600 cues go past the cap of 500 by 100. Each is labelled with its index, so finding cue 499 in
  // the last slot proves that the first 500 are kept in order.
  for (int i = 0; i < 600; ++i) t.cues.push_back({i * 1.0, i + 1.0, "cue " + std::to_string(i)});
  const json::Json transcription = WhisperANERunner::resultDocument(t, "openai_whisper-base");
  EXPECT_EQ(transcription["segments"].size(), 500u);
  EXPECT_EQ(transcription["segments"][499]["text"], "cue 499");
  EXPECT_FALSE(transcription.contains("language"));
  const json::Json subtitles = WhisperSubtitleRunner::resultDocument(t, "openai_whisper-base", "srt");
  EXPECT_EQ(subtitles["cue_count"], 600) << "subtitles keep every cue";

  // With the cues gone, the text falls back to a single cue. The audio lasts 0.4 s, but the cue
  // ends at 00:00:01,000 because its length is at least one second.
  t.cues.clear();
  EXPECT_EQ(WhisperSubtitleRunner::resultDocument(t, "m", "srt")["subtitles"],
            "1\n00:00:00,000 --> 00:00:01,000\nhi\n\n");
  EXPECT_EQ(WhisperSubtitleRunner::resultDocument(t, "m", "srt")["cue_count"], 1);
  // With neither cues nor text there is no fallback cue: SubRip output is empty, and WebVTT keeps
  // just its header.
  t.text.clear();
  EXPECT_EQ(WhisperSubtitleRunner::resultDocument(t, "m", "srt")["subtitles"], "");
  EXPECT_EQ(WhisperSubtitleRunner::resultDocument(t, "m", "vtt")["subtitles"], "WEBVTT\n\n");
  EXPECT_EQ(WhisperSubtitleRunner::resultDocument(t, "m", "vtt")["cue_count"], 0);

  // In order: a different case, an unsupported format, a value that is not a string, and no value.
  // All but the first end as srt.
  const std::pair<const char*, const char*> formats[] = {
      {R"({"format":"VTT"})", "vtt"}, {R"({"format":"ass"})", "srt"}, {R"({"format":5})", "srt"}, {"{}", "srt"}};
  for (const auto& [payload, format] : formats) EXPECT_EQ(WhisperSubtitleRunner::format(json::parse(payload)), format);
}

// The model id is given in capitals and must still resolve to the tiny variant.
TEST_F(InProcessWhisperRunnersTest, SubtitlesAreTheEngineCuesInWebVTT) {
  WhisperSubtitleRunner runner(io_.get_executor(), environment());
  TaskAssignment t = task(input(R"(,"format":"VTT")"), "WHISPER-TINY", "subtitle-1");
  t.type = "whisper_subtitle";
  const Run run = prepareAndExecute(runner, t);
  ASSERT_TRUE(run.result) << run.error;
  EXPECT_EQ(run.result->engineUsed, "whisper_subtitle");
  EXPECT_EQ(run.result->metering, (std::map<std::string, double>{{"audio_seconds", 1.0}}));

  const support::Transcription expected = reference("openai_whisper-tiny", "subtitle-1");
  std::vector<whisper::SubtitleCue> cues;
  // The expected cues pass through the same cues() fallback as the runner's, so the comparison
  // holds even if the tiny model yields text without timed cues.
  for (const auto& cue : WhisperSubtitleRunner::cues(expected)) cues.push_back({cue.start, cue.end, cue.text});
  const json::Json document = json::parse(*run.result->inlineResultJSON);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"object", "engine", "format", "model", "subtitles", "cue_count", "usage"}));
  EXPECT_EQ(document["object"], "subtitle.result");
  EXPECT_EQ(document["engine"], "whispercoreml-ane");
  EXPECT_EQ(document["format"], "vtt");
  EXPECT_EQ(document["model"], "openai_whisper-tiny");
  EXPECT_EQ(document["subtitles"], whisper::formatSubtitles(cues, "vtt"));
  EXPECT_EQ(document["cue_count"], cues.size());
  const std::vector<std::string> m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "Formatting VTT cues\u2026"), m.end());
}

TEST_F(InProcessWhisperRunnersTest, RefusalsBeforeAnythingIsLoaded) {
  // loads is the number of engine loads expected before the error, which tells a refusal of the
  // model from a failure at the audio.
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> modelId;
    const char* error;
    int loads;
  };
  // The first case also carries a hint, yet the requested id is what gets refused: the hint does
  // not stand in for an unknown id. The second shows that the turbo variant, reachable through a
  // hint, has no model id of that name.
  const Case cases[] = {
      {R"({"model":"base"})", "tiny",
       "Unknown Whisper model 'tiny' \u2014 available: whisper-base, whisper-large-v3, whisper-small, whisper-tiny", 0},
      {R"({})", "whisper-large-v3-turbo",
       "Unknown Whisper model 'whisper-large-v3-turbo' \u2014 available: whisper-base, whisper-large-v3, "
       "whisper-small, whisper-tiny",
       0},
      // Past the load: no audio, or audio that is no base64.
      {R"({})", std::nullopt, "input_rejected: No input found \u2014 provide input_uri or audio_b64", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Every case gets an empty log and a new runner; an engine kept from an earlier case would
    // make the load count too low.
    loaded_.clear();
    WhisperANERunner runner(io_.get_executor(), environment());
    const Run run = prepareAndExecute(runner, task(c.input, c.modelId));
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(loaded_.size(), static_cast<std::size_t>(c.loads));
  }
  // A runner that was never given a task fails in execute() itself.
  WhisperSubtitleRunner runner(io_.get_executor(), environment());
  EXPECT_EQ(execute(runner).error, "Runner not prepared");
}

// Follows one runner through a series of jobs, where each step depends on the engine and task left
// by the one before.
TEST_F(InProcessWhisperRunnersTest, TheEngineOutlivesTeardownAndCancelAndIsReplacedForAnotherVariant) {
  WhisperANERunner runner(io_.get_executor(), environment());
  ASSERT_TRUE(prepareAndExecute(runner, task(input())).result);
  ASSERT_TRUE(execute(runner).result) << "execute keeps the task";
  EXPECT_EQ(required_.size(), 1u) << "a kept engine skips the policy and the staging";
  EXPECT_EQ(stagings_, 1);
  // progress_ holds only the second execute's reports, so a match means that run took the kept
  // engine.
  bool reused = false;
  for (const auto& p : progress_) reused |= p.fraction == 0.5 && p.message == "Model already loaded";
  EXPECT_TRUE(reused);

  call(runner.teardown());
  EXPECT_EQ(execute(runner).error, "Runner not prepared");
  ASSERT_TRUE(prepareAndExecute(runner, task(input())).result);
  // The id differs from the prepared task's, and the task is forgotten all the same.
  call(runner.cancel("another-task"));
  EXPECT_EQ(execute(runner).error, "Runner not prepared");
  // Three jobs have succeeded by now, with a teardown between them, on a single load.
  EXPECT_EQ(loaded_, std::vector<std::string>{"openai_whisper-base"});

  // Another variant loads anew; a failed load keeps nothing, so the next job
  // of the first variant loads it again.
  ASSERT_TRUE(prepareAndExecute(runner, task(input(), "whisper-tiny")).result);
  // Makes just the next staging throw. The tiny engine is dropped before that load begins, so the
  // failure leaves the runner with none.
  stageFailures_ = 1;
  stageFailure_ = "disk full";
  EXPECT_EQ(prepareAndExecute(runner, task(input())).error,
            "Model load failed: WhisperCoreML init failed for openai_whisper-base: disk full");
  ASSERT_TRUE(prepareAndExecute(runner, task(input(), "whisper-tiny")).result);
  // The failed base attempt is missing because staging threw before the load hook ran. The second
  // tiny entry shows that the earlier tiny engine was not kept.
  EXPECT_EQ(loaded_, (std::vector<std::string>{"openai_whisper-base", "openai_whisper-tiny", "openai_whisper-tiny"}));

  // The job's own cancellation stops the transcription.
  exec::CancelToken token;
  // Cancelled before execute() starts, so the outcome does not depend on timing. The tiny engine
  // is still kept from the previous job, so no model load is involved.
  token.cancel();
  call(runner.prepare(task(input(), "whisper-tiny")));
  EXPECT_FALSE(execute(runner, token).result);
}

}  // namespace inprocess_whisper_runners_test
}  // namespace tolvane
