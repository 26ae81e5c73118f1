/*
 * Runs the worker against the installed eSpeak NG and checks the document, the audio and the error
 * paths. The first test compares the samples with those the espeak-ng command line writes, so both
 * the program and the gmw/en-US voice must be present. Others compare audio lengths across texts
 * and rates, cancel a run, and go over the size cap. Voice choice, rate conversion and language
 * tags are checked through the static helpers without speaking.
 */
#include "compute-service/SystemSpeech/system_speech_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

using Worker = SystemSpeechSynthesisWorker;

const exec::VirtualClock kClock;

XPCSpeechSynthesisRequest request(std::string text, double rate = 0.5, std::string voice = "") {
  return {"speech-task-1", std::move(text), std::move(voice), rate};
}

// The WAV inside a result document.
std::string wavOf(const Worker::Result& result) {
  const json::Json document = json::parse(result.inlineResultJSON);
  const auto bytes = json::base64Decode(document["audio_b64"].get<std::string>()).value();
  return std::string(bytes.begin(), bytes.end());
}

// This has to be the first synthesis in the process for the samples to match exactly. googletest
// runs the tests of a suite in the order they are defined unless told to shuffle, so keep it ahead
// of the others that speak.
TEST(SystemSpeechWorkerTest, SpeaksIntoA22kHzWavTheCommandLineAgreesWith) {
  const Worker::Result result = Worker::execute(request("Hello world, this is a test."), kClock);
  const json::Json document = json::parse(result.inlineResultJSON);
  EXPECT_EQ(document["object"], "tts.result");
  EXPECT_EQ(document["engine"], "espeak-ng:xpc_v1");
  // The request names no voice, so this comes from the search for the default language.
  EXPECT_EQ(document["voice_id"], "gmw/en-US");
  EXPECT_EQ(document["voice_language"], "en-US");
  EXPECT_EQ(document["format"], "audio/wav");
  EXPECT_EQ(document["sample_rate"], 22050);
  EXPECT_EQ(document["channels"], 1);
  EXPECT_EQ(document["usage"]["characters"], 28);
  EXPECT_GE(result.durationSeconds, 0);
  const std::string wav = wavOf(result);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(36, 4), "data");

  // The library's own command line, same voice, pace, pitch and volume. The
  // first synthesis of a process gives exactly its samples (eSpeak NG then
  // varies its timing slightly from one synthesis to the next).
  const std::string file = "/tmp/tv-espeak-reference-" + std::to_string(::getpid()) + ".wav";
  // The options mirror what execute sets: 175 words per minute for the rate 0.5, pitch 50 and
  // volume 100.
  ASSERT_EQ(std::system(("espeak-ng -v gmw/en-US -s 175 -p 50 -a 100 -w " + file +
                         " 'Hello world, this is a test.'").c_str()),
            0);
  std::ifstream in(file, std::ios::binary);
  const std::string reference{std::istreambuf_iterator<char>(in), {}};
  // Removed before the comparisons, so a mismatch does not leave the file behind.
  std::remove(file.c_str());
  // The command line's file holds the same samples, then the silence it
  // appends when writing a file.
  ASSERT_GE(reference.size(), wav.size());
  // Both headers are skipped, because the sizes stored in them differ once the command line has
  // added its silence.
  EXPECT_TRUE(reference.compare(44, wav.size() - 44, wav, 44, wav.size() - 44) == 0)
      << "the samples differ from espeak-ng's own";
  EXPECT_EQ(reference.find_first_not_of('\0', wav.size()), std::string::npos) << "more than silence after them";
}

TEST(SystemSpeechWorkerTest, LongerTextsLastLongerAndFasterRatesShorter) {
  const std::size_t shortText = wavOf(Worker::execute(request("Good morning."), kClock)).size();
  const std::size_t longText =
      wavOf(Worker::execute(request("Good morning. The weather today is sunny with a light breeze."), kClock)).size();
  // 0.2 works out at 70 words per minute and is raised to 80, still well below the 175 of the
  // default rate; 0.6 gives 210.
  const std::size_t slow = wavOf(Worker::execute(request("Good morning.", 0.2), kClock)).size();
  const std::size_t fast = wavOf(Worker::execute(request("Good morning.", 0.6), kClock)).size();
  EXPECT_GT(longText, shortText * 2);
  EXPECT_GT(slow, shortText);
  EXPECT_LT(fast, shortText);
}

TEST(SystemSpeechWorkerTest, CancellationStopsTheSynthesis) {
  // The predicate is true from the first time it is asked, so the callback stops before storing a
  // sample. execute must then report the cancellation and not the missing audio.
  EXPECT_THROW(Worker::execute(request("A sentence that is never finished."), kClock, [] { return true; }),
               exec::CancellationError);
}

TEST(SystemSpeechWorkerTest, VoicesRatesAndLanguageTags) {
  const std::vector<Worker::Voice> voices = Worker::installedVoices();
  ASSERT_FALSE(voices.empty());
  EXPECT_NE(std::find_if(voices.begin(), voices.end(), [](const auto& v) { return v.identifier == "gmw/en-US"; }),
            voices.end());
  EXPECT_EQ(Worker::selectedVoice("", voices).identifier, "gmw/en-US");
  // An identifier that is not installed falls back to the default language just as an empty one
  // does.
  EXPECT_EQ(Worker::selectedVoice("com.example.none", voices).identifier, "gmw/en-US");
  EXPECT_EQ(Worker::selectedVoice("gmw/en", voices).identifier, "gmw/en");
  // With no voices at all the fixed fallback identifier is returned.
  EXPECT_EQ(Worker::selectedVoice("x", {}).identifier, "gmw/en-US");
  // No voice here speaks en-US, so the first in the list wins.
  EXPECT_EQ(Worker::selectedVoice("x", {{"roa/fr", "fr-FR", "French"}}).identifier, "roa/fr");

  // 0.1 and 0.2 compute to 35 and 70 and both meet the lower bound of 80; 0.3 is 105 by
  // proportion.
  const std::pair<double, int> rates[] = {{0.5, 175}, {0.1, 80}, {0.2, 80}, {0.3, 105}, {0.6, 210}};
  for (const auto& [rate, wpm] : rates) EXPECT_EQ(Worker::wordsPerMinute(rate), wpm) << rate;
  const std::pair<const char*, const char*> tags[] = {
      {"en-us", "en-US"}, {"en", "en"}, {"en-gb-scotland", "en-GB-scotland"}, {"cmn-latn-pinyin", "cmn-latn-pinyin"}};
  for (const auto& [language, tag] : tags) EXPECT_EQ(Worker::languageTag(language), tag);
}

TEST(SystemSpeechWorkerTest, PCMBeyondTheCapIsTooLarge) {
  // PCM of exactly the cap is accepted, and two bytes more, one 16-bit sample, is refused.
  EXPECT_EQ(Worker::wrapPCMInWAV(std::string(Worker::kMaxPCMBytes, '\0')).size(), Worker::kMaxPCMBytes + 44);
  try {
    Worker::wrapPCMInWAV(std::string(Worker::kMaxPCMBytes + 2, '\0'));
    ADD_FAILURE() << "accepted";
  } catch (const contracts::KindContractError<XPCSpeechSynthesisContractError>& error) {
    EXPECT_EQ(error.kind(), XPCSpeechSynthesisContractError::outputTooLarge);
  }
}

}  // namespace
}  // namespace tolvane
