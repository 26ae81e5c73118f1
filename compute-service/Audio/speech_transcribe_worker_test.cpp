#include "compute-service/Audio/speech_transcribe_worker.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"
#include "compute-service/Audio/audio_test_support.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::audio {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using SpeechError = XPCSpeechTranscribeContractError;
using tolvane::testing::raisedCase;

// The sentence espeak-ng speaks, and the word error rate PocketSphinx's
// US-English model must stay within on it: at most two of its seven words
// wrong. Synthetic speech is far from the model's training voices (with
// espeak-ng's default voice PocketSphinx gets most words wrong; its female
// US voice at 130 words a minute is the one it follows best).
constexpr char kSentence[] = "i would like to go home now";
constexpr double kMaxWordErrorRate = 2.0 / 7.0;

class SpeechTranscribeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SystemSpeechTranscribeWorker::installedModels().empty()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  }
  XPCSpeechTranscribeResponse transcribe(const fs::path& file, const std::string& locale = "en-US",
                                         const std::string& extension = "wav") {
    return SystemSpeechTranscribeWorker::execute({"task-1", locale, extension}, file, clock_);
  }
  tolvane::testing::TempDir dir_{"speech-worker"};
  const exec::Clock& clock_ = *exec::systemClock();
};

TEST_F(SpeechTranscribeWorkerTest, TranscribesASpokenSentence) {
  speak(kSentence, dir_ / "sentence.wav");
  const XPCSpeechTranscribeResponse response = transcribe(dir_ / "sentence.wav", "en-us");
  const json::Json document = json::parse(response.inlineResultJSON);
  EXPECT_EQ(document["object"], "speech.transcribe.result");
  EXPECT_EQ(document["engine"], "sfspeech-ondevice:xpc_no_network");
  EXPECT_EQ(document["locale"], "en-us") << "the locale as the request wrote it";
  const std::string text = document["text"].get<std::string>();
  EXPECT_LE(wordErrorRate(kSentence, text), kMaxWordErrorRate) << "PocketSphinx heard: " << text;
  ASSERT_EQ(document["segments"].size(), static_cast<std::size_t>(response.segmentCount));
  double previousStart = -1;
  std::string joined;
  for (const auto& segment : document["segments"]) {
    EXPECT_GT(segment["start_seconds"].get<double>(), previousStart);
    previousStart = segment["start_seconds"].get<double>();
    EXPECT_GT(segment["duration_seconds"].get<double>(), 0);
    EXPECT_GE(segment["confidence"].get<double>(), 0);
    EXPECT_LE(segment["confidence"].get<double>(), 1);
    joined += (joined.empty() ? "" : " ") + segment["text"].get<std::string>();
  }
  EXPECT_EQ(joined, text) << "the segments are the transcript's words";
  EXPECT_DOUBLE_EQ(document["duration_seconds"].get<double>(), response.audioSeconds);
  EXPECT_DOUBLE_EQ(document["usage"]["audio_seconds"].get<double>(), response.audioSeconds);
  EXPECT_NEAR(response.audioSeconds, std::stod([&] {
                std::string out;
                run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + (dir_ / "sentence.wav").string() + "'", &out);
                return out;
              }()),
              0.01);
}

TEST_F(SpeechTranscribeWorkerTest, RefusalsTable) {
  std::ofstream(dir_ / "empty.wav");
  std::ofstream(dir_ / "garbage.wav") << std::string(4'096, 'x');
  writeWav(dir_ / "silence.wav", std::vector<float>(32'000, 0.0f), 16'000);
  writeWav(dir_ / "one-hertz.wav", std::vector<float>(64, 0.1f), 1);
  // Five hours stated by a header that holds no frame.
  writeFlacHeader(dir_ / "long.flac", 8'000, 1, 5ull * 3'600 * 8'000);
  speak(kSentence, dir_ / "sentence.wav");
  struct Case {
    const char* file;
    const char* locale;
    SpeechError expected;
  };
  const Case cases[] = {
      {"sentence.wav", "fr-FR", SpeechError::localeUnavailable},
      {"sentence.wav", "en-GB", SpeechError::localeUnavailable},
      {"empty.wav", "en-US", SpeechError::invalidInput},
      {"garbage.wav", "en-US", SpeechError::invalidInput},
      {"one-hertz.wav", "en-US", SpeechError::invalidInput},
      {"long.flac", "en-US", SpeechError::inputTooLarge},
      {"silence.wav", "en-US", SpeechError::emptyTranscript},
  };
  for (const Case& c : cases)
    EXPECT_EQ(raisedCase<SpeechError>([&] { transcribe(dir_ / c.file, c.locale); }), c.expected) << c.file << " " << c.locale;
  EXPECT_EQ(raisedCase<SpeechError>([&] {
              SystemSpeechTranscribeWorker::execute({"t", "en-US", "wav"}, dir_ / "sentence.wav", clock_, nullptr, {});
            }),
            SpeechError::authorizationRequired)
      << "no installed model at all";
}

TEST_F(SpeechTranscribeWorkerTest, ACancelledTaskStops) {
  speak(kSentence, dir_ / "sentence.wav");
  exec::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(SystemSpeechTranscribeWorker::execute({"t", "en-US", "wav"}, dir_ / "sentence.wav", clock_, &cancel),
               exec::CancellationError);
}

// The watchdog on the virtual clock: twice the audio plus two minutes; a
// recognition that starts at or after its deadline ends with timedOut, one
// before it runs to the end.
TEST_F(SpeechTranscribeWorkerTest, TheDeadlineIsTwiceTheAudioPlusTwoMinutes) {
  exec::VirtualClock clock;
  const exec::MonotonicTime start = clock.monotonicNow();
  EXPECT_EQ(SystemSpeechTranscribeWorker::deadline(start, 60.0) - start, std::chrono::seconds(240));
  EXPECT_EQ(SystemSpeechTranscribeWorker::deadline(start, 0.5) - start, std::chrono::seconds(121));
  const SpeechModel model = SystemSpeechTranscribeWorker::installedModels().front();
  const std::vector<float> samples = decodedByFFmpeg([&] {
    speak(kSentence, dir_ / "sentence.wav");
    return dir_ / "sentence.wav";
  }(), 16'000);
  const exec::MonotonicTime deadline = SystemSpeechTranscribeWorker::deadline(start, 2.0);
  EXPECT_FALSE(SystemSpeechTranscribeWorker::recognize(model, samples, deadline, clock).text.empty());
  clock.advance(std::chrono::seconds(124));
  EXPECT_EQ(raisedCase<SpeechError>([&] { SystemSpeechTranscribeWorker::recognize(model, samples, deadline, clock); }),
            SpeechError::timedOut);
}

TEST(SpeechModelsTest, OnlyCompleteModelsCount) {
  tolvane::testing::TempDir dir("speech-models");
  const fs::path model = dir / "en-us";
  fs::create_directories(model / "en-us");
  std::ofstream(model / "en-us" / "means");
  std::ofstream(model / "en-us" / "mdef");
  std::ofstream(model / "en-us.lm.bin");
  EXPECT_TRUE(SystemSpeechTranscribeWorker::installedModels(dir.path()).empty()) << "no dictionary";
  std::ofstream(model / "cmudict-en-us.dict");
  const auto models = SystemSpeechTranscribeWorker::installedModels(dir.path());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].localeID, "en-US");
}

}  // namespace
}  // namespace tolvane::audio
