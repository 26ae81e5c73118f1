#include "compute-service/Audio/audio_dsp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "compute-service/Audio/audio_test_support.h"
#include "platform/exec/clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::audio {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(IntegratedLoudnessTest, KnownSignals) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    double expected;  // NAN: minus infinity
  };
  const Case cases[] = {
      // The -0.691 offset cancels the K-weighting's gain at 1 kHz.
      {"1 kHz at -20 dBFS RMS", sine(5.0, 48'000, 1'000, -20), -20.0},
      {"1 kHz at -30 dBFS RMS", sine(5.0, 48'000, 1'000, -30), -30.0},
      {"shorter than one block is one block", sine(10'000.0 / 48'000, 48'000, 1'000, -20), -20.0},
      {"every block under the absolute gate", sine(3.0, 48'000, 1'000, -80), NAN},
      {"silence", std::vector<float>(96'000, 0.0f), NAN},
      {"empty", {}, NAN},
  };
  for (const Case& c : cases) {
    const double measured = integratedLoudness48k(c.samples);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isinf(measured) && measured < 0) << c.name << ": " << measured;
    } else {
      EXPECT_NEAR(measured, c.expected, 0.15) << c.name;
    }
  }
}

TEST(IntegratedLoudnessTest, TheRelativeGateDropsTheQuietStretch) {
  // Five seconds at -20 and five at -50: the quiet half is more than 10 LU
  // under the mean and is gated out, so the result stays near -20 + 3 dB less
  // than a plain mean would give.
  std::vector<float> samples = sine(5.0, 48'000, 1'000, -20);
  const std::vector<float> quiet = sine(5.0, 48'000, 1'000, -50);
  samples.insert(samples.end(), quiet.begin(), quiet.end());
  EXPECT_NEAR(integratedLoudness48k(samples), -20.0, 0.3);
}

TEST(InterSamplePeakTest, FindsThePeakBetweenSamples) {
  // A quarter-rate sine sampled 45 degrees off its peaks: samples at full
  // scale, the waveform at sqrt 2.
  std::vector<float> pattern;
  for (int i = 0; i < 64; ++i) pattern.push_back(i % 4 < 2 ? 1.0f : -1.0f);
  EXPECT_NEAR(interSamplePeak(pattern), 1.416, 0.01);
  // Too short for the kernel: the sample peak.
  const std::vector<float> shortPattern(pattern.begin(), pattern.begin() + 10);
  EXPECT_FLOAT_EQ(interSamplePeak(shortPattern), 1.0f);
  EXPECT_FLOAT_EQ(interSamplePeak({}), 0.0f);
  const std::vector<float> slow = sine(0.1, 48'000, 100, -6);
  EXPECT_NEAR(interSamplePeak(slow), std::pow(10.0, -6 / 20.0) * std::sqrt(2.0), 0.002) << "a slow sine has no overshoot";
}

TEST(SpectralGateTest, FramesAndQuietFrames) {
  struct Case {
    std::size_t samples, frames, quiet;
  };
  const Case cases[] = {{1, 1, 1},       {1'024, 1, 1},   {1'025, 2, 1}, {1'024 + 8 * 256, 9, 1},
                        {1'024 + 9 * 256, 10, 1}, {1'024 + 39 * 256, 40, 4}, {1'024 + 39 * 256 + 1, 41, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(denoiseFrameCount(c.samples), c.frames) << c.samples;
    EXPECT_EQ(quietFrameCount(c.frames), c.quiet) << c.samples;
    // The last frame covers the last sample.
    EXPECT_GE((c.frames - 1) * 256 + 1'024, c.samples);
  }
}

TEST(SpectralGateTest, KeepsLengthBoundsThePeakAndMeasuresTheFloor) {
  EXPECT_THROW(spectralGateDenoise({}, 1.0), AudioDSPError);
  for (const std::size_t n : {std::size_t{100}, std::size_t{1'024}, std::size_t{20'000}}) {
    std::vector<float> loud(n);
    for (std::size_t i = 0; i < n; ++i) loud[i] = i % 2 ? 1.0f : -1.0f;
    const DenoisedAudio out = spectralGateDenoise(loud, 1.0);
    ASSERT_EQ(out.samples.size(), n);
    for (float s : out.samples) ASSERT_LE(std::fabs(s), 0.999f + 1e-6f);
  }
  const DenoisedAudio silent = spectralGateDenoise(std::vector<float>(8'000, 0.0f), 1.0);
  EXPECT_NEAR(silent.noiseFloorDb, -200.0, 1e-6);
}

TEST(SpectralGateTest, ALoudToneOverNoisePassesAndTheNoiseIsLowered) {
  // One second of noise, then the tone over the same noise.
  std::vector<float> signal(32'000);
  std::uint32_t state = 12'345;
  const auto noise = [&state] {
    state = state * 1'664'525u + 1'013'904'223u;
    return (static_cast<float>(state >> 8) / 16'777'216.0f - 0.5f) * 0.02f;
  };
  const std::vector<float> tone = sine(1.0, 16'000, 500, -12);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = noise() + (i >= 16'000 ? tone[i - 16'000] : 0.0f);
  const DenoisedAudio out = spectralGateDenoise(signal, 2.0);
  EXPECT_LT(rmsDb(out.samples, 2'000, 14'000), rmsDb(signal, 2'000, 14'000) - 12.0) << "noise lowered";
  EXPECT_NEAR(rmsDb(out.samples, 18'000, 30'000), rmsDb(signal, 18'000, 30'000), 0.5) << "tone kept";
}

// White, pink and brown noise made by sox at two levels, a second of it
// alone and then a tone over it: the floor reported is the noise's level in
// the pause (within 3.5 dB: it is read from the quietest tenth of the
// frames, which lie under the mean of a noise that wanders as brown noise
// does; measured 0.4, 1.5 and 2.5-3.1 dB under for white, pink and brown,
// where the floor had read 23-36 dB under), and at strength 1 the pause is
// lowered at least as far as FFmpeg's afftdn lowers it, less 3 dB, with
// afftdn asked for the same 12 dB and told the noise's level, its best use
// (measured: white 7.7-8.1 dB against its 9.4; pink 4 and brown 2.4-2.8
// against its 2.2-2.4 and 0.3-0.5); the tone is kept.
TEST(SpectralGateTest, TheFloorIsTheNoisesLevelAndTheReductionNearsAfftdns) {
  tolvane::testing::TempDir dir("spectral-gate");
  const auto path = [&](const std::string& name) { return "'" + (dir / name).string() + "'"; };
  ASSERT_TRUE(run("sox -n -r 16000 -c 1 -b 16 " + path("tone.wav") + " synth 2 sine 500 vol 0.25 pad 1 0"));
  struct Case {
    const char* colour;
    const char* volume;
  };
  const Case cases[] = {{"white", "0.02"}, {"white", "0.004"}, {"pink", "0.02"},
                        {"pink", "0.004"}, {"brown", "0.02"},  {"brown", "0.004"}};
  for (const Case& c : cases) {
    const std::string label = std::string(c.colour) + " noise at " + c.volume;
    const std::string name = std::string(c.colour) + c.volume;
    ASSERT_TRUE(run("sox -R -n -r 16000 -c 1 -b 16 " + path(name + ".wav") + " synth 3 " + c.colour + "noise vol " +
                    c.volume));
    ASSERT_TRUE(run("sox -m -v 1 " + path(name + ".wav") + " -v 1 " + path("tone.wav") + " " + path(name + "-noisy.wav")));
    const std::vector<float> noisy = decodedByFFmpeg(dir / (name + "-noisy.wav"), 16'000);
    const double noise = rmsDb(noisy, 2'000, 14'000), tone = rmsDb(noisy, 24'000, 40'000);

    const DenoisedAudio ours = spectralGateDenoise(noisy, 1.0);
    EXPECT_NEAR(ours.noiseFloorDb, noise, 3.5) << label;
    const double floor = std::clamp(std::round(noise), -80.0, -20.0);
    ASSERT_TRUE(run("ffmpeg -v error -y -i " + path(name + "-noisy.wav") + " -af afftdn=nr=12:nf=" +
                    std::to_string(static_cast<int>(floor)) + " " + path(name + "-afftdn.wav")))
        << label;
    const std::vector<float> afftdn = decodedByFFmpeg(dir / (name + "-afftdn.wav"), 16'000);
    const double ourReduction = noise - rmsDb(ours.samples, 2'000, 14'000);
    const double afftdnReduction = noise - rmsDb(afftdn, 2'000, 14'000);
    EXPECT_GE(ourReduction, afftdnReduction - 3.0) << label << ": ours " << ourReduction << " dB, afftdn's "
                                                   << afftdnReduction << " dB";
    EXPECT_NEAR(rmsDb(ours.samples, 24'000, 40'000), tone, 1.0) << label << ": the tone kept";
  }
}

class AudioFileTest : public ::testing::Test {
 protected:
  tolvane::testing::TempDir dir_{"audio-dsp"};
  const exec::Clock& clock_ = *exec::systemClock();
};

TEST_F(AudioFileTest, LoadsAtTheCappedSourceRateOrTheTarget) {
  std::vector<float> stereo;
  for (float s : sine(1.0, 96'000, 440, -12)) stereo.insert(stereo.end(), {s, s});
  writeWav(dir_ / "96k.wav", stereo, 96'000, 2);
  writeWav(dir_ / "22k.wav", sine(1.0, 22'050, 440, -12), 22'050);
  writeWav(dir_ / "44k.wav", sine(1.0, 44'100, 440, -12), 44'100);
  struct Case {
    const char* file;
    std::optional<double> target;
    double rate;
  };
  const Case cases[] = {{"96k.wav", std::nullopt, 48'000}, {"22k.wav", 48'000.0, 48'000}, {"44k.wav", std::nullopt, 44'100}};
  for (const Case& c : cases) {
    const LoadedAudio audio = loadMonoPCM(dir_ / c.file, c.target, media::AudioLimits{}, clock_);
    EXPECT_EQ(audio.sampleRate, c.rate) << c.file;
    EXPECT_NEAR(static_cast<double>(audio.samples.size()), c.rate, c.rate * 0.01) << c.file;
  }
}

TEST_F(AudioFileTest, EncodesAACReadableByFFmpegPrivately) {
  for (const int rate : {24'000, 48'000}) {
    const fs::path out = dir_ / ("tone-" + std::to_string(rate) + ".m4a");
    const std::int64_t bytes = encodeMonoAAC(sine(2.0, rate, 440, -12), rate, out);
    EXPECT_EQ(bytes, static_cast<std::int64_t>(fs::file_size(out)));
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string probe;
    ASSERT_TRUE(run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bit_rate -of csv=p=0 '" +
                    out.string() + "'", &probe));
    EXPECT_NE(probe.find("aac," + std::to_string(rate) + ",1,"), std::string::npos) << probe;
    // 32 kbit/s under 32 kHz, 64 kbit/s from there.
    const long bitRate = std::stol(probe.substr(probe.rfind(',') + 1));
    EXPECT_NEAR(bitRate, rate < 32'000 ? 32'000 : 64'000, 12'000) << probe;
    EXPECT_NEAR(rmsDb(decodedByFFmpeg(out, rate), rate / 2, rate + rate / 2), -12.0, 0.5);
  }
  EXPECT_THROW(encodeMonoAAC(sine(0.1, 48'000, 440, -12), 48'000, dir_ / "tone-48000.m4a"), AudioDSPError)
      << "an existing file is never overwritten";
}

}  // namespace
}  // namespace tolvane::audio
