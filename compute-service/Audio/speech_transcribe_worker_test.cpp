#include "compute-service/Audio/speech_transcribe_worker.h"

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>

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

// Twenty everyday sentences spoken by espeak-ng, heard by the worker and by
// PocketSphinx's own batch decoder (Debian's pocketsphinx_batch: each clip as
// one utterance with its own cepstral mean, the decoder's most accurate mode,
// on the same model, language model and dictionary, at the model's 16 kHz,
// with the decoder's default beams: wider ones gained 0-9 of 138 words across
// three espeak-ng voices for half as much time again, and the clips' own
// 22,050 Hz lost words on two of them). Over all words the worker's error
// rate stays within five points of the reference's (measured: 0.42 and 0.48;
// before the worker started the decoder's running mean from the clip's own,
// it made 0.76).
TEST_F(SpeechTranscribeWorkerTest, TwentySentencesWithinAMarginOfPocketSphinxsOwnDecoder) {
  ASSERT_TRUE(run("command -v pocketsphinx_batch")) << "pocketsphinx_batch (Debian's pocketsphinx) is not installed";
  static constexpr const char* kSentences[] = {
      "i would like to go home now",
      "the weather is very nice today",
      "please call me back tomorrow morning",
      "we need more time to finish the work",
      "she bought a new car last week",
      "the children are playing in the park",
      "can you tell me where the station is",
      "he reads the newspaper every day",
      "my phone number has changed",
      "the meeting starts at ten o'clock",
      "they live in a small house near the river",
      "i don't know what you mean",
      "turn left at the next corner",
      "the water is too cold to swim",
      "we will meet again next year",
      "this is the best book i have ever read",
      "open the window and let the air in",
      "the price of food has gone up",
      "please send me the report by friday",
      "it was a long and difficult journey",
  };
  constexpr std::size_t kCount = std::size(kSentences);
  constexpr double kMargin = 0.05;
  const auto id = [](std::size_t i) { return "s" + std::to_string(i); };
  std::ofstream control(dir_ / "clips.ctl");
  for (std::size_t i = 0; i < kCount; ++i) {
    speak(kSentences[i], dir_ / (id(i) + ".wav"));
    ASSERT_TRUE(run("ffmpeg -v error -y -i '" + (dir_ / (id(i) + ".wav")).string() + "' -ac 1 -ar 16000 -f s16le '" +
                    (dir_ / (id(i) + ".raw")).string() + "'"));
    control << id(i) << "\n";
  }
  control.close();

  // The reference in two processes of ten clips each, beside the worker's.
  const SpeechModel model = SystemSpeechTranscribeWorker::installedModels().front();
  const auto batch = [&](std::size_t offset, const std::string& hypotheses) {
    return "pocketsphinx_batch -adcin yes -cepdir '" + dir_.path().string() + "' -cepext .raw -ctl '" +
           (dir_ / "clips.ctl").string() + "' -ctloffset " + std::to_string(offset) + " -ctlcount " +
           std::to_string(kCount / 2) + " -hyp '" + (dir_ / hypotheses).string() + "' -hmm '" +
           model.acousticModel.string() + "' -lm '" + model.languageModel.string() + "' -dict '" +
           model.dictionary.string() + "' -samprate 16000 -logfn /dev/null";
  };
  auto reference = std::async(std::launch::async, [&] {
    return run("(" + batch(0, "a.hyp") + ") & first=$!; " + batch(kCount / 2, "b.hyp") + " && wait $first");
  });
  std::vector<std::string> heard(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    try {
      heard[i] = json::parse(transcribe(dir_ / (id(i) + ".wav")).inlineResultJSON)["text"].get<std::string>();
    } catch (const SpeechError&) {
      // Heard nothing: every word missed.
    }
  }
  ASSERT_TRUE(reference.get()) << "pocketsphinx_batch failed";

  // Its lines read "words (id score)".
  std::map<std::string, std::string> referenceHeard;
  for (const char* file : {"a.hyp", "b.hyp"}) {
    std::ifstream in(dir_ / file);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.rfind('(');
      if (at == std::string::npos) continue;
      std::istringstream tail(line.substr(at + 1));
      std::string name;
      tail >> name;
      referenceHeard[name] = line.substr(0, at);
    }
  }
  ASSERT_EQ(referenceHeard.size(), kCount) << "a reference line per clip";

  double words = 0, ourErrors = 0, referenceErrors = 0;
  std::string table;
  for (std::size_t i = 0; i < kCount; ++i) {
    std::istringstream split(kSentences[i]);
    const double n = static_cast<double>(std::distance(std::istream_iterator<std::string>(split),
                                                       std::istream_iterator<std::string>()));
    words += n;
    ourErrors += n * wordErrorRate(kSentences[i], heard[i]);
    referenceErrors += n * wordErrorRate(kSentences[i], referenceHeard[id(i)]);
    table += std::string("\n  ") + kSentences[i] + " | ours: " + heard[i] +
             " | pocketsphinx_batch: " + referenceHeard[id(i)];
  }
  const double ourRate = ourErrors / words, referenceRate = referenceErrors / words;
  // The reference itself heard the clips (0.48 measured), so the margin is a bound.
  EXPECT_LT(referenceRate, 0.6) << table;
  EXPECT_LE(ourRate, referenceRate + kMargin)
      << "ours " << ourRate << ", pocketsphinx_batch " << referenceRate << table;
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
