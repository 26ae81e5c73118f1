/*
 * Runs the pipeline end to end on tiny snapshots that a fixture writes into a temporary folder, so
 * real presets, file lookups, weight loading, denoising and decoding are exercised without real
 * model files. A typical test loads a pipeline, drains a DenoiseIterator, decodes its latent and
 * compares the pixels with those of a second run or a differently loaded pipeline. The failure
 * tests damage one input at a time and check the kind of the error and often its text too. Changes
 * to the in-memory snapshot count only if made before it is written, and changes to its files only
 * if made afterwards.
 */
#include "packages/sabledraw/diffusion_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "packages/sabledraw/clip_tokenizer.h"
#include "packages/sabledraw/model_container.h"
#include "packages/sabledraw/tiny_snapshot_test_support.h"
#include "platform/array/array_weights.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::sabledraw {
namespace {

using namespace fixtures;

// The fixture's files have to sit at the relative paths these presets name, because the loader
// finds them through the preset alone.
const StableDiffusionConfiguration& singleEncoderPreset() { return StableDiffusionConfiguration::presetSDTurbo(); }
const StableDiffusionConfiguration& twoEncoderPreset() { return StableDiffusionConfiguration::presetSDXLTurbo(); }

// An 8 by 8 latent is 64 pixels a side, the smallest edge validation accepts, which keeps each run
// short. The defaults come from the single-encoder preset even where a test uses the two-encoder
// pipeline, so tests that depend on guidance set the weight themselves. The fixed wall time and
// explicit seed make equal calls give equal requests.
EvaluateParameters parameters(std::uint64_t seed) {
  EvaluateParameters p = singleEncoderPreset().defaultParameters(exec::WallTime{});
  p.latentSize = {8, 8};
  p.steps = 2;
  p.seed = seed;
  p.prompt = "a cat";
  return p;
}

// Each call starts a new iterator from the seed, so two calls with the same request can be
// compared value by value. The loop must run until next() returns false, since the latent before
// that is still partly noise.
DecodedImages generate(const StableDiffusion& sd, const EvaluateParameters& p) {
  DenoiseIterator it = sd.generateLatents(p);
  while (it.next()) {
  }
  return sd.decode(it.latent());
}

TEST(StableDiffusionTest, GeneratesA64PixelImageInTwoStepsDeterministically) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(false).write(dir.path());
  const auto sd = createTextToImageGenerator(dir.path(), singleEncoderPreset(), LoadConfiguration{});
  EXPECT_FALSE(sd->supportsImageToImage());

  DenoiseIterator it = sd->generateLatents(parameters(42));
  EXPECT_EQ(it.stepCount(), 2);
  EXPECT_EQ(it.latent().shape(), (std::vector<std::int64_t>{1, 8, 8, 4}));
  // Taken before the first step, because latent() follows the iterator and would afterwards return
  // the denoised values.
  const std::vector<float> prior = it.latent().values();
  EXPECT_TRUE(it.next());
  EXPECT_TRUE(it.next());
  // A third call on a two-step run must report the end and leave the count at 2.
  EXPECT_FALSE(it.next());
  EXPECT_EQ(it.stepsTaken(), 2);
  EXPECT_NE(it.latent().values(), prior);

  const DecodedImages images = sd->decode(it.latent());
  ASSERT_EQ(images.count, 1);
  EXPECT_EQ(images.height, 64);
  EXPECT_EQ(images.width, 64);
  // ASSERT stops at the first bad value, where EXPECT could print one failure for each of the
  // 12288 floats (64 x 64 x 3).
  for (const float v : images.values) ASSERT_TRUE(v >= 0 && v <= 1) << v;
  const Image image = images.image(0);
  EXPECT_EQ(image.data().size(), 64u * 64u * 3u);
  // The comparison is between 8-bit pixels, already rounded from the floats, so a lossless file
  // must return them exactly.
  image.save(dir / "out.png");
  EXPECT_EQ(Image::fromFile(dir / "out.png").data(), image.data());

  EXPECT_EQ(generate(*sd, parameters(42)).values, images.values) << "the same seed gives the same image";
  EXPECT_NE(generate(*sd, parameters(43)).values, images.values);
  // The decoder alone outlives the pipeline.
  const LatentDecoder decoder = sd->detachedDecoder();
  const Latent latent = it.latent();
  EXPECT_EQ(decoder(latent).values, images.values);
}

// Both loads ask for 16-bit compute and differ only in the second flag, so a difference in the
// pixels comes from quantisation.
TEST(StableDiffusionTest, QuantisedWeightsChangeTheImageSlightly) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(false).write(dir.path());
  const auto plain = StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{true, false});
  const auto quantised = StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{true, true});
  const DecodedImages a = generate(*plain, parameters(4));
  const DecodedImages b = generate(*quantised, parameters(4));
  ASSERT_EQ(a.values.size(), b.values.size());
  // Without this check a load that ignored the quantise flag would pass, since identical images
  // also meet the bound below.
  EXPECT_NE(a.values, b.values);
  double difference = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i) difference += std::abs(a.values[i] - b.values[i]);
  // The mean absolute difference is on the [0, 1] scale, so 0.05 is about 13 of 255 pixel levels.
  EXPECT_LT(difference / static_cast<double>(a.values.size()), 0.05) << "close to the unquantised image";
}

TEST(StableDiffusionTest, SixteenBitComputeInBFloat16) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(true).write(dir.path());
  const auto full = StableDiffusion::load(dir.path(), twoEncoderPreset(), LoadConfiguration{false, false});
  // The switch is shared by all loads in the process, so it is on only around this one and goes
  // off again before anything else loads. Generation below runs with it off and still differs from
  // the 32-bit result, because the compute type is settled at load.
  forceBFloat16ForTesting(true);
  const auto half = StableDiffusion::load(dir.path(), twoEncoderPreset(), LoadConfiguration{true, false});
  forceBFloat16ForTesting(false);
  EvaluateParameters p = parameters(6);
  // A weight above 1 turns guidance on, so that path runs in bfloat16 as well.
  p.cfgWeight = 2;
  const DecodedImages a = generate(*full, p);
  const DecodedImages b = generate(*half, p);
  ASSERT_EQ(a.values.size(), b.values.size());
  double difference = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i) difference += std::abs(a.values[i] - b.values[i]);
  EXPECT_GT(difference, 0) << "the 16-bit load computes in bfloat16";
  EXPECT_LT(difference / static_cast<double>(a.values.size()), 0.05) << "bfloat16 stays close to float32";
  // image() refuses values that are not finite, so this also shows that the 16-bit run produced no
  // NaN or infinity in the picture.
  EXPECT_NO_THROW(b.image(0));
  // Image-to-image mixes the float32 autoencoder with bfloat16 latents.
  DenoiseIterator it = half->generateLatents(Image(64, 64, 3, std::vector<std::uint8_t>(64 * 64 * 3, 90)), p, 0.5f);
  // Strength 0.5 of 2 steps leaves one step to take.
  while (it.next()) {
  }
  EXPECT_NO_THROW(half->decode(it.latent()).image(0));
}

TEST(StableDiffusionTest, GuidanceBatchesAndTokenRows) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(false).write(dir.path());
  const auto sd = StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{});
  // "a cat" is start, a, cat, end; "c a t d e" is start, c, a, t, d, e, end.
  const auto rows = sd->tokenize("a cat", std::string("c a t d e"));
  ASSERT_EQ(rows.size(), 2u);
  // The ids are start 54, a 3, cat 0 and end 55, then three zeros that pad the row to the seven
  // tokens of the other one. Id 0 therefore occurs both as a token and as padding, and cannot by
  // itself mark where a row ends.
  EXPECT_EQ(rows[0], (std::vector<std::int32_t>{54, 3, 0, 55, 0, 0, 0}));
  EXPECT_EQ(rows[1].size(), 7u);
  EXPECT_EQ(rows[1].back(), 55);
  // Prompts longer than the position table keep the end token.
  const auto longRows = sd->tokenize(std::string(40, 'a'), std::nullopt);
  ASSERT_EQ(longRows[0].size(), static_cast<std::size_t>(kClipPositions));
  EXPECT_EQ(longRows[0].back(), 55);

  EvaluateParameters guided = parameters(5);
  guided.cfgWeight = 1.5f;
  guided.negativePrompt = "dog";
  guided.imageCount = 3;
  DenoiseIterator it = sd->generateLatents(guided);
  while (it.next()) {
  }
  // The batch stays at one latent per image, 3 and not 6, although guidance also brings in the
  // negative prompt.
  EXPECT_EQ(it.latent().shape(), (std::vector<std::int64_t>{3, 8, 8, 4}));
  EXPECT_EQ(sd->decode(it.latent()).count, 3);
  // Guidance at or below 1 ignores the negative prompt.
  EvaluateParameters unguided = parameters(5);
  unguided.cfgWeight = 1.0f;
  // The two runs share seed and weight and differ only in the negative prompt, so equal pixels
  // show that it had no influence.
  const auto a = generate(*sd, unguided);
  unguided.negativePrompt = "dog";
  EXPECT_EQ(generate(*sd, unguided).values, a.values);
}

TEST(StableDiffusionTest, ImageToImageOnTheTwoEncoderPipeline) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(true).write(dir.path());
  const auto sd = createImageToImageGenerator(dir.path(), twoEncoderPreset(), LoadConfiguration{});
  ASSERT_TRUE(sd->supportsImageToImage());
  std::vector<std::uint8_t> pixels(64 * 128 * 3);
  // The cast wraps modulo 256, so index 37 gives 259 and is stored as 3. This yields a varied but
  // repeatable start image.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  // Height comes first: 64 high and 128 wide. The unequal edges would expose swapped axes, which a
  // square image hides.
  const Image start(64, 128, 3, pixels);
  EvaluateParameters p = parameters(9);
  p.steps = 4;
  DenoiseIterator it = sd->generateLatents(start, p, 0.5f);
  // 4 steps at strength 0.5 leave 2, so the count reports the steps that will run, not the number
  // requested.
  EXPECT_EQ(it.stepCount(), 2);
  // The size follows the start image, 64 / 8 by 128 / 8, and not the 8 by 8 latentSize still set
  // in the parameters.
  EXPECT_EQ(it.latent().shape(), (std::vector<std::int64_t>{1, 8, 16, 4}));
  while (it.next()) {
  }
  const DecodedImages out = sd->decode(it.latent());
  EXPECT_EQ(out.height, 64);
  EXPECT_EQ(out.width, 128);
  // A drained iterator cannot be rewound, so repeating the run takes a new one with the same seed.
  DenoiseIterator again = sd->generateLatents(start, p, 0.5f);
  while (again.next()) {
  }
  EXPECT_EQ(sd->decode(again.latent()).values, out.values) << "ancestral noise comes from the seeded generator";
  // Text-to-image on the same pipeline, with guidance and the pooled text.
  EvaluateParameters guided = parameters(9);
  guided.cfgWeight = 2;
  EXPECT_EQ(generate(*sd, guided).count, 1);
}

TEST(ModelContainerTest, ConservingMemoryDropsThePipelineAfterTheFirstStage) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(false).write(dir.path());
  // The first stage must return everything the second one needs, because the pipeline may be gone
  // by then. It hands over the latent and a decoder that holds only the autoencoder, and keeps no
  // reference to the pipeline.
  const auto denoise = [](StableDiffusion& sd) {
    DenoiseIterator it = sd.generateLatents(parameters(3));
    while (it.next()) {
    }
    return std::make_pair(it.latent(), sd.detachedDecoder());
  };
  const auto decode = [](std::pair<Latent, LatentDecoder> stage) { return stage.second(stage.first).count; };

  ModelContainer keeping(StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{}));
  EXPECT_EQ(keeping.performTwoStage(denoise, decode), 1);
  // The second call would throw if the first had dropped the pipeline.
  EXPECT_EQ(keeping.performTwoStage(denoise, decode), 1);
  EXPECT_FALSE(keeping.discarded());

  ModelContainer conserving(StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{}));
  conserving.setConserveMemory(true);
  EXPECT_EQ(conserving.perform([](StableDiffusion& sd) { return sd.supportsImageToImage(); }), false)
      << "perform never discards";
  // A failing first stage leaves the pipeline in place.
  EXPECT_THROW(conserving.performTwoStage([](StableDiffusion&) -> int { throw std::runtime_error("first"); },
                                          [](int) { return 0; }),
               std::runtime_error);
  // Discarding has to wait until the first stage has returned. If it happened on the way out of a
  // throwing stage, the caller could not retry, as the next line does.
  EXPECT_FALSE(conserving.discarded());
  EXPECT_EQ(conserving.performTwoStage(denoise, decode), 1) << "the decoder outlives the dropped pipeline";
  EXPECT_TRUE(conserving.discarded());
  try {
    // The callback would return normally, so an exception here can only come from the container's
    // own check.
    conserving.perform([](StableDiffusion&) { return 0; });
    FAIL();
  } catch (const DiffusionError& error) {
    EXPECT_EQ(error.kind(), DiffusionError::Kind::modelDiscarded);
    EXPECT_STREQ(error.what(),
                 "The model has been discarded to conserve memory and is no longer available. Please recreate the "
                 "model container.");
  }
}

TEST(StableDiffusionTest, SingleEncoderPresetIsNoImageToImageGenerator) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(false).write(dir.path());
  try {
    createImageToImageGenerator(dir.path(), singleEncoderPreset(), LoadConfiguration{});
    FAIL();
  } catch (const DiffusionError& error) {
    EXPECT_EQ(error.kind(), DiffusionError::Kind::unableToCreate);
    EXPECT_STREQ(error.what(),
                 "Unable to create a ImageToImageGenerator with model ID 'stabilityai/sd-turbo'. The model may not "
                 "support this operation type.");
  }
  // Loading directly gets past the factory's refusal, so the check inside generateLatents is
  // reached. The request is otherwise valid, with 64-pixel edges and one step left of 2 at
  // strength 0.5, which leaves the single encoder as the reason for the error.
  const auto sd = StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{false, false});
  EXPECT_THROW(sd->generateLatents(Image(64, 64, 3, std::vector<std::uint8_t>(64 * 64 * 3)), parameters(1), 0.5f),
               DiffusionError);
}

TEST(StableDiffusionTest, LoadingIsStrict) {
  struct Row {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one runs twice,
    // before and after the snapshot is written, so it must tolerate both a folder without the
    // files and a snapshot it has already changed.
    void (*change)(TinySnapshot&, const std::filesystem::path& root);
    DiffusionError::Kind kind;
    std::string mentions;
  };
  const Row rows[] = {
      {"a missing tensor", [](TinySnapshot& s, const auto&) { s.unet.erase("conv_out.bias"); },
       DiffusionError::Kind::weightsMismatch, "conv_out.bias"},
      {"a tensor no parameter takes", [](TinySnapshot& s, const auto&) { s.vae["decoder.extra.weight"] = {3}; },
       DiffusionError::Kind::weightsMismatch, "decoder.extra.weight"},
      {"a misshaped tensor",
       [](TinySnapshot& s, const auto&) { s.clip1["text_model.final_layer_norm.weight"] = {31}; },
       DiffusionError::Kind::weightsMismatch, "final_layer_norm.weight"},
      {"a missing weights file",
       [](TinySnapshot&, const auto& root) { std::filesystem::remove(root / "vae/diffusion_pytorch_model.safetensors"); },
       DiffusionError::Kind::missingFile, "vae/diffusion_pytorch_model.safetensors"},
      {"a weights file that is not safetensors",
       [](TinySnapshot&, const auto& root) { std::ofstream(root / "unet/diffusion_pytorch_model.fp16.safetensors") << "junk"; },
       DiffusionError::Kind::unreadableFile, "diffusion_pytorch_model.fp16.safetensors"},
      {"an oversized configuration",
       [](TinySnapshot&, const auto& root) {
         // One byte past the bound. The size check must come before parsing, since blanks are not
         // JSON either and would otherwise be reported as invalidConfiguration.
         std::ofstream(root / "unet/config.json") << std::string(kMaximumConfigurationFileBytes + 1, ' ');
       },
       DiffusionError::Kind::unreadableFile, "unet/config.json"},
      {"a configuration that is not JSON",
       [](TinySnapshot&, const auto& root) { std::ofstream(root / "vae/config.json") << "{"; },
       DiffusionError::Kind::invalidConfiguration, "vae/config.json"},
      {"a configuration the UNet cannot be built from",
       [](TinySnapshot& s, const auto&) {
         std::string& c = s.configs["unet/config.json"];
         // The quoted key and colon take 21 characters, so at + 21 is the digit itself. On the
         // second run the text is no longer found and nothing changes.
         if (const auto at = c.find("\"attention_head_dim\":2"); at != std::string::npos) c[at + 21] = '3';
       },
       DiffusionError::Kind::invalidConfiguration, "unet/config.json"},
      {"an oversized vocabulary",
       [](TinySnapshot&, const auto& root) {
         std::ofstream(root / "tokenizer/vocab.json") << std::string(kMaximumVocabularyBytes + 1, ' ');
       },
       DiffusionError::Kind::unreadableFile, "tokenizer/vocab.json"},
      {"a vocabulary id past the embedding rows",
       [](TinySnapshot& s, const auto&) {
         std::string& v = s.configs["tokenizer/vocab.json"];
         // Swaps the closing brace for one more entry and a new brace, which relies on the brace
         // being the very last character. The result is still valid JSON, so only the id 999 can
         // be refused.
         v.replace(v.size() - 1, 1, ",\"zz\":999}");
       },
       DiffusionError::Kind::invalidConfiguration, "999"},
  };
  for (const Row& row : rows) {
    testing::TempDir dir("sabledraw-snapshot");
    TinySnapshot snapshot(false);
    // This first call matters for rows that edit the snapshot in memory. For rows that touch files
    // it has no lasting effect: removing an absent file is no error, a stream that cannot open its
    // file discards the text, and write() then puts the proper files in place.
    row.change(snapshot, dir.path());
    snapshot.write(dir.path());
    row.change(snapshot, dir.path());  // file-level changes apply after writing
    try {
      StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{});
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
      ADD_FAILURE() << row.name;
    } catch (const DiffusionError& error) {
      EXPECT_EQ(error.kind(), row.kind) << row.name << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(row.mentions), std::string::npos) << row.name << ": " << error.what();
    }
  }
  // A preset without a file key is a typed error, not a crash.
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(false).write(dir.path());
  // The preset function returns a shared constant, so the key is erased from a copy. The merges
  // file itself is still in the snapshot, which shows that the missing key alone causes the error.
  StableDiffusionConfiguration lacking = singleEncoderPreset();
  lacking.files.erase(FileKey::tokenizerMerges);
  try {
    StableDiffusion::load(dir.path(), lacking, LoadConfiguration{});
    FAIL();
  } catch (const DiffusionError& error) {
    EXPECT_EQ(error.kind(), DiffusionError::Kind::missingFile);
  }
}

TEST(StableDiffusionTest, TwoEncodersNeedANextToLastLayer) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot snapshot(true);
  // The weights and the configuration are both cut to one layer so that they agree. Changing only
  // one of them could fail as a weights mismatch and hide the check on the layer count.
  snapshot.clip2 = clipTensors(static_cast<std::int64_t>(vocabularyTokens().size()), kClipWidth, 1);
  std::string& config = snapshot.configs["text_encoder_2/config.json"];
  // The key, its quotes, the colon and the digit make 21 characters. If the fixture's text
  // changed, find() would return npos and replace() would throw instead of leaving the file
  // unmodified.
  config.replace(config.find("\"num_hidden_layers\":2"), 21, "\"num_hidden_layers\":1");
  snapshot.write(dir.path());
  try {
    StableDiffusion::load(dir.path(), twoEncoderPreset(), LoadConfiguration{});
    FAIL();
  } catch (const DiffusionError& error) {
    EXPECT_EQ(error.kind(), DiffusionError::Kind::invalidConfiguration) << error.what();
  }
}

// Needs no snapshot, as validation looks only at the request and the preset.
TEST(StableDiffusionTest, ParametersAreCheckedBeforeAnythingRuns) {
  const StableDiffusionConfiguration& preset = singleEncoderPreset();  // native 512: edges up to 1024
  struct Row {
    std::string name;
    void (*change)(EvaluateParameters&);
    float strength;
    bool valid;
  };
  // Most rows sit right at a limit. A latent edge of 128 is 1024 pixels and passes, while 136 is
  // 1088, a multiple of 64 that only the upper bound can refuse; 9 is 72 pixels and fails on the
  // multiple. The strength rows rely on the preset's default of 2 steps: 2 x 0.5 leaves 1, but 2 x
  // 0.4 is 0.8 and its integer part is 0. NaN needs its own rows because every ordered comparison
  // with it is false, so a plain range test can let it through.
  const Row rows[] = {
      {"the defaults", [](EvaluateParameters&) {}, 1.0f, true},
      {"64 pixels", [](EvaluateParameters& p) { p.latentSize = {8, 8}; }, 1.0f, true},
      {"1024 pixels", [](EvaluateParameters& p) { p.latentSize = {128, 128}; }, 1.0f, true},
      {"1088 pixels", [](EvaluateParameters& p) { p.latentSize = {136, 128}; }, 1.0f, false},
      {"72 pixels", [](EvaluateParameters& p) { p.latentSize = {9, 8}; }, 1.0f, false},
      {"no width", [](EvaluateParameters& p) { p.latentSize = {8}; }, 1.0f, false},
      {"zero edge", [](EvaluateParameters& p) { p.latentSize = {0, 8}; }, 1.0f, false},
      {"0 steps", [](EvaluateParameters& p) { p.steps = 0; }, 1.0f, false},
      {"50 steps", [](EvaluateParameters& p) { p.steps = 50; }, 1.0f, true},
      {"51 steps", [](EvaluateParameters& p) { p.steps = 51; }, 1.0f, false},
      {"5 images", [](EvaluateParameters& p) { p.imageCount = 5; }, 1.0f, false},
      {"NaN guidance", [](EvaluateParameters& p) { p.cfgWeight = std::nanf(""); }, 1.0f, false},
      {"strength 0 with steps left", [](EvaluateParameters&) {}, 0.0f, false},
      {"strength 0.5 of 2 steps", [](EvaluateParameters&) {}, 0.5f, true},
      {"strength 0.4 of 2 steps", [](EvaluateParameters&) {}, 0.4f, false},
      {"strength above 1", [](EvaluateParameters&) {}, 1.01f, false},
      {"negative strength", [](EvaluateParameters&) {}, -0.5f, false},
      {"NaN strength", [](EvaluateParameters&) {}, std::nanf(""), false},
  };
  for (const Row& row : rows) {
    EvaluateParameters p = preset.defaultParameters(exec::WallTime{});
    row.change(p);
    if (row.valid) {
      EXPECT_NO_THROW(validateParameters(p, preset, row.strength)) << row.name;
      continue;
    }
    try {
      validateParameters(p, preset, row.strength);
      ADD_FAILURE() << row.name;
    } catch (const DiffusionError& error) {
      EXPECT_EQ(error.kind(), DiffusionError::Kind::invalidParameters) << row.name;
    }
  }
}

TEST(StableDiffusionTest, NonFiniteDecodingIsRefusedNotCast) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot snapshot(false);
  // One bias per colour channel, so the NaN spreads to every value of the second channel and
  // leaves the other two finite.
  snapshot.overrides["decoder.conv_out.bias"] = {0.0f, std::nanf(""), 0.0f};
  snapshot.write(dir.path());
  const auto sd = StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{});
  // Kept outside the try block: loading and decoding must accept the NaN, and only the conversion
  // to pixels refuses it. Casting a NaN to an integer is undefined in C++.
  const DecodedImages images = generate(*sd, parameters(1));
  try {
    images.image(0);
    FAIL();
  } catch (const ImageError& error) {
    EXPECT_EQ(error.kind(), ImageError::Kind::notFinite);
  }
}

}  // namespace
}  // namespace tolvane::sabledraw
