// openai/whisper-tiny as published (the transformers library's layout) against
// the references test-support/reference/whisper_tiny.py made on the same
// commit: openai-whisper's log-mel and transcribe(), transformers' encoder
// output and first-step logits, on clips spoken by espeak-ng.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "packages/whisper/whisper_audio.h"
#include "packages/whisper/whisper_engine.h"
#include "platform/exec/clock.h"
#include "test-support/realmodel/real_model.h"

namespace tolvane::whisper {
namespace {

const std::filesystem::path kData = TOLVANE_REFERENCE_DATA;

// EXPECT_TRUE is used because an ASSERT macro cannot return from a function that yields a value.
// With the file missing, the check is recorded and parse() then throws on the empty input, which
// ends the calling test.
nlohmann::json reference() {
  std::ifstream in(kData / "whisper-tiny.json");
  EXPECT_TRUE(in);
  return nlohmann::json::parse(in);
}

std::vector<float> clipSamples(const std::string& file) {
  return loadMono16k(kData / "whisper-clips" / file, {}, *exec::systemClock());
}

// Strips whitespace at both ends, leaving inner spacing alone. The lambda takes unsigned char
// because std::isspace is undefined for negative values, which UTF-8 bytes can be in a signed
// char.
std::string trimmedText(std::string text) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  // base() turns the reverse iterator into the position just after the last non-space character.
  // Text that was all whitespace is already empty here, so this erases nothing.
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  return text;
}

// Largest absolute difference between `ours` and a thinned reference. `theirs` packs only every
// step-th row of `ours`, so k runs on without gaps while row jumps: with step 10 and width 80,
// theirs[80] is compared with ours[800]. `theirs` must hold whole rows, since k is tested only
// between rows, and step must be above zero or the loop never advances past row 0.
double largestDifference(const std::vector<float>& ours, std::size_t step, std::size_t width,
                         const std::vector<float>& theirs) {
  double largest = 0;
  std::size_t k = 0;
  for (std::size_t row = 0; row * width < ours.size() && k < theirs.size(); row += step)
    for (std::size_t j = 0; j < width; ++j, ++k) largest = std::max(largest, std::abs(double(ours[row * width + j]) - theirs[k]));
  // A smaller k means `ours` ran out of rows before the reference did.
  EXPECT_EQ(k, theirs.size()) << "the reference holds more values than the product made";
  return largest;
}

class WhisperRealModelTest : public ::testing::Test {
 protected:
  // The cores the run is given, at most four.
  static void SetUpTestSuite() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // CPU_COUNT gives the cores this process may run on, not those of the machine. If the query
    // fails, one thread is used.
    const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    setComputeThreads(std::clamp(cores, 1, 4));
  }
};

TEST_F(WhisperRealModelTest, TinyLogMelEncoderAndFirstLogitsMatchTheReferences) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, "openai/whisper-tiny");
  const nlohmann::json file = reference();
  ASSERT_EQ(model.commit, file.at("commit").get<std::string>())
      << "the hub's commit moved: run test-support/reference/whisper_tiny.py again";
  // A reference into `file`, which therefore has to outlive it.
  const nlohmann::json& first = file.at("first_clip");
  const auto engine = WhisperEngine::load(model.folder);
  const std::int64_t nMels = engine->dims().nMels;

  const LogMel mel = logMelSpectrogram(clipSamples(first.at("file")), static_cast<int>(nMels), kSpectrogramPadding);
  ASSERT_EQ(mel.frames, first.at("mel_frames").get<std::int64_t>());
  const double melDifference = largestDifference(mel.values, first.at("mel_frame_step"), nMels, first.at("mel"));
  // The limits widen from 1e-4 to 1e-3 to 1e-2 because each stage is fed the previous stage's own
  // output, not the reference's, so rounding differences carry forward.
  EXPECT_LE(melDifference, 1e-4);

  // encode() rejects any other length, so the spectrogram is cut to its first window. Values are
  // stored time first, which makes the leading kWindowFrames * nMels floats exactly those frames.
  const std::vector<float> window(mel.values.begin(), mel.values.begin() + kWindowFrames * nMels);
  const AudioFeatures features = engine->model()->encode(window);
  const double encoderDifference = largestDifference(engine->model()->values(features), first.at("encoder_position_step"),
                                                     engine->dims().nAudioState, first.at("encoder"));
  EXPECT_LE(encoderDifference, 1e-3);

  WhisperModel::Decoder decoder(engine->model(), features);
  const auto prompt = first.at("prompt").get<std::vector<std::int32_t>>();
  // Only the last prompt position predicts the next token, so a single row is requested: a prompt
  // of 4 tokens asks for row 3. `last` is a named variable because the span points at it.
  const std::int64_t last = static_cast<std::int64_t>(prompt.size()) - 1;
  const std::vector<float> logits = decoder.step(prompt, std::span(&last, 1)).front();
  // Width 1 treats each token id as a row, so the step picks every n-th logit.
  const double logitDifference = largestDifference(logits, first.at("logits_id_step"), 1, first.at("logits"));
  EXPECT_LE(logitDifference, 1e-2);
  std::printf("largest differences: log-mel %.3g, encoder %.3g, first-step logits %.3g\n", melDifference,
              encoderDifference, logitDifference);
  const auto top = first.at("top").get<std::vector<std::int32_t>>();
  // The thinned comparison can skip the winning id, so the best token is checked over the whole
  // vocabulary.
  EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), top.front());
}

// Greedy decoding with the same fallback: the same tokens, so the same text
// and segment times, including a clip longer than one window.
TEST_F(WhisperRealModelTest, TinyTranscribesLikeOpenAiWhisper) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, "openai/whisper-tiny");
  const nlohmann::json file = reference();
  ASSERT_EQ(model.commit, file.at("commit").get<std::string>());
  const auto engine = WhisperEngine::load(model.folder);
  for (const nlohmann::json& clip : file.at("clips")) {
    SCOPED_TRACE(clip.at("file").get<std::string>());
    const WhisperTranscript transcript = engine->transcribe(clipSamples(clip.at("file")), 0);
    EXPECT_EQ(transcript.language, clip.at("language").get<std::string>());
    EXPECT_EQ(transcript.text, trimmedText(clip.at("text")));
    const nlohmann::json& segments = clip.at("segments");
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(transcript.segments.size(), segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_NEAR(transcript.segments[i].start, segments[i].at("start").get<double>(), 1e-6) << i;
      EXPECT_NEAR(transcript.segments[i].end, segments[i].at("end").get<double>(), 1e-6) << i;
      EXPECT_EQ(transcript.segments[i].text, trimmedText(segments[i].at("text"))) << i;
    }
  }
}

}  // namespace
}  // namespace tolvane::whisper
