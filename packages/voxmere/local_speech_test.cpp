/*
 * Runs LocalSpeech end to end on a tiny generated model and a fixture lexicon, and checks
 * checkSpeechAudio directly. The suite shares one temporary directory, one lexicon and one lazily
 * built speech object; cases that need a faulty voice or network write their own model directory
 * beside the shared one. Failures are told apart by exception type and error kind, and in places
 * by the exact message, so rewording an error breaks these cases.
 */
#include "packages/voxmere/local_speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/lexora/lexicon.h"
#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "packages/voxmere/random_source.h"
#include "platform/array/array_weights.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::voxmere {
namespace {

// Suite-wide state sits in static pointers: the lexicon is made at set-up, the model directory on
// the first call of root(), and both are deleted after the last case. Deleting a directory that
// was never made is harmless, since the pointer is then null.
class LocalSpeechTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::useOneComputeThread();
    lexicon_ = new lexora::testing::LexiconFixture();
  }
  // Written when a case first needs it (writing takes a moment).
  static const std::filesystem::path& root() {
    if (dir_ == nullptr) {
      // The pointer must be set before the model is written, because the next line calls root()
      // again and would otherwise recurse without end.
      dir_ = new tolvane::testing::TempDir("local-speech");
      testing::writeModelDirectory(root() / "model", testing::tinyConfig());
    }
    return dir_->path();
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete lexicon_;
  }
  // Each call makes a new source with the same seed, so objects built from these options start
  // from the same random stream.
  static LocalSpeech::Options options() { return {lexicon_->bundle(), std::make_shared<SeededRandomSource>(3)}; }
  // Built once and shared to save loading time. Its random stream moves on from case to case, so
  // expectations on it should hold for any draw, not for exact samples.
  static const LocalSpeech& speech() {
    static LocalSpeech instance(root() / "model", options());
    return instance;
  }
  // A copy of the model directory with another voice file.
  static std::filesystem::path withVoice(const std::string& name, const std::string& key,
                                         std::vector<std::int64_t> shape) {
    // `name` must be new within the suite, as copy_file fails when the target already exists.
    const auto model = root() / name;
    std::filesystem::create_directories(model / "voices");
    for (const char* file : {"config.json", "kokoro-v1_0.safetensors"})
      std::filesystem::copy_file(root() / "model" / file, model / file);
    array::Weights voice;
    // The value count is the product of the shape: {510, 1, 256} and {510, 256} both give 130,560
    // values, so the "flat" case differs from a valid voice in its shape alone.
    std::size_t count = 1;
    for (auto d : shape) count *= static_cast<std::size_t>(d);
    voice.set(key, std::move(shape), std::vector<float>(count, 0.1f));
    array::saveArrays(model / "voices" / "af_heart.safetensors", voice);
    return model;
  }

  static inline tolvane::testing::TempDir* dir_ = nullptr;
  static inline lexora::testing::LexiconFixture* lexicon_ = nullptr;
};

TEST_F(LocalSpeechTest, SynthesizesAShortSentence) {
  // Speed 1 is the reference for the last check, where the same words at speed 2 must give fewer
  // samples.
  const std::vector<float> audio = speech().synthesize("Hello world.", 1.0f);
  ASSERT_FALSE(audio.empty());
  ASSERT_LE(audio.size(), LocalSpeech::maximumSamples);
  float peak = 0;
  for (const float sample : audio) {
    ASSERT_TRUE(std::isfinite(sample));
    peak = std::max(peak, std::fabs(sample));
  }
  EXPECT_GT(peak, 0.001f);
  EXPECT_LE(peak, 1.05f);
  // A faster reading of the same words is shorter.
  EXPECT_LT(speech().synthesize("Hello world.", 2.0f).size(), audio.size());
}

TEST_F(LocalSpeechTest, BoundsTextAndSpeedBeforeConverting) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::string text;
    float speed;
    std::optional<KokoroError::Kind> failure;
    // Null where only the error kind matters.
    const char* message;
  } cases[] = {
      {"  hello  ", 1.0f, std::nullopt, nullptr},
      // 4096 bytes pass the text bound; the spaces are phonemes too, so the
      // network's context refuses them.
      {"hello" + std::string(4091, ' '), 1.0f, KokoroError::Kind::invalidPhonemeLength,
       "Phoneme sequence length 4096 exceeds Kokoro's 510-token context."},
      {"hello" + std::string(4092, ' '), 1.0f, KokoroError::Kind::invalidText, "Speech requires bounded English text"},
      {"", 1.0f, KokoroError::Kind::invalidText, nullptr},
      {" \n\t \n", 1.0f, KokoroError::Kind::invalidText, nullptr},
      {"hello", 0.5f, std::nullopt, nullptr},
      {"hello", 2.0f, std::nullopt, nullptr},
      {"hello", 0.49f, KokoroError::Kind::invalidSpeed, "Speech speed must be a finite value greater than 0, got 0.49."},
      {"hello", 2.01f, KokoroError::Kind::invalidSpeed, "Speech speed must be a finite value greater than 0, got 2.01."},
      {"hello", nan, KokoroError::Kind::invalidSpeed, "Speech speed must be a finite value greater than 0, got nan."},
      {"hello", inf, KokoroError::Kind::invalidSpeed, "Speech speed must be a finite value greater than 0, got inf."},
      {"hello zxqvw", 1.0f, KokoroError::Kind::unknownPhoneme, "Text contains an unsupported pronunciation"},
  };
  for (const auto& c : cases) {
    // Shortened so that the texts of about 4 KiB do not flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 20) + " @ " + std::to_string(c.speed));
    // These rows include both ends of the speed range, 0.5 and 2.0, which must be accepted.
    if (!c.failure) {
      EXPECT_FALSE(speech().synthesize(c.text, c.speed).empty());
      continue;
    }
    try {
      speech().synthesize(c.text, c.speed);
      ADD_FAILURE() << "accepted";
    } catch (const KokoroError& error) {
      EXPECT_EQ(error.kind(), *c.failure);
      if (c.message) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
}

TEST_F(LocalSpeechTest, StopsWhenCancelled) {
  exec::CancelToken token;
  token.cancel();
  // The token has fired before the call, so the check ahead of the text conversion already throws.
  // The unfired token afterwards shows that merely passing one does not stop a synthesis.
  EXPECT_THROW(speech().synthesize("hello", 1.0f, &token), exec::CancellationError);
  exec::CancelToken fresh;
  EXPECT_FALSE(speech().synthesize("hello", 1.0f, &fresh).empty());
}

TEST_F(LocalSpeechTest, RefusesVoiceFilesOfAnotherForm) {
  const struct {
    const char* name;
    const char* key;
    std::vector<std::int64_t> shape;
  } cases[] = {
      {"other-name", "style", {510, 1, 256}},
      {"flat", "voice", {510, 256}},
      {"short", "voice", {509, 1, 256}},
  };
  for (const auto& c : cases) {
    const auto model = withVoice(c.name, c.key, c.shape);
    try {
      LocalSpeech speech(model, options());
      ADD_FAILURE() << c.name << " accepted";
    } catch (const KokoroError& error) {
      EXPECT_EQ(error.kind(), KokoroError::Kind::missingVoice) << c.name;
      EXPECT_STREQ(error.what(), "Could not find converted voice pack 'af_heart'.");
    }
  }
  // A valid voice is written first and then removed, so the missing file is the only fault. That
  // surfaces as the loader's LoadError, not as missingVoice.
  std::filesystem::remove(withVoice("absent", "voice", {510, 1, 256}) / "voices" / "af_heart.safetensors");
  EXPECT_THROW(LocalSpeech(root() / "absent", options()), array::LoadError);
}

TEST_F(LocalSpeechTest, AMissingLexiconFailsConstructionWithATypedError) {
  tolvane::testing::TempDir empty("no-lexicon");
  // An empty directory stands in for the lexicon bundle. The model and its voice are valid and
  // load first, so the failure can only come from the text converter.
  LocalSpeech::Options noLexicon{lexora::ResourceBundle(empty.path()), nullptr};
  try {
    LocalSpeech speech(root() / "model", noLexicon);
    ADD_FAILURE() << "built without a lexicon";
  } catch (const lexora::LexiconError& error) {
    EXPECT_EQ(error.kind(), lexora::LexiconError::Kind::missingResource);
  }
}

TEST_F(LocalSpeechTest, NonFiniteAudioFailsAsInvalidAudio) {
  const auto model = root() / "nan-audio";
  testing::ModelWriteOptions write;
  // One NaN in the bias of the last convolution is enough to reach the output. Construction must
  // still succeed, as it lies outside the expected failure: the fault is found in the finished
  // audio, not in the weights.
  write.edit = [](const std::string& key, std::vector<float>& values) {
    if (key == "decoder.generator.conv_post.bias") values[0] = std::numeric_limits<float>::quiet_NaN();
  };
  testing::writeModelDirectory(model, testing::tinyConfig(), write);
  const LocalSpeech broken(model, options());
  EXPECT_EQ(testing::kokoroErrorKind([&] { broken.synthesize("hello", 1.0f); }), KokoroError::Kind::invalidAudio);
}

TEST_F(LocalSpeechTest, ChecksEverySample) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> samples;
    bool valid;
  } cases[] = {
      {{0.5f, -0.2f}, true},
      {{0.0f, 1.05f}, true},
      {{0.0f, -1.05f}, true},
      {{0.0f, 1.06f}, false},
      {{0.001f, -0.001f, 0.0f}, false},  // silence
      {{0.0011f}, true},
      {{0.5f, nan}, false},
      {{0.5f, std::numeric_limits<float>::infinity()}, false},
      {{}, false},
      {std::vector<float>(LocalSpeech::maximumSamples, 0.5f), true},
      {std::vector<float>(LocalSpeech::maximumSamples + 1, 0.5f), false},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(checkSpeechAudio(c.samples)) << c.samples.size();
    } else {
      EXPECT_EQ(testing::kokoroErrorKind([&] { checkSpeechAudio(c.samples); }), KokoroError::Kind::invalidAudio) << c.samples.size();
    }
  }
}

}  // namespace
}  // namespace tolvane::voxmere
