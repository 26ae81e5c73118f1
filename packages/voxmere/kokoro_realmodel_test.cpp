// The speech network on the published Kokoro-82M weights, read from the ONNX
// export onnx-community/Kokoro-82M-v1.0-ONNX by scripts/kokoro_from_onnx.py
// (the RealModelKokoroConvert step), against onnxruntime on the same file
// (test-support/reference/kokoro_onnx.py, committed as data/kokoro-onnx.json
// and keyed by the hub's commit): the same tokens, the same frames per token,
// and the waveform's log-mel within the tolerances below. The export draws no
// random numbers (no start phases, no noise in the excitation), so the
// network runs here with a source that gives none either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "packages/voxmere/kokoro_model.h"
#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/random_source.h"
#include "packages/whisper/whisper_audio.h"
#include "packages/whisper/whisper_engine.h"
#include "packages/whisper/whisper_test_audio.h"
#include "platform/exec/clock.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/realmodel/real_model.h"

namespace tolvane::voxmere {
namespace {

constexpr char kRepo[] = "onnx-community/Kokoro-82M-v1.0-ONNX";
constexpr char kOfferedPin[] = "mlx-community/Kokoro-82M-bf16";
// Log-mel in whisper's normalised log10 scale (1 = 40 dB), over 5-frame runs
// of speech (those within 20 dB of the loudest). onnxruntime's own output
// moves by up to 0.26 in one bin and 0.028 on average when the style is
// scaled by 1 + 1e-6 (the reference's "nudged_log_mel_error"): the vocoder
// reads the phases of its excitation's spectrum, and where a bin holds
// rounding noise only its phase is arbitrary. The package is 0.28 and 0.045
// off; a vocoder whose inverse STFT forgot to double the one-sided spectrum
// was 0.15-0.19 off on average.
constexpr float kMaxLogMelError = 0.35f;
constexpr float kMeanLogMelError = 0.06f;
// The silence around the speech stays at least 10 dB below the speech.
constexpr float kQuietBelowSpeech = 0.25f;

class QuietExcitation final : public RandomSource {
 public:
  std::uint32_t bits24() override { return 0; }
  float uniform() override { return 0.0f; }
  float standardNormal() override { return 0.0f; }
};

nlohmann::json reference() {
  std::ifstream in(std::filesystem::path(TOLVANE_REFERENCE_DATA) / "kokoro-onnx.json");
  return nlohmann::json::parse(in);
}

std::filesystem::path convertedFolder(const std::string& commit) {
  return ::tolvane::testing::realModelCache() / "derived" / ("onnx-community__Kokoro-82M-v1.0-ONNX-torch-" + commit);
}

// Means of `pool` consecutive frames of whisper's log-mel of the samples as
// they are (24 kHz), the last partial run dropped: [runs][80].
std::vector<std::vector<float>> pooledLogMel(const std::vector<float>& samples, std::int64_t pool) {
  const whisper::LogMel mel = whisper::logMelSpectrogram(samples, 80, 0);
  std::vector<std::vector<float>> runs(static_cast<std::size_t>(mel.frames / pool), std::vector<float>(80, 0.0f));
  for (std::size_t r = 0; r < runs.size(); ++r)
    for (std::int64_t f = 0; f < pool; ++f)
      for (std::size_t m = 0; m < 80; ++m)
        runs[r][m] += mel.values[static_cast<std::size_t>((static_cast<std::int64_t>(r) * pool + f) * 80) + m] /
                      static_cast<float>(pool);
  return runs;
}

class KokoroRealModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { voxmere::testing::useComputeThreads(2); }
};

struct Spoken {
  std::string name;
  KModel::Output output;
};

// Every reference case spoken on the converted weights, once for the suite.
const std::vector<Spoken>& speakAll(const nlohmann::json& ref, const std::filesystem::path& folder) {
  static std::vector<Spoken> spoken;
  if (!spoken.empty()) return spoken;
  const KModel model(folder / "config.json", folder / "kokoro-v1_0.safetensors", false,
                     std::make_shared<QuietExcitation>());
  const HostArray<float> style{{1, 256}, ref.at("style").get<std::vector<float>>()};
  for (const auto& c : ref.at("cases")) {
    const std::string phonemes = c.at("phonemes");
    EXPECT_EQ(model.tokenize(phonemes), c.at("input_ids").get<std::vector<std::int64_t>>()) << c.at("name");
    spoken.push_back({c.at("name"), model.forward(phonemes, style, ref.at("speed").get<float>())});
  }
  return spoken;
}

// The converted folder for the served commit, which must be the reference's.
std::optional<std::filesystem::path> convertedFor(const ::tolvane::testing::RealModelSnapshot& onnx,
                                                  const nlohmann::json& ref) {
  const bool sameCommit = onnx.commit == ref.at("commit").get<std::string>();
  EXPECT_TRUE(sameCommit) << "the hub serves " << onnx.commit << ", the reference was made on " << ref.at("commit")
                          << ": run test-support/reference/kokoro_onnx.py";
  const std::filesystem::path folder = convertedFolder(onnx.commit);
  const bool converted = std::filesystem::exists(folder / "kokoro-v1_0.safetensors");
  EXPECT_TRUE(converted) << folder << " is missing: the RealModelKokoroConvert step makes it";
  if (!sameCommit || !converted) return std::nullopt;
  return folder;
}

// Lower-case words, punctuation dropped: "One, two." -> "one two".
std::string words(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (std::isalnum(byte)) out += static_cast<char>(std::tolower(byte));
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST_F(KokoroRealModelTest, SpeaksThePhonemeTableAsOnnxruntimeDoes) {
  TOLVANE_REAL_MODEL_OR_SKIP(onnx, kRepo);
  const nlohmann::json ref = reference();
  const auto folder = convertedFor(onnx, ref);
  if (!folder) return;

  const std::vector<Spoken>& spoken = speakAll(ref, *folder);
  const std::int64_t pool = ref.at("log_mel_pool");
  float worstMax = 0, worstMean = 0;
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    const auto& c = ref.at("cases")[i];
    const KModel::Output& out = spoken[i].output;
    SCOPED_TRACE(spoken[i].name);
    EXPECT_EQ(out.predDur, c.at("durations").get<std::vector<std::int64_t>>());
    ASSERT_EQ(static_cast<std::int64_t>(out.audio.size()), c.at("samples").get<std::int64_t>());
    const auto ours = pooledLogMel(out.audio, pool);
    const auto& theirs = c.at("log_mel");
    ASSERT_EQ(ours.size(), theirs.size());
    std::vector<float> level(ours.size(), 0.0f);
    for (std::size_t r = 0; r < ours.size(); ++r)
      for (std::size_t m = 0; m < 80; ++m) level[r] += theirs[r][m].get<float>() / 80.0f;
    const float loudest = *std::max_element(level.begin(), level.end());
    double sum = 0, speechLevel = 0, quietLevel = 0;
    float max = 0;
    std::size_t speech = 0, quiet = 0;
    for (std::size_t r = 0; r < ours.size(); ++r) {
      const bool isSpeech = level[r] >= loudest - ref.at("speech_range").get<float>();
      for (std::size_t m = 0; m < 80; ++m) {
        if (!isSpeech) {
          quietLevel += ours[r][m];
          continue;
        }
        const float d = std::abs(ours[r][m] - theirs[r][m].get<float>());
        max = std::max(max, d);
        sum += d;
        speechLevel += ours[r][m];
      }
      (isSpeech ? speech : quiet) += 1;
    }
    ASSERT_EQ(static_cast<std::int64_t>(speech), c.at("speech_runs").get<std::int64_t>());
    const float mean = static_cast<float>(sum / static_cast<double>(speech * 80));
    std::cout << spoken[i].name << ": log-mel on " << speech << " speech runs, max " << max << ", mean " << mean
              << " (onnxruntime against itself " << c.at("nudged_log_mel_error").dump() << ")\n";
    worstMax = std::max(worstMax, max);
    worstMean = std::max(worstMean, mean);
    EXPECT_LE(max, kMaxLogMelError) << "onnxruntime against itself: " << c.at("nudged_log_mel_error").dump();
    EXPECT_LE(mean, kMeanLogMelError) << "onnxruntime against itself: " << c.at("nudged_log_mel_error").dump();
    if (quiet > 0) {
      EXPECT_LE(quietLevel / static_cast<double>(quiet * 80),
                speechLevel / static_cast<double>(speech * 80) - kQuietBelowSpeech);
    }
  }
  std::cout << "log-mel against onnxruntime: worst max " << worstMax << ", worst mean " << worstMean << "\n";
}

// Where the export's own audio is heard as the sentence, the package's must
// be too. Without a voice file the style vector is a seeded random one, and
// whether it speaks intelligibly is the reference's finding.
TEST_F(KokoroRealModelTest, WhisperTinyHearsTheSentenceWhereTheExportIsIntelligible) {
  TOLVANE_REAL_MODEL_OR_SKIP(onnx, kRepo);
  TOLVANE_REAL_MODEL_OR_SKIP(asr, "openai/whisper-tiny");
  const nlohmann::json ref = reference();
  std::vector<std::size_t> intelligible;
  std::string unheard;
  for (std::size_t i = 0; i < ref.at("cases").size(); ++i) {
    const auto& c = ref.at("cases")[i];
    if (words(c.at("reference_transcript")) == words(c.at("sentence"))) intelligible.push_back(i);
    else unheard += " " + c.at("name").get<std::string>() + ": " + c.at("reference_transcript").dump();
  }
  if (intelligible.empty())
    GTEST_SKIP() << "the fixed style vector gives no intelligible speech through onnxruntime either; whisper-tiny "
                    "hears its audio as"
                 << unheard;
  const auto folder = convertedFor(onnx, ref);
  if (!folder) return;
  const std::vector<Spoken>& spoken = speakAll(ref, *folder);
  ASSERT_EQ(spoken.size(), ref.at("cases").size());
  const auto engine = whisper::WhisperEngine::load(asr.folder);
  const tolvane::testing::TempDir dir("kokoro-heard");
  for (const std::size_t i : intelligible) {
    const std::filesystem::path file = dir.path() / (spoken[i].name + ".wav");
    whisper::test_audio::writeAudioFile(file, "wav", 24'000, 1, spoken[i].output.audio);
    const std::vector<float> heard = whisper::loadMono16k(file, {}, *exec::systemClock());
    EXPECT_EQ(words(engine->transcribe(heard, 0).text), words(ref.at("cases")[i].at("sentence"))) << spoken[i].name;
  }
}

// The offered pin, where the hub serves it, has no reference yet: the test
// says so rather than passing on an unchecked checkpoint.
TEST_F(KokoroRealModelTest, TheOfferedPinIsCheckedWhereServed) {
  TOLVANE_REAL_MODEL_OR_SKIP(pin, kOfferedPin);
  FAIL() << kOfferedPin << " is served now (" << pin.commit
         << "): make its reference with test-support/reference/kokoro_onnx.py's cases on its weights";
}

}  // namespace
}  // namespace tolvane::voxmere
