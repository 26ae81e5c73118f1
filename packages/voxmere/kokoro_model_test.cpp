/*
 * Checks the speech network from key renaming and tokenising to loading, forward passes and
 * refused input, on a tiny model with seeded random weights. The path helpers go through
 * directory(), which writes the model on first use; loaded() then builds one network that several
 * cases share, while cases that need a damaged or differently stored checkpoint build their own.
 * variant() makes the damaged ones by editing a copy of the shared checkpoint. Sample values are
 * never compared, only their count and finiteness, since the harmonic source is fed by random
 * numbers.
 */
#include "packages/voxmere/kokoro_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/kokoro_weight_keys.h"
#include "packages/voxmere/random_source.h"
#include "platform/array/array_weights.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::voxmere {
namespace {

using testing::checkpointKeyOf;

// Gives a fixed sentence when `call` returns normally, so a missing exception shows up as a text
// mismatch instead of passing unnoticed.
std::string modelErrorMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

// `count` counts symbols, not bytes: 510 copies of the stress mark are 1020 bytes but still 510
// tokens.
std::string repeatedSymbol(const std::string& symbol, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += symbol;
  return out;
}

// One tiny model directory for the whole suite, written when a case first
// needs it (writing it takes a moment).
class KModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::useOneComputeThread(); }
  // dir_ is still null when none of the cases that ran needed the model; deleting null does
  // nothing.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const std::filesystem::path& directory() {
    if (dir_ == nullptr) {
      dir_ = new tolvane::testing::TempDir("kmodel");
      testing::writeModelDirectory(dir_->path(), testing::tinyConfig());
    }
    return dir_->path();
  }
  static std::filesystem::path config() { return directory() / "config.json"; }
  static std::filesystem::path weights() { return directory() / "kokoro-v1_0.safetensors"; }
  // Built on the first call and kept until the program ends, so its random source carries on from
  // case to case. A case may therefore rely on durations, counts and finiteness, but not on exact
  // samples.
  static KModel& loaded() {
    static KModel model(config(), weights(), false, std::make_shared<SeededRandomSource>(7));
    return model;
  }
  static HostArray<float> style() { return {{256}, std::vector<float>(256, 0.1f)}; }

  // Copies the suite's checkpoint with `change` applied to a fresh file.
  static std::filesystem::path variant(const std::string& name, const std::function<void(array::Weights&)>& change) {
    const array::Weights original = array::loadArrayFile(weights());
    array::Weights copy;
    // Tensors are copied as raw bytes with their type and shape, so the copy differs only in what
    // `change` touches and a failure can be put down to that edit.
    for (const std::string& key : original.keys()) {
      const auto info = original.info(key);
      copy.set(key, info.type, info.shape, original.bytes(key));
    }
    change(copy);
    // The file lands beside the shared checkpoint, so `name` must not be kokoro-v1_0 or one that
    // another case uses.
    const std::filesystem::path file = directory() / (name + ".safetensors");
    array::saveArrays(file, copy);
    return file;
  }

  static inline tolvane::testing::TempDir* dir_ = nullptr;
};

// Components 0 and 1 after the block number become conv and norm; 2 has no counterpart and stays.
// nullopt marks a stored tensor that has no parameter in the network.
TEST_F(KModelTest, RenamesCheckpointKeys) {
  const struct {
    const char* stored;
    std::optional<std::string> parameter;
  } cases[] = {
      {"bert.pooler.dense.weight", std::nullopt},
      {"bert.encoder.albert_layer_groups.0.albert_layers.0.ffn.weight",
       "bert.encoder.albertLayerGroups.0.albertLayers.0.ffn.weight"},
      {"text_encoder.cnn.1.0.weight_v", "text_encoder.cnn.1.conv.weight_v"},
      {"text_encoder.cnn.0.0.weight_g", "text_encoder.cnn.0.conv.weight_g"},
      {"text_encoder.cnn.1.1.gamma", "text_encoder.cnn.1.norm.gamma"},
      {"text_encoder.cnn.0.2.x", "text_encoder.cnn.0.2.x"},
      {"text_encoder.cnn.x", "text_encoder.cnn.x"},
      {"text_encoder.cnn..1.0.bias", "text_encoder.cnn.1.conv.bias"},  // empty components dropped
      {"decoder.asr_res.0.bias", "decoder.asr_res.conv.bias"},
      {"predictor.text_encoder.lstms.0.weight_ih_l0", "predictor.text_encoder.lstms.0.weight_ih_l0"},
      {"predictor.text_encoder.cnn.1.0.x", "predictor.text_encoder.cnn.1.0.x"},  // only the top-level encoder
  };
  for (const auto& c : cases) EXPECT_EQ(parameterKey(c.stored), c.parameter) << c.stored;
}

// Ties the names used by the test writer to the loader's renaming:
// text_encoder.cnn.1.conv.weight_v is stored as text_encoder.cnn.1.0.weight_v and must come back
// unchanged.
TEST_F(KModelTest, EveryParameterRoundTripsThroughTheCheckpointNames) {
  for (const auto& [key, shape] : loaded().parameterShapes()) EXPECT_EQ(parameterKey(checkpointKeyOf(key)), key);
}

// Two of the 512 positions go to the boundary zeros, so 510 symbols fill the context and 511 are
// too many. The empty string is refused with the same kind and wording, at length 0.
TEST_F(KModelTest, TokenizesWithinTheContext) {
  const KModel& model = loaded();
  ASSERT_EQ(model.contextLength(), 512);
  const std::int64_t a = model.config().vocab.at("a");
  EXPECT_EQ(model.tokenize("a"), (std::vector<std::int64_t>{0, a, 0}));
  EXPECT_EQ(model.tokenize(repeatedSymbol("a", 510)).size(), 512u);
  EXPECT_EQ(model.tokenize(repeatedSymbol("ˈ", 510)).size(), 512u);  // two bytes, one symbol

  // An empty message means that only the kind is checked. The bytes D0 96 form a valid character
  // outside the vocabulary, while FF cannot begin a UTF-8 character; both must end as
  // unknownPhoneme.
  const struct {
    std::string phonemes;
    KokoroError::Kind kind;
    std::string message;
  } failures[] = {
      {"", KokoroError::Kind::invalidPhonemeLength, "Phoneme sequence length 0 exceeds Kokoro's 510-token context."},
      {repeatedSymbol("a", 511), KokoroError::Kind::invalidPhonemeLength,
       "Phoneme sequence length 511 exceeds Kokoro's 510-token context."},
      {"a\xD0\x96", KokoroError::Kind::unknownPhoneme, "Text contains an unsupported pronunciation"},
      {"a\xCC\x81", KokoroError::Kind::unknownPhoneme, ""},  // a combining accent is its own symbol
      {"\xFF", KokoroError::Kind::unknownPhoneme, ""},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(testing::kokoroErrorKind([&] { model.tokenize(f.phonemes); }), f.kind) << f.phonemes.size();
    if (!f.message.empty()) {
      EXPECT_EQ(modelErrorMessage([&] { model.tokenize(f.phonemes); }), f.message);
    }
  }
}

// Each refused call is valid but for one argument, so the error tells which check fired.
TEST_F(KModelTest, RefusesBadSpeedsBatchesAndStylesBeforeRunning) {
  const KModel& model = loaded();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN fails every ordered comparison, so testing for speed <= 0 alone would let it through, and
  // positive infinity as well.
  for (const float speed : {0.0f, -1.0f, nan, inf, -inf}) {
    EXPECT_EQ(testing::kokoroErrorKind([&] { model.forward("a", style(), speed); }), KokoroError::Kind::invalidSpeed) << speed;
  }
  EXPECT_EQ(modelErrorMessage([&] { model.forward("a", style(), 0.0f); }),
            "Speech speed must be a finite value greater than 0, got 0.0.");
  EXPECT_EQ(testing::kokoroErrorKind([&] { model.forwardWithTokenIDs({{2, 3}, {0, 1, 0, 0, 1, 0}}, style(), 1.0f); }),
            KokoroError::Kind::unsupportedBatch);
  EXPECT_EQ(modelErrorMessage([&] { model.forward("a", {{1, 255}, std::vector<float>(255)}, 1.0f); }),
            "Expected style vector with trailing dimension 256, got shape [1, 255].");
  // The trailing dimension is right here, but there are two rows for one phoneme string.
  EXPECT_EQ(testing::kokoroErrorKind([&] { model.forward("a", {{2, 256}, std::vector<float>(512)}, 1.0f); }),
            KokoroError::Kind::expectedStyleVector);
  EXPECT_THROW(model.forwardWithTokenIDs({{3}, {0, 1, 0}}, style(), 1.0f), std::invalid_argument);
  // Ids passed directly already include the boundary tokens, so the limit here is 512 rather than
  // 510.
  EXPECT_EQ(testing::kokoroErrorKind([&] { model.forwardWithTokenIDs({{1, 513}, std::vector<std::int64_t>(513)}, style(), 1.0f); }),
            KokoroError::Kind::invalidPhonemeLength);
  // Any positive finite speed passes the network's own check.
  EXPECT_NO_THROW(model.forward("a", style(), 3.0f));
}

TEST_F(KModelTest, ForwardGivesOneDurationPerTokenAndMatchingSamples) {
  const KModel::Output output = loaded().forward("hɛlˈO wˈɜɹld", style(), 1.0f);
  ASSERT_EQ(output.predDur.size(), 14u);  // 12 symbols and the two boundaries
  // Boundary tokens get frames too and count towards the audio: at the minimum of one frame each,
  // 14 tokens would make 14 * 16 = 224 samples.
  std::int64_t frames = 0;
  for (const std::int64_t d : output.predDur) {
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 100);
    frames += d;
  }
  // Two samples per hop, two stages of 2x: 16 samples per frame after the
  // decoder's doubling.
  EXPECT_EQ(output.audio.size(), static_cast<std::size_t>(frames * 2 * 8));
  for (const float sample : output.audio) ASSERT_TRUE(std::isfinite(sample));
}

TEST_F(KModelTest, SlowSpeedsStretchTokensUntilTheBoundFails) {
  const KModel& model = loaded();
  const auto natural = model.forward("a", style(), 1.0f).predDur;
  const auto slow = model.forward("a", style(), 0.5f).predDur;
  ASSERT_EQ(natural.size(), slow.size());
  for (std::size_t i = 0; i < natural.size(); ++i) EXPECT_GE(slow[i], natural[i]);
  EXPECT_EQ(testing::kokoroErrorKind([&] { model.forward("a", style(), 0.01f); }), KokoroError::Kind::invalidAudio);
}

// 0.5 and 2.5 round down to the even 0 and 2, 1.5 and 3.5 up to 2 and 4; the minimum then lifts 0
// to 1. The bound applies after rounding, so 100.5 passes as 100 and 100.6 fails as 101. -3 is
// lifted to 1 but minus infinity is refused, so the minimum must not hide a value that is not
// finite. 48 tokens of 100 frames reach exactly the 4800 allowed.
TEST_F(KModelTest, DurationsRoundHalfToEvenWithinTheirBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> durations;
    std::vector<std::int64_t> frames;  // empty: invalidAudio
  } cases[] = {
      {{0.2f, 0.5f, 1.5f, 2.5f, 3.5f}, {1, 1, 2, 2, 4}},
      {{-3.0f}, {1}},
      {{100.4f, 100.5f}, {100, 100}},
      {{100.6f}, {}},
      {{nan}, {}},
      {{1.0f, inf}, {}},
      {{-inf}, {}},
      {std::vector<float>(48, 100.0f), std::vector<std::int64_t>(48, 100)},
      {std::vector<float>(49, 98.0f), {}},  // 4802 frames in all
  };
  for (const auto& c : cases) {
    if (c.frames.empty()) {
      EXPECT_EQ(testing::kokoroErrorKind([&] { framesFromDurations(c.durations); }), KokoroError::Kind::invalidAudio);
    } else {
      EXPECT_EQ(framesFromDurations(c.durations), c.frames);
    }
  }
}

TEST_F(KModelTest, AlignsTokensToConsecutiveFrames) {
  const std::vector<std::int64_t> durations{1, 3, 2};
  EXPECT_EQ(frameTokens(durations), (std::vector<std::int64_t>{0, 1, 1, 1, 2, 2}));
  EXPECT_TRUE(frameTokens(std::vector<std::int64_t>{}).empty());
}

TEST_F(KModelTest, RunsOnAFloat32CheckpointUsedInPlace) {
  // float32 arrays stay in the file's read-only mapping: no layer may write
  // into its parameters.
  tolvane::testing::TempDir dir("kmodel-f32");
  testing::ModelWriteOptions options;
  options.float32 = true;
  testing::writeModelDirectory(dir.path(), testing::tinyConfig(), options);
  const KModel model(dir.path() / "config.json", dir.path() / "kokoro-v1_0.safetensors", false,
                     std::make_shared<SeededRandomSource>(2));
  const KModel::Output first = model.forward("hɛlˈO", style(), 1.0f);
  EXPECT_FALSE(first.audio.empty());
  // A second pass must give the same durations, which it would not if the first had altered the
  // weights they come from. Samples are left out of the comparison because the harmonic source
  // draws new random numbers.
  EXPECT_EQ(model.forward("hɛlˈO", style(), 1.0f).predDur, first.predDur);
}

TEST_F(KModelTest, NonFiniteDurationsFailAsInvalidAudio) {
  // The bias enters every duration output, so NaN there reaches each token's sum. Names and shapes
  // still fit: construction lies outside the expectation and must succeed, and the error has to
  // come from forward.
  const auto file = variant("nan-durations", [](array::Weights& w) {
    const auto shape = w.info("predictor.duration_proj.linear_layer.bias").shape;
    w.set("predictor.duration_proj.linear_layer.bias", shape,
          std::vector<float>(static_cast<std::size_t>(shape[0]), std::numeric_limits<float>::quiet_NaN()));
  });
  const KModel model(config(), file, false, std::make_shared<SeededRandomSource>(1));
  EXPECT_EQ(testing::kokoroErrorKind([&] { model.forward("a", style(), 1.0f); }), KokoroError::Kind::invalidAudio);
}

TEST_F(KModelTest, LoadingRefusesCheckpointsThatDoNotFit) {
  // Both stored names lead to decoder.asr_res.conv.bias, one through the renaming and one as it
  // stands, so two tensors claim one parameter.
  const auto duplicate = variant("duplicate", [](array::Weights& w) {
    const auto info = w.info("decoder.asr_res.0.bias");
    w.set("decoder.asr_res.conv.bias", info.type, info.shape, w.bytes("decoder.asr_res.0.bias"));
  });
  EXPECT_EQ(testing::kokoroErrorKind([&] { KModel(config(), duplicate, false); }), KokoroError::Kind::invalidWeights);
  EXPECT_EQ(modelErrorMessage([&] { KModel(config(), duplicate, false); }), "Duplicate or invalid Kokoro parameters");

  const auto missing = directory() / "absent.safetensors";
  EXPECT_EQ(modelErrorMessage([&] { KModel(config(), missing, false); }),
            "Could not find converted weights at " + missing.string() + ".");

  // Other exception types pass through and fail the case. When nothing is thrown the case is
  // marked as failed, and the kind returned then is one that none of the callers expects.
  const auto updateKind = [&](const std::filesystem::path& file) {
    try {
      KModel(config(), file, false);
    } catch (const array::ModuleUpdateError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no update error for " << file;
    return array::ModuleUpdateError::Kind::invalidQuantization;
  };
  EXPECT_EQ(updateKind(variant("extra", [](array::Weights& w) { w.set("decoder.extra", {1}, std::vector<float>{0}); })),
            array::ModuleUpdateError::Kind::extraKey);
  EXPECT_EQ(updateKind(variant("short", [](array::Weights& w) {
              w.set("decoder.F0_conv.bias", {2}, std::vector<float>{0, 0});
            })),
            array::ModuleUpdateError::Kind::shapeMismatch);
  // Without the renaming the block's stored name would not fit.
  EXPECT_EQ(updateKind(variant("unrenamed", [](array::Weights& w) {
              // The tensor under 0 stays in place, so nothing is missing; the copy under 1 matches
              // no parameter and is left over.
              const auto info = w.info("decoder.asr_res.0.bias");
              w.set("decoder.asr_res.1.bias", info.type, info.shape, w.bytes("decoder.asr_res.0.bias"));
            })),
            array::ModuleUpdateError::Kind::extraKey);

  EXPECT_THROW(KModel(config(), config(), false), array::LoadError);  // not a checkpoint
}

TEST_F(KModelTest, RefusesOversizedConfigurationBeforeReadingIt) {
  const auto file = directory() / "huge.json";
  std::ofstream(file).close();
  // Resizing fills the file with zero bytes, which are not JSON. Getting std::system_error instead
  // of json::JsonError shows that the size, 1048577 bytes against a limit of 1048576, is tested
  // before parsing.
  std::filesystem::resize_file(file, KModel::kMaxConfigBytes + 1);
  EXPECT_THROW(KModel(file, std::nullopt, false), std::system_error);
  EXPECT_THROW(KModel(directory() / "none.json", std::nullopt, false), std::system_error);
}

}  // namespace
}  // namespace tolvane::voxmere
