#include "compute-service/Audio/audio_dsp_worker.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"
#include "compute-service/Audio/audio_test_support.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::audio {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using DSPError = XPCAudioDSPContractError;
using tolvane::testing::raisedCase;

class AudioDSPWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(scratch_); }

  AudioDSPResult normalize(const fs::path& input, double target = -16, double peak = -1) {
    return SystemAudioDSPWorker::normalize({"task-1", target, peak}, input, scratch_, clock_);
  }
  AudioDSPResult denoise(const fs::path& input, double strength = 1) {
    return SystemAudioDSPWorker::denoise({"task-1", strength}, input, scratch_, clock_);
  }
  // Nothing the worker made is left in the scratch root.
  bool scratchEmpty() const { return fs::is_empty(scratch_); }

  tolvane::testing::TempDir dir_{"audio-dsp-worker"};
  const fs::path scratch_ = dir_ / "scratch";
  const exec::Clock& clock_ = *exec::systemClock();
};

// The loudness target is met as ffmpeg's own EBU R128 meter measures the
// encoded file: on a tone and on a spoken sentence.
TEST_F(AudioDSPWorkerTest, NormalizeMeetsTheTargetWithinHalfADecibel) {
  writeWav(dir_ / "tone.wav", sine(6.0, 44'100, 440, -30), 44'100);
  speak("Loudness normalisation brings every recording to the same level, whatever its source.", dir_ / "speech.wav");
  for (const char* name : {"tone.wav", "speech.wav"}) {
    const AudioDSPResult result = normalize(dir_ / name, -23, -1);
    const XPCAudioDSPResponse& r = result.response;
    EXPECT_EQ(r.operation, "audio_normalize");
    EXPECT_EQ(result.outputURL, result.cleanupURL / "result.m4a");
    EXPECT_EQ(result.cleanupURL.parent_path(), scratch_);
    EXPECT_TRUE(result.cleanupURL.filename().string().starts_with("tv-xpc-audio-normalize-"));
    struct stat info {};
    ASSERT_EQ(::stat(result.cleanupURL.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(r.outputBytes, static_cast<std::int64_t>(fs::file_size(result.outputURL)));
    EXPECT_FALSE(r.peakLimited.value()) << name;
    EXPECT_NEAR(*r.outputLufs, -23.0, 0.2) << name;
    EXPECT_NEAR(*r.gainAppliedDb, -23.0 - *r.inputLufs, 1e-9);
    const double measured = loudnessByFFmpeg(result.outputURL);
    EXPECT_NEAR(measured, -23.0, 0.5) << name << " as ffmpeg measures it";
    EXPECT_NEAR(*r.inputLufs, loudnessByFFmpeg(dir_ / name), 0.5) << name;
    r.validate();
    EXPECT_FALSE(r.noiseFloorDb || r.strength);
    fs::remove_all(result.cleanupURL);
  }
  EXPECT_NEAR(normalize(dir_ / "tone.wav").response.audioSeconds, 6.0, 0.01);
}

TEST_F(AudioDSPWorkerTest, TheCeilingLimitsTheGain) {
  // A -30 LUFS tone raised by 22 dB would peak at -5 dBTP: the gain stops at -6 dBTP.
  writeWav(dir_ / "tone.wav", sine(4.0, 48'000, 1'000, -30), 48'000);
  const AudioDSPResult result = normalize(dir_ / "tone.wav", -8, -6);
  const XPCAudioDSPResponse& r = result.response;
  EXPECT_TRUE(r.peakLimited.value());
  EXPECT_LT(*r.outputLufs, -8.0);
  const double peakDb = -30 + 3.0103;  // a sine's peak over its RMS
  EXPECT_NEAR(*r.gainAppliedDb, -6.0 - peakDb, 0.05);
  EXPECT_NEAR(loudnessByFFmpeg(result.outputURL), -8.0 - (22.0 - *r.gainAppliedDb), 0.5);
}

// The ceiling holds in the encoded file as ffmpeg's true-peak meter reads
// it, though AAC lifts the decoded peaks above the samples' own: speech, a
// tone that starts at full level, a noise burst, square and sawtooth waves
// (whose edges the codec rings on, by more after each lowering) and clipped
// drum hits, up to a 0 dBTP ceiling. The margin (0.1 dB) is the meter's: it
// prints tenths, and its oversampling filter is not ours.
TEST_F(AudioDSPWorkerTest, TheCeilingHoldsAfterEncoding) {
  const auto path = [&](const char* name) { return "'" + (dir_ / name).string() + "'"; };
  speak("Loudness normalisation brings every recording to the same level, whatever its source.", dir_ / "speech.wav");
  ASSERT_TRUE(run("sox " + path("speech.wav") + " " + path("quiet-speech.wav") + " vol 0.1"));
  writeWav(dir_ / "tone.wav", sine(4.0, 48'000, 1'000, -30), 48'000);
  ASSERT_TRUE(run("sox -R -n -r 44100 -c 1 -b 16 " + path("noise.wav") + " synth 2 whitenoise vol 0.05 pad 1 1"));
  ASSERT_TRUE(run("sox -R -n -r 44100 -c 1 -b 16 " + path("square.wav") + " synth 3 square 440 vol 0.9"));
  ASSERT_TRUE(run("sox -R -n -r 48000 -c 1 -b 16 " + path("sawtooth.wav") + " synth 3 sawtooth 440 vol 0.9"));
  ASSERT_TRUE(run("sox -R -n -r 48000 -c 1 -b 16 " + path("full-square.wav") + " synth 3 square 1000"));
  // Four hits, each a falling sine under noise driven 15 dB into clipping
  // (sox warns of the clipping on stderr).
  ASSERT_TRUE(run("sox -R -n -r 44100 -c 1 -b 16 " + path("drums.wav") +
                  " synth 0.25 sine 150:40 synth 0.25 whitenoise mix fade q 0.001 0.25 0.2 gain 15 pad 0 0.25 repeat 3"
                  " 2>/dev/null"));
  struct Case {
    const char* file;
    double target, ceiling;
  };
  const Case cases[] = {
      {"quiet-speech.wav", -16, -1}, {"speech.wav", -8, 0},   {"speech.wav", -16, -6},
      {"tone.wav", -8, -6},          {"noise.wav", -10, -1},   {"square.wav", -8, -6},
      {"square.wav", -8, -3},        {"sawtooth.wav", -8, -3}, {"full-square.wav", -8, -6},
      {"drums.wav", -8, -1},
  };
  for (const Case& c : cases) {
    const AudioDSPResult result = normalize(dir_ / c.file, c.target, c.ceiling);
    const XPCAudioDSPResponse& r = result.response;
    const std::string label =
        std::string(c.file) + " to " + std::to_string(c.target) + " under " + std::to_string(c.ceiling);
    EXPECT_LE(truePeakByFFmpeg(result.outputURL), c.ceiling + 0.1) << label;
    EXPECT_TRUE(r.peakLimited.value()) << label;
    EXPECT_LT(*r.outputLufs, c.target) << label;
    // The loudness reported is the one the lowering left, not the target's
    // or the first gain's; the codec takes up to 0.7 dB off noise's top.
    EXPECT_NEAR(*r.outputLufs, loudnessByFFmpeg(result.outputURL), 0.75) << label;
    EXPECT_EQ(r.outputBytes, static_cast<std::int64_t>(fs::file_size(result.outputURL))) << label;
    fs::remove_all(result.cleanupURL);
  }
}

// A noisy recording made by sox: a second of noise, then a tone over it.
TEST_F(AudioDSPWorkerTest, DenoiseLowersTheNoiseFloorAndKeepsTheTone) {
  const auto path = [&](const char* name) { return "'" + (dir_ / name).string() + "'"; };
  ASSERT_TRUE(run("sox -n -r 16000 -c 1 -b 16 " + path("noise.wav") + " synth 3 whitenoise vol 0.02"));
  ASSERT_TRUE(run("sox -n -r 16000 -c 1 -b 16 " + path("tone.wav") + " synth 2 sine 500 vol 0.25 pad 1 0"));
  ASSERT_TRUE(run("sox -m -v 1 " + path("noise.wav") + " -v 1 " + path("tone.wav") + " " + path("noisy.wav")));
  const std::vector<float> before = decodedByFFmpeg(dir_ / "noisy.wav", 16'000);
  for (const double strength : {1.0, 2.0}) {
    const AudioDSPResult result = denoise(dir_ / "noisy.wav", strength);
    const XPCAudioDSPResponse& r = result.response;
    EXPECT_EQ(r.operation, "accelerate_denoise");
    EXPECT_EQ(r.strength, strength);
    EXPECT_TRUE(std::isfinite(*r.noiseFloorDb));
    EXPECT_FALSE(r.inputLufs || r.peakLimited);
    const std::vector<float> after = decodedByFFmpeg(result.outputURL, 16'000);
    const double noiseBefore = rmsDb(before, 2'000, 14'000), noiseAfter = rmsDb(after, 2'000, 14'000);
    // Gated bins are lowered by 12 dB per unit of strength; the noise bins
    // that rise above the gate pass, so the stretch falls by less at strength 1.
    EXPECT_LT(noiseAfter, noiseBefore - (strength == 1.0 ? 2.5 : 12.0)) << strength;
    EXPECT_NEAR(rmsDb(after, 24'000, 40'000), rmsDb(before, 24'000, 40'000), 1.0) << "tone kept at " << strength;
    fs::remove_all(result.cleanupURL);
  }
}

TEST_F(AudioDSPWorkerTest, RatesFollowTheOperation) {
  writeWav(dir_ / "44k.wav", sine(1.0, 44'100, 440, -20), 44'100);
  writeWav(dir_ / "96k.wav", sine(1.0, 96'000, 440, -20), 96'000);
  writeWav(dir_ / "37k.wav", sine(1.0, 37'000, 440, -20), 37'000);
  const auto rateOf = [](const fs::path& file) {
    std::string out;
    run("ffprobe -v error -show_entries stream=sample_rate -of csv=p=0 '" + file.string() + "'", &out);
    return std::stoi(out);
  };
  EXPECT_EQ(rateOf(normalize(dir_ / "44k.wav").outputURL), 48'000);
  EXPECT_EQ(rateOf(denoise(dir_ / "44k.wav").outputURL), 44'100);
  EXPECT_EQ(rateOf(denoise(dir_ / "96k.wav").outputURL), 48'000);
  // A rate the AAC encoder does not take is raised to the next one it does.
  EXPECT_EQ(rateOf(denoise(dir_ / "37k.wav").outputURL), 44'100);
}

// Bad audio is refused from its header or its first bytes, before a sample
// is decoded or a buffer for it allocated, and no directory stays behind.
TEST_F(AudioDSPWorkerTest, BadAudioIsRefusedAndLeavesNothing) {
  std::ofstream(dir_ / "empty.audio");
  std::ofstream(dir_ / "garbage.audio") << std::string(4'096, 'x');
  // A FLAC header that states ten hours and holds no frame at all.
  writeFlacHeader(dir_ / "ten-hours.flac", 8'000, 1, 10ull * 3'600 * 8'000);
  writeWav(dir_ / "one-hertz.wav", std::vector<float>(64, 0.1f), 1);
  writeWav(dir_ / "silence.wav", std::vector<float>(48'000, 0.0f), 48'000);
  struct Case {
    const char* file;
    std::optional<DSPError> normalizeError, denoiseError;
  };
  const Case cases[] = {
      {"empty.audio", DSPError::executionFailed, DSPError::executionFailed},
      {"garbage.audio", DSPError::executionFailed, DSPError::executionFailed},
      {"ten-hours.flac", DSPError::inputTooLarge, DSPError::inputTooLarge},
      {"one-hertz.wav", DSPError::executionFailed, DSPError::executionFailed},
      // Silence has no loudness to normalise, but denoises.
      {"silence.wav", DSPError::invalidInput, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<AudioDSPResult> normalized, denoised;
    EXPECT_EQ(raisedCase<DSPError>([&] { normalized = normalize(dir_ / c.file); }), c.normalizeError) << c.file;
    if (normalized) fs::remove_all(normalized->cleanupURL);
    EXPECT_EQ(raisedCase<DSPError>([&] { denoised = denoise(dir_ / c.file); }), c.denoiseError) << c.file;
    if (denoised) fs::remove_all(denoised->cleanupURL);
    EXPECT_TRUE(scratchEmpty()) << c.file;
  }
}

TEST_F(AudioDSPWorkerTest, ACancelledTaskStopsAndLeavesNothing) {
  writeWav(dir_ / "tone.wav", sine(1.0, 48'000, 440, -20), 48'000);
  exec::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(SystemAudioDSPWorker::normalize({"t", -16, -1}, dir_ / "tone.wav", scratch_, clock_, &cancel),
               exec::CancellationError);
  EXPECT_TRUE(scratchEmpty());
}

}  // namespace
}  // namespace tolvane::audio
