/*
 * Tests the audio front end in the order data passes through it in reverse: type sniffing and the
 * pure filter tables first, then the spectrogram, then whole files through the decoder. The filter
 * and spectrogram tests compare against closed formulas or a slow direct transform, so they need
 * no stored reference data. The decoder tests write their own small audio files into a temporary
 * folder, load them through loadMono16k, and check either the samples or the kind of the error.
 * Their fixture holds the folder and the clock that the load helpers share.
 */
#include "packages/whisper/whisper_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <random>

#include "packages/whisper/whisper_model.h"
#include "packages/whisper/whisper_test_audio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::whisper {
namespace {

using Kind = WhisperAudioError::Kind;

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
// The sv literals carry their length, so zero bytes inside a header survive; a plain C string
// would end at the first one.
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }
using namespace std::string_view_literals;

TEST(WhisperAudioSniffTest, FirstBytesNameTheType) {
  struct Case {
    std::vector<std::uint8_t> head;
    std::optional<std::string> type;
  };
  // An MPEG audio frame starts with eleven set bits, which is why 0xFF 0xE0 passes and 0xFF 0xD0
  // does not. The ftyp literals are split in two because the f would otherwise be read as another
  // digit of the \x14 escape.
  const Case cases[] = {
      {text("RIFF\x10\0\0\0WAVE"sv), "audio/wav"},
      {text("RIFF\x10\0\0\0WAV"sv), std::nullopt},  // 11 bytes: "WAVE" cannot be tested
      {text("FORM\0\0\0\0AIFF"sv), "audio/aiff"},
      {text("FORM\0\0\0\0AIFC"sv), "audio/aiff"},
      {text("fLaC"sv), "audio/flac"},
      {text("caff"sv), "audio/x-caf"},
      {text("ID3\x04"sv), "audio/mpeg"},
      {bytes({0xFF, 0xFB}), "audio/mpeg"},
      {bytes({0xFF, 0xE0}), "audio/mpeg"},
      {bytes({0xFF, 0xD0}), std::nullopt},
      {bytes({0xFF}), std::nullopt},
      {text("\0\0\0\x14" "ftypqt  "sv), "video/quicktime"},
      {text("\0\0\0\x14" "ftypM4A "sv), "audio/mp4"},
      {text("\0\0\0\x14" "ftyp"sv), "audio/mp4"},
      {text("OggS"sv), std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniffedMIMEType(c.head), c.type) << std::string(c.head.begin(), c.head.end());
}

TEST(WhisperAudioSniffTest, UnreadableFileHasNoType) {
  // The path overload reports a file it cannot open as having no type instead of throwing.
  EXPECT_EQ(sniffedMIMEType(std::filesystem::path("/nonexistent/whisper.wav")), std::nullopt);
}

TEST(WhisperAudioFiltersTest, HannWindowIsPeriodic) {
  const std::vector<float> w = hannWindow(400);
  ASSERT_EQ(w.size(), 400u);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[200], 1.0f);
  EXPECT_FLOAT_EQ(w[100], 0.5f);
  // This equality marks the periodic form: in a symmetric window of 400 points, index 399 would
  // match index 0 instead.
  EXPECT_FLOAT_EQ(w[1], w[399]);
}

TEST(WhisperAudioFiltersTest, MelBankHasSlaneyShapeAndAreaNormalisation) {
  const std::vector<float> bank = melFilters(128, 16'000, 400);
  ASSERT_EQ(bank.size(), 128u * 201u);
  EXPECT_EQ(bank[0], 0.0f);  // 0 Hz in band 0
  for (float v : bank) EXPECT_GE(v, 0.0f);
  // Band 0 spans 0 .. 2 mel steps, all below 1 kHz (the linear region).
  const double topMel = 15.0 + std::log(8.0) / kLogStep;
  // 128 bands have 130 edges and so 129 steps: 45.25 mel / 129 is about 0.351 mel each.
  const double step = topMel / 129.0;
  ASSERT_LT(2 * step, 15.0);
  // In the linear region one mel is 200 / 3 Hz, which puts the peak of band 0 at about 23.4 Hz and
  // its upper edge at about 46.8 Hz.
  const double h1 = step * 200.0 / 3.0, h2 = 2 * step * 200.0 / 3.0;
  // Bin 1 (40 Hz) lies between the band's peak and its upper edge.
  ASSERT_GT(40.0, h1);
  ASSERT_LT(40.0, h2);
  // The falling slope at 40 Hz times the area factor 2 / (h2 - 0): about 0.289 * 0.0428 = 0.0124.
  EXPECT_NEAR(bank[1], (h2 - 40.0) / (h2 - h1) * 2.0 / h2, 1e-6);
  // Every band's weights are non-zero on a single contiguous stretch.
  for (int band = 0; band < 128; ++band) {
    // Counts the steps from zero to positive; a second one would mean a gap inside the triangle.
    int runs = 0;
    bool inside = false;
    for (int k = 0; k < 201; ++k) {
      const bool on = bank[static_cast<std::size_t>(band) * 201 + static_cast<std::size_t>(k)] > 0.0f;
      if (on && !inside) ++runs;
      inside = on;
    }
    EXPECT_LE(runs, 1) << band;
  }
}

TEST(WhisperLogMelTest, FrameCountDropsTheLastCentredFrame) {
  // (1,600 + 480,000) / 160 = 3,010 exactly. The next line's 480,159 / 160 rounds down to 3,000,
  // so a partial hop adds no frame.
  EXPECT_EQ(logMelSpectrogram(std::vector<float>(1'600, 0.0f), 80, 480'000).frames, 3'010);
  EXPECT_EQ(logMelSpectrogram(std::vector<float>(159, 0.0f), 80, 480'000).frames, 3'000);
  // The count must exceed 201, so 201 itself is the largest length refused.
  EXPECT_THROW(logMelSpectrogram(std::vector<float>(201, 0.0f), 80, 0), std::invalid_argument);
}

TEST(WhisperLogMelTest, SilenceIsConstant) {
  const LogMel mel = logMelSpectrogram(std::vector<float>(16'000, 0.0f), 80, 480'000);
  // Zero power is floored at 1e-10, whose log10 is -10. That is also the maximum, so the floor at
  // 8 below it changes nothing, and (-10 + 4) / 4 = -1.5.
  for (float v : mel.values) ASSERT_EQ(v, -1.5f);
}

// The zero padding's frames past the samples are one silent frame repeated:
// the same spectrogram as of the samples with the zeros written out (whose
// padding is transformed frame by frame), for lengths on and off the hop.
TEST(WhisperLogMelTest, PaddingGivesTheSpectrogramOfWrittenOutZeros) {
  // 32,000 is exactly 200 hops; the other two end 37 and 121 samples into a hop, so the border
  // between signal and padding falls at different places in a frame.
  for (const std::size_t length : {std::size_t{32'000}, std::size_t{32'037}, std::size_t{31'801}}) {
    SCOPED_TRACE(length);
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i) samples[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    const LogMel mel = logMelSpectrogram(samples, 80, 480'000);
    samples.resize(length + 480'000, 0.0f);
    const LogMel written = logMelSpectrogram(samples, 80, 0);
    ASSERT_EQ(mel.frames, written.frames);
    // The values are stored time first with 80 per frame, so i / 80 names the frame that differs.
    for (std::size_t i = 0; i < mel.values.size(); ++i) ASSERT_NEAR(mel.values[i], written.values[i], 1e-6) << i / 80;
  }
}

// The spectrogram against a direct DFT in double precision.
TEST(WhisperLogMelTest, MatchesDirectTransformInDoublePrecision) {
  // A fixed seed keeps the signal the same from run to run. The noise puts energy in all bands,
  // where the sine alone would fill just a few.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(4'000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i))) + noise(random);
  const int nMels = 80;
  const LogMel mel = logMelSpectrogram(samples, nMels, 0);
  ASSERT_EQ(mel.frames, 25);

  const auto n = static_cast<std::int64_t>(samples.size());
  // Mirrors without repeating the edge sample: i = 0 reads sample 200, and i = 4,200 reads 2 *
  // 3,999 - 4,000 = 3,998. One reflection is enough because the signal is longer than 200 samples.
  const auto padded = [&](std::int64_t i) {  // reflect padding by 200
    std::int64_t j = i - 200;
    if (j < 0) j = -j;
    if (j >= n) j = 2 * (n - 1) - j;
    return static_cast<double>(samples[static_cast<std::size_t>(j)]);
  };
  const std::vector<float> bank = melFilters(nMels, 16'000, 400);
  std::vector<double> reference;
  // The loudest value over all frames, not per frame. The floor depends on it, so the comparison
  // has to wait for a second pass.
  double top = -1e300;
  for (std::int64_t f = 0; f < mel.frames; ++f) {
    std::vector<double> power(201);
    for (int k = 0; k < 201; ++k) {
      std::complex<double> sum = 0;
      for (int t = 0; t < 400; ++t) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / 400);
        sum += w * padded(f * 160 + t) * std::polar(1.0, -2 * std::numbers::pi * k * t / 400);
      }
      // std::norm is the squared magnitude, which is the power the mel bank expects.
      power[static_cast<std::size_t>(k)] = std::norm(sum);
    }
    for (int m = 0; m < nMels; ++m) {
      double e = 0;
      for (int k = 0; k < 201; ++k) e += bank[static_cast<std::size_t>(m) * 201 + static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
      reference.push_back(std::log10(std::max(e, 1e-10)));
      top = std::max(top, reference.back());
    }
  }
  for (std::size_t i = 0; i < reference.size(); ++i) {
    // Values more than 8 decades below the loudest are raised to that floor, then shifted and
    // scaled. The result spans at most 2: with top = 2 it runs from -0.5 to 1.5.
    const double expected = (std::max(reference[i], top - 8.0) + 4.0) / 4.0;
    ASSERT_NEAR(mel.values[i], expected, 2e-4) << i;
  }
}

// Gives each test its own temporary folder and clock, so files of the same name in different tests
// do not meet.
class WhisperAudioDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { setComputeThreads(1); }
  std::vector<float> load(const std::filesystem::path& file, const AudioLimits& limits = {}) {
    return loadMono16k(file, limits, clock);
  }
  // Catches the engine's own error type and not its base, so a decoder error that loadMono16k
  // failed to translate would escape and fail the test. A load that succeeds is recorded as a
  // failure too.
  void expectRefused(const std::filesystem::path& file, Kind kind, const AudioLimits& limits = {}) {
    try {
      load(file, limits);
      ADD_FAILURE() << file << " was decoded";
    } catch (const WhisperAudioError& e) {
      EXPECT_EQ(e.kind(), kind) << file << ": " << e.what();
      EXPECT_STREQ(e.domain().c_str(), "MLXWhisperAudio.AudioError");
    }
  }

  tolvane::testing::TempDir dir{"whisper-audio"};
  exec::VirtualClock clock;
};

TEST_F(WhisperAudioDecodeTest, MonoWavAt16kComesBackSampleForSample) {
  const std::vector<float> in = test_audio::tone(1.0, 16'000, 1, 440.0);
  test_audio::writeAudioFile(dir / "a.wav", "wav", 16'000, 1, in);
  const std::vector<float> out = load(dir / "a.wav");
  ASSERT_EQ(out.size(), in.size());
  // The tolerance is two steps of a 16-bit sample (1 / 32,768 each), enough for rounding on the
  // way out and back.
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1.0 / 16'384) << i;
}

TEST_F(WhisperAudioDecodeTest, StereoAt44kIsMixedDownAndResampled) {
  test_audio::writeAudioFile(dir / "s.wav", "wav", 44'100, 2, test_audio::tone(2.0, 44'100, 2, 300.0));
  const std::vector<float> out = load(dir / "s.wav");
  // 2 s at 16 kHz is 32,000 samples; the 40 allowed for the resampler's ends are 2.5 ms.
  EXPECT_NEAR(static_cast<double>(out.size()), 32'000.0, 40.0);
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  // The length alone would also pass for silence, so the peak shows that the tone survived the
  // mixdown.
  EXPECT_GT(peak, 0.3f);
}

TEST_F(WhisperAudioDecodeTest, ContentDecidesNotTheName) {
  test_audio::writeAudioFile(dir / "voice.bin", "wav", 16'000, 1, test_audio::tone(0.5, 16'000, 1, 440.0));
  EXPECT_EQ(load(dir / "voice.bin").size(), 8'000u);
}

TEST_F(WhisperAudioDecodeTest, OggOpusAndM4aDecode) {
  test_audio::writeAudioFile(dir / "v.ogg", "ogg", 48'000, 2, test_audio::tone(3.0, 48'000, 2, 500.0));
  // Lossy codecs work in whole frames and add samples at the ends, so the length is held to within
  // 800 samples, or 50 ms.
  EXPECT_NEAR(static_cast<double>(load(dir / "v.ogg").size()), 48'000.0, 800.0);
  test_audio::writeAudioFile(dir / "v.m4a", "mp4", 44'100, 1, test_audio::tone(2.0, 44'100, 1, 500.0));
  EXPECT_NEAR(static_cast<double>(load(dir / "v.m4a").size()), 32'000.0, 800.0);
}

TEST_F(WhisperAudioDecodeTest, LimitInSecondsIsExact) {
  AudioLimits oneSecond;
  oneSecond.maximumSeconds = 1.0;
  test_audio::writeAudioFile(dir / "one.wav", "wav", 16'000, 1, test_audio::tone(1.0, 16'000, 1, 440.0));
  // A file of exactly the limit is accepted, so the comparison must be strict.
  EXPECT_EQ(load(dir / "one.wav", oneSecond).size(), 16'000u);
  test_audio::writeAudioFile(dir / "two.wav", "wav", 16'000, 1, test_audio::tone(2.0, 16'000, 1, 440.0));
  expectRefused(dir / "two.wav", Kind::tooLong, oneSecond);
}

TEST_F(WhisperAudioDecodeTest, ZeroSecondsGiveNoSamples) {
  test_audio::writeWavHeader(dir / "empty.wav", 16'000, 1, 0, 0);
  // A valid header with no data is a result, not an error: callers get an empty vector.
  EXPECT_TRUE(load(dir / "empty.wav").empty());
}

// Each refused from what the file states, before its samples are decoded.
TEST_F(WhisperAudioDecodeTest, BadInputIsRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    Kind kind;
  };
  // Length is reported as tooLong, while malformed content and unsupported channel counts or rates
  // are unreadable.
  const Case cases[] = {
      {"not audio", [](const auto& f) { std::ofstream(f) << std::string(4096, 'x'); }, Kind::unreadable},
      {"empty file", [](const auto& f) { std::ofstream{f}; }, Kind::unreadable},
      // 10 hours at 16 kHz stated in the header; 1 KiB present.
      {"ten hours", [](const auto& f) { test_audio::writeAiffHeader(f, 16'000, 1, 576'000'000, 512); }, Kind::tooLong},
      {"eight channels", [](const auto& f) { test_audio::writeWavHeader(f, 16'000, 8, 16'000, 16'000); }, Kind::unreadable},
      {"1 Hz", [](const auto& f) { test_audio::writeWavHeader(f, 1, 1, 16'000, 16'000); }, Kind::unreadable},
      {"10 MHz", [](const auto& f) { test_audio::writeWavHeader(f, 10'000'000, 1, 16'000, 16'000); }, Kind::unreadable},
      // 10 s stated, 2 s present: the file was cut.
      {"truncated data", [](const auto& f) { test_audio::writeAiffHeader(f, 16'000, 1, 160'000, 32'000); }, Kind::unreadable},
      {"truncated header",
       [](const auto& f) {
         test_audio::writeWavHeader(f, 16'000, 1, 320'000, 0);
         // In the usual WAV layout 20 bytes hold the RIFF header and the first chunk's name and
         // size, but none of its format fields.
         std::filesystem::resize_file(f, 20);
       },
       Kind::unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a .wav name, even those with AIFF content, since the name plays no part in
    // the decision.
    const std::filesystem::path file = dir / (std::string(c.name) + ".wav");
    c.write(file);
    expectRefused(file, c.kind);
  }
}

// An M4A file keeps its sample tables at the end: the cut file has none.
TEST_F(WhisperAudioDecodeTest, TruncatedM4aIsRefused) {
  test_audio::writeAudioFile(dir / "full.m4a", "mp4", 44'100, 1, test_audio::tone(5.0, 44'100, 1, 500.0));
  std::filesystem::copy_file(dir / "full.m4a", dir / "cut.m4a");
  std::filesystem::resize_file(dir / "cut.m4a", std::filesystem::file_size(dir / "full.m4a") / 2);
  expectRefused(dir / "cut.m4a", Kind::unreadable);
}

TEST_F(WhisperAudioDecodeTest, FileLargerThanTheLimitIsNotOpened) {
  AudioLimits small;
  small.maximumFileBytes = 1'000;
  test_audio::writeAudioFile(dir / "a.wav", "wav", 16'000, 1, test_audio::tone(0.1, 16'000, 1, 440.0));
  // The 1,600 samples exceed 1,000 bytes at even one byte each. A file over the size limit has the
  // same kind as one over the duration limit.
  expectRefused(dir / "a.wav", Kind::tooLong, small);
}

TEST_F(WhisperAudioDecodeTest, DeadlineAndCancellationStopTheDecode) {
  test_audio::writeAudioFile(dir / "a.wav", "wav", 16'000, 1, test_audio::tone(1.0, 16'000, 1, 440.0));
  AudioLimits noTime;
  noTime.decodeBudget = exec::Duration::zero();
  // With a budget of zero the decode is already out of time when it starts, so the test needs no
  // waiting.
  expectRefused(dir / "a.wav", Kind::timedOut, noTime);

  exec::CancelToken cancel;
  cancel.cancel();
  // Called directly because load passes no token. Cancellation keeps its own type: loadMono16k
  // translates decoder errors alone, so callers can tell a stopped job from a bad file.
  EXPECT_THROW(loadMono16k(dir / "a.wav", {}, clock, &cancel), exec::CancellationError);
}

}  // namespace
}  // namespace tolvane::whisper
