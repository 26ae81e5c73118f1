#include "packages/sabledraw/diffusion_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "packages/sabledraw/clip_tokenizer.h"
#include "packages/sabledraw/model_container.h"
#include "platform/array/array_weights.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::sabledraw {
namespace {

using Shape = std::vector<std::int64_t>;
using Tensors = std::map<std::string, Shape>;

// IEEE half precision, round to nearest even.
std::uint16_t halfBits(float value) {
  std::uint32_t x = 0;
  std::memcpy(&x, &value, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const int exponent = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = x & 0x7FFFFFu;
  if (((x >> 23) & 0xFF) == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u : 0));
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  std::uint32_t half = 0, remainder = 0, middle = 0;
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    mantissa |= 0x800000u;
    const int shift = 14 - exponent;
    half = mantissa >> shift;
    remainder = mantissa & ((1u << shift) - 1);
    middle = 1u << (shift - 1);
  } else {
    half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    remainder = mantissa & 0x1FFFu;
    middle = 0x1000u;
  }
  if (remainder > middle || (remainder == middle && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

// ---- checkpoint names and shapes as the diffusers layout stores them

void addLinear(Tensors& t, const std::string& p, std::int64_t in, std::int64_t out, bool bias = true) {
  t[p + ".weight"] = {out, in};
  if (bias) t[p + ".bias"] = {out};
}
void addNorm(Tensors& t, const std::string& p, std::int64_t width) {
  t[p + ".weight"] = {width};
  t[p + ".bias"] = {width};
}
void addConv(Tensors& t, const std::string& p, std::int64_t in, std::int64_t out, std::int64_t k = 3) {
  t[p + ".weight"] = {out, in, k, k};
  t[p + ".bias"] = {out};
}
void addResnet(Tensors& t, const std::string& p, std::int64_t in, std::int64_t out, std::optional<std::int64_t> time) {
  addNorm(t, p + ".norm1", in);
  addConv(t, p + ".conv1", in, out);
  if (time) addLinear(t, p + ".time_emb_proj", *time, out);
  addNorm(t, p + ".norm2", out);
  addConv(t, p + ".conv2", out, out);
  if (in != out) addConv(t, p + ".conv_shortcut", in, out, 1);
}
void addTransformer(Tensors& t, const std::string& p, std::int64_t c, std::int64_t memory) {
  addNorm(t, p + ".norm", c);
  addLinear(t, p + ".proj_in", c, c);
  const std::string b = p + ".transformer_blocks.0";
  for (const char* n : {".norm1", ".norm2", ".norm3"}) addNorm(t, b + n, c);
  for (const char* a : {".attn1", ".attn2"}) {
    const std::int64_t kv = std::string(a) == ".attn1" ? c : memory;
    addLinear(t, b + a + ".to_q", c, c, false);
    addLinear(t, b + a + ".to_k", kv, c, false);
    addLinear(t, b + a + ".to_v", kv, c, false);
    addLinear(t, b + a + ".to_out.0", c, c);
  }
  addLinear(t, b + ".ff.net.0.proj", c, 8 * c);
  addLinear(t, b + ".ff.net.2", 4 * c, c);
  t[p + ".proj_out.weight"] = {c, c, 1, 1};  // a 1x1 convolution in older checkpoints
  t[p + ".proj_out.bias"] = {c};
}

// Two blocks [32, 64], one layer each, cross-attention in the first.
Tensors unetTensors(std::int64_t memory, std::optional<std::int64_t> additionInput) {
  Tensors t;
  const std::int64_t b0 = 32, b1 = 64, time = 128;
  addConv(t, "conv_in", 4, b0);
  addLinear(t, "time_embedding.linear_1", b0, time);
  addLinear(t, "time_embedding.linear_2", time, time);
  if (additionInput) {
    addLinear(t, "add_embedding.linear_1", *additionInput, time);
    addLinear(t, "add_embedding.linear_2", time, time);
  }
  addResnet(t, "down_blocks.0.resnets.0", b0, b0, time);
  addTransformer(t, "down_blocks.0.attentions.0", b0, memory);
  addConv(t, "down_blocks.0.downsamplers.0.conv", b0, b0);
  addResnet(t, "down_blocks.1.resnets.0", b0, b1, time);
  addResnet(t, "mid_block.resnets.0", b1, b1, time);
  addTransformer(t, "mid_block.attentions.0", b1, memory);
  addResnet(t, "mid_block.resnets.1", b1, b1, time);
  // Stored up block 0 is i = 1 (in 32, out 64, prev 64); block 1 is i = 0.
  addResnet(t, "up_blocks.0.resnets.0", b1 + b1, b1, time);
  addResnet(t, "up_blocks.0.resnets.1", b1 + b0, b1, time);
  addConv(t, "up_blocks.0.upsamplers.0.conv", b1, b1);
  addResnet(t, "up_blocks.1.resnets.0", b1 + b0, b0, time);
  addResnet(t, "up_blocks.1.resnets.1", b0 + b0, b0, time);
  addTransformer(t, "up_blocks.1.attentions.0", b0, memory);
  addTransformer(t, "up_blocks.1.attentions.1", b0, memory);
  addNorm(t, "conv_norm_out", b0);
  addConv(t, "conv_out", b0, 4);
  return t;
}

// Four blocks of 32 channels (8x down), one layer each, latent channels 4.
Tensors vaeTensors() {
  Tensors t;
  const std::int64_t c = 32;
  addConv(t, "encoder.conv_in", 3, c);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "encoder.down_blocks." + std::to_string(i);
    addResnet(t, p + ".resnets.0", c, c, std::nullopt);
    if (i < 3) addConv(t, p + ".downsamplers.0.conv", c, c);
  }
  for (const char* coder : {"encoder", "decoder"}) {
    const std::string m = std::string(coder) + ".mid_block";
    addResnet(t, m + ".resnets.0", c, c, std::nullopt);
    addResnet(t, m + ".resnets.1", c, c, std::nullopt);
    addNorm(t, m + ".attentions.0.group_norm", c);
    for (const char* n : {".to_q", ".to_k", ".to_v", ".to_out.0"}) addLinear(t, m + ".attentions.0" + n, c, c);
    addNorm(t, std::string(coder) + ".conv_norm_out", c);
  }
  addConv(t, "encoder.conv_out", c, 8);
  addConv(t, "decoder.conv_in", 4, c);
  for (int j = 0; j < 4; ++j) {
    const std::string p = "decoder.up_blocks." + std::to_string(j);
    addResnet(t, p + ".resnets.0", c, c, std::nullopt);
    addResnet(t, p + ".resnets.1", c, c, std::nullopt);
    if (j < 3) addConv(t, p + ".upsamplers.0.conv", c, c);
  }
  addConv(t, "decoder.conv_out", c, 3);
  addConv(t, "quant_conv", 8, 8, 1);
  addConv(t, "post_quant_conv", 4, 4, 1);
  return t;
}

constexpr std::int64_t kClipWidth = 32;
constexpr std::int64_t kClipPositions = 16;

Tensors clipTensors(std::int64_t vocabulary, std::optional<std::int64_t> projection, int layers = 2) {
  Tensors t;
  const std::int64_t d = kClipWidth;
  t["text_model.embeddings.token_embedding.weight"] = {vocabulary, d};
  t["text_model.embeddings.position_embedding.weight"] = {kClipPositions, d};
  for (int i = 0; i < layers; ++i) {
    const std::string p = "text_model.encoder.layers." + std::to_string(i);
    addNorm(t, p + ".layer_norm1", d);
    addNorm(t, p + ".layer_norm2", d);
    for (const char* n : {".q_proj", ".k_proj", ".v_proj", ".out_proj"}) addLinear(t, p + ".self_attn" + n, d, d);
    addLinear(t, p + ".mlp.fc1", d, 4 * d);
    addLinear(t, p + ".mlp.fc2", 4 * d, d);
  }
  addNorm(t, "text_model.final_layer_norm", d);
  if (projection) t["text_projection.weight"] = {*projection, d};
  return t;
}

std::vector<std::string> vocabularyTokens() {
  // As in CLIP's vocabulary the end token has the largest id: the encoder
  // pools at the largest id of a row.
  std::vector<std::string> tokens{"cat</w>", "ca"};
  for (char c = 'a'; c <= 'z'; ++c) {
    tokens.emplace_back(1, c);
    tokens.push_back(std::string(1, c) + "</w>");
  }
  tokens.push_back("<|startoftext|>");
  tokens.push_back("<|endoftext|>");
  return tokens;
}

std::string vocabularyJSON() {
  std::string json = "{";
  const std::vector<std::string> tokens = vocabularyTokens();
  for (std::size_t i = 0; i < tokens.size(); ++i) json += (i ? "," : "") + ("\"" + tokens[i] + "\":" + std::to_string(i));
  return json + "}";
}

// A tiny snapshot in the diffusers layout, written by the test: weights of a
// fixed random draw, the UNet and text encoders in float16 like the
// published files, the autoencoder in float32.
struct TinySnapshot {
  bool twoEncoders = false;
  Tensors unet, vae, clip1, clip2;
  std::map<std::string, std::string> configs;
  std::map<std::string, std::vector<float>> overrides;  // tensor values by name

  explicit TinySnapshot(bool two) : twoEncoders(two) {
    const auto vocabulary = static_cast<std::int64_t>(vocabularyTokens().size());
    const std::int64_t memory = two ? 2 * kClipWidth : kClipWidth;
    unet = unetTensors(memory, two ? std::optional<std::int64_t>(kClipWidth + 6 * 8) : std::nullopt);
    vae = vaeTensors();
    clip1 = clipTensors(vocabulary, std::nullopt);
    if (two) clip2 = clipTensors(vocabulary, kClipWidth);
    const std::string cross = std::to_string(memory);
    configs["unet/config.json"] =
        R"({"in_channels":4,"out_channels":4,"block_out_channels":[32,64],"layers_per_block":1,)"
        R"("attention_head_dim":2,"cross_attention_dim":)" + cross + R"(,"norm_num_groups":32,)"
        R"("down_block_types":["CrossAttnDownBlock2D","DownBlock2D"],"up_block_types":["UpBlock2D","CrossAttnUpBlock2D"])" +
        (two ? R"(,"addition_embed_type":"text_time","addition_time_embed_dim":8,"projection_class_embeddings_input_dim":80})"
             : "}");
    configs["vae/config.json"] =
        R"({"in_channels":3,"out_channels":3,"latent_channels":4,"block_out_channels":[32,32,32,32],)"
        R"("layers_per_block":1,"norm_num_groups":32,"scaling_factor":0.18215})";
    configs["scheduler/scheduler_config.json"] =
        R"({"beta_schedule":"scaled_linear","beta_start":0.00085,"beta_end":0.012,"num_train_timesteps":1000})";
    const std::string clip = R"({"architectures":["CLIPTextModel"],"hidden_act":"quick_gelu","num_hidden_layers":2,)"
                             R"("hidden_size":32,"num_attention_heads":2,"max_position_embeddings":16,"vocab_size":)" +
                             std::to_string(vocabulary) + "}";
    configs["text_encoder/config.json"] = clip;
    configs["tokenizer/vocab.json"] = vocabularyJSON();
    configs["tokenizer/merges.txt"] = "#version: 0.2\nc a\nca t</w>\n";
    if (two) {
      std::string clip2Config = clip;
      clip2Config.replace(clip2Config.find("CLIPTextModel\""), 14, "CLIPTextModelWithProjection\"");
      configs["text_encoder_2/config.json"] = clip2Config.substr(0, clip2Config.size() - 1) + R"(,"projection_dim":32})";
      configs["tokenizer_2/vocab.json"] = configs["tokenizer/vocab.json"];
      configs["tokenizer_2/merges.txt"] = configs["tokenizer/merges.txt"];
    }
  }

  static void writeWeights(const std::filesystem::path& file, const Tensors& tensors, bool half,
                           const std::map<std::string, std::vector<float>>& overrides, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.08f);
    array::Weights weights;
    for (const auto& [name, shape] : tensors) {
      std::int64_t count = 1;
      for (const std::int64_t n : shape) count *= n;
      std::vector<float> values(static_cast<std::size_t>(count));
      const bool normWeight = name.find("norm") != std::string::npos && name.ends_with(".weight");
      for (float& v : values) v = normal(random) + (normWeight ? 1.0f : 0.0f);
      if (const auto o = overrides.find(name); o != overrides.end()) values = o->second;
      if (!half) {
        weights.set(name, shape, values);
        continue;
      }
      std::vector<std::uint16_t> bits(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) bits[i] = halfBits(values[i]);
      weights.set(name, array::ElementType::float16, shape,
                  std::span(reinterpret_cast<const std::uint8_t*>(bits.data()), bits.size() * 2));
    }
    array::saveArrays(file, weights);
  }

  void write(const std::filesystem::path& root) const {
    for (const char* folder : {"unet", "vae", "scheduler", "text_encoder", "tokenizer", "text_encoder_2", "tokenizer_2"})
      std::filesystem::create_directories(root / folder);
    for (const auto& [path, text] : configs) std::ofstream(root / path, std::ios::binary) << text;
    writeWeights(root / "unet/diffusion_pytorch_model.fp16.safetensors", unet, true, overrides, 1);
    writeWeights(root / "vae/diffusion_pytorch_model.safetensors", vae, false, overrides, 2);
    writeWeights(root / "text_encoder/model.fp16.safetensors", clip1, true, overrides, 3);
    if (twoEncoders) writeWeights(root / "text_encoder_2/model.fp16.safetensors", clip2, true, overrides, 4);
  }
};

const StableDiffusionConfiguration& singleEncoderPreset() { return StableDiffusionConfiguration::presetSDTurbo(); }
const StableDiffusionConfiguration& twoEncoderPreset() { return StableDiffusionConfiguration::presetSDXLTurbo(); }

EvaluateParameters parameters(std::uint64_t seed) {
  EvaluateParameters p = singleEncoderPreset().defaultParameters();
  p.latentSize = {8, 8};
  p.steps = 2;
  p.seed = seed;
  p.prompt = "a cat";
  return p;
}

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
  const std::vector<float> prior = it.latent().values();
  EXPECT_TRUE(it.next());
  EXPECT_TRUE(it.next());
  EXPECT_FALSE(it.next());
  EXPECT_EQ(it.stepsTaken(), 2);
  EXPECT_NE(it.latent().values(), prior);

  const DecodedImages images = sd->decode(it.latent());
  ASSERT_EQ(images.count, 1);
  EXPECT_EQ(images.height, 64);
  EXPECT_EQ(images.width, 64);
  for (const float v : images.values) ASSERT_TRUE(v >= 0 && v <= 1) << v;
  const Image image = images.image(0);
  EXPECT_EQ(image.data().size(), 64u * 64u * 3u);
  image.save(dir / "out.png");
  EXPECT_EQ(Image::fromFile(dir / "out.png").data(), image.data());

  EXPECT_EQ(generate(*sd, parameters(42)).values, images.values) << "the same seed gives the same image";
  EXPECT_NE(generate(*sd, parameters(43)).values, images.values);
  // The decoder alone outlives the pipeline.
  const LatentDecoder decoder = sd->detachedDecoder();
  const Latent latent = it.latent();
  EXPECT_EQ(decoder(latent).values, images.values);
}

TEST(StableDiffusionTest, QuantisedWeightsChangeTheImageSlightly) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(false).write(dir.path());
  const auto plain = StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{true, false});
  const auto quantised = StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{true, true});
  const DecodedImages a = generate(*plain, parameters(4));
  const DecodedImages b = generate(*quantised, parameters(4));
  ASSERT_EQ(a.values.size(), b.values.size());
  EXPECT_NE(a.values, b.values);
  double difference = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i) difference += std::abs(a.values[i] - b.values[i]);
  EXPECT_LT(difference / static_cast<double>(a.values.size()), 0.05) << "close to the unquantised image";
}

TEST(StableDiffusionTest, SixteenBitComputeInBFloat16) {
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(true).write(dir.path());
  const auto full = StableDiffusion::load(dir.path(), twoEncoderPreset(), LoadConfiguration{false, false});
  forceBFloat16ForTesting(true);
  const auto half = StableDiffusion::load(dir.path(), twoEncoderPreset(), LoadConfiguration{true, false});
  forceBFloat16ForTesting(false);
  EvaluateParameters p = parameters(6);
  p.cfgWeight = 2;
  const DecodedImages a = generate(*full, p);
  const DecodedImages b = generate(*half, p);
  ASSERT_EQ(a.values.size(), b.values.size());
  double difference = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i) difference += std::abs(a.values[i] - b.values[i]);
  EXPECT_GT(difference, 0) << "the 16-bit load computes in bfloat16";
  EXPECT_LT(difference / static_cast<double>(a.values.size()), 0.05) << "bfloat16 stays close to float32";
  EXPECT_NO_THROW(b.image(0));
  // Image-to-image mixes the float32 autoencoder with bfloat16 latents.
  DenoiseIterator it = half->generateLatents(Image(64, 64, 3, std::vector<std::uint8_t>(64 * 64 * 3, 90)), p, 0.5f);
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
  EXPECT_EQ(it.latent().shape(), (std::vector<std::int64_t>{3, 8, 8, 4}));
  EXPECT_EQ(sd->decode(it.latent()).count, 3);
  // Guidance at or below 1 ignores the negative prompt.
  EvaluateParameters unguided = parameters(5);
  unguided.cfgWeight = 1.0f;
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
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  const Image start(64, 128, 3, pixels);
  EvaluateParameters p = parameters(9);
  p.steps = 4;
  DenoiseIterator it = sd->generateLatents(start, p, 0.5f);
  EXPECT_EQ(it.stepCount(), 2);
  EXPECT_EQ(it.latent().shape(), (std::vector<std::int64_t>{1, 8, 16, 4}));
  while (it.next()) {
  }
  const DecodedImages out = sd->decode(it.latent());
  EXPECT_EQ(out.height, 64);
  EXPECT_EQ(out.width, 128);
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
  const auto denoise = [](StableDiffusion& sd) {
    DenoiseIterator it = sd.generateLatents(parameters(3));
    while (it.next()) {
    }
    return std::make_pair(it.latent(), sd.detachedDecoder());
  };
  const auto decode = [](std::pair<Latent, LatentDecoder> stage) { return stage.second(stage.first).count; };

  ModelContainer keeping(StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{}));
  EXPECT_EQ(keeping.performTwoStage(denoise, decode), 1);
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
  EXPECT_FALSE(conserving.discarded());
  EXPECT_EQ(conserving.performTwoStage(denoise, decode), 1) << "the decoder outlives the dropped pipeline";
  EXPECT_TRUE(conserving.discarded());
  try {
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
  const auto sd = StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{false, false});
  EXPECT_THROW(sd->generateLatents(Image(64, 64, 3, std::vector<std::uint8_t>(64 * 64 * 3)), parameters(1), 0.5f),
               DiffusionError);
}

TEST(StableDiffusionTest, LoadingIsStrict) {
  struct Row {
    std::string name;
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
         std::ofstream(root / "unet/config.json") << std::string(kMaximumConfigurationFileBytes + 1, ' ');
       },
       DiffusionError::Kind::unreadableFile, "unet/config.json"},
      {"a configuration that is not JSON",
       [](TinySnapshot&, const auto& root) { std::ofstream(root / "vae/config.json") << "{"; },
       DiffusionError::Kind::invalidConfiguration, "vae/config.json"},
      {"a configuration the UNet cannot be built from",
       [](TinySnapshot& s, const auto&) {
         std::string& c = s.configs["unet/config.json"];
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
         v.replace(v.size() - 1, 1, ",\"zz\":999}");
       },
       DiffusionError::Kind::invalidConfiguration, "999"},
  };
  for (const Row& row : rows) {
    testing::TempDir dir("sabledraw-snapshot");
    TinySnapshot snapshot(false);
    row.change(snapshot, dir.path());
    snapshot.write(dir.path());
    row.change(snapshot, dir.path());  // file-level changes apply after writing
    try {
      StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{});
      ADD_FAILURE() << row.name;
    } catch (const DiffusionError& error) {
      EXPECT_EQ(error.kind(), row.kind) << row.name << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(row.mentions), std::string::npos) << row.name << ": " << error.what();
    }
  }
  // A preset without a file key is a typed error, not a crash.
  testing::TempDir dir("sabledraw-snapshot");
  TinySnapshot(false).write(dir.path());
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
  snapshot.clip2 = clipTensors(static_cast<std::int64_t>(vocabularyTokens().size()), kClipWidth, 1);
  std::string& config = snapshot.configs["text_encoder_2/config.json"];
  config.replace(config.find("\"num_hidden_layers\":2"), 21, "\"num_hidden_layers\":1");
  snapshot.write(dir.path());
  try {
    StableDiffusion::load(dir.path(), twoEncoderPreset(), LoadConfiguration{});
    FAIL();
  } catch (const DiffusionError& error) {
    EXPECT_EQ(error.kind(), DiffusionError::Kind::invalidConfiguration) << error.what();
  }
}

TEST(StableDiffusionTest, ParametersAreCheckedBeforeAnythingRuns) {
  const StableDiffusionConfiguration& preset = singleEncoderPreset();  // native 512: edges up to 1024
  struct Row {
    std::string name;
    void (*change)(EvaluateParameters&);
    float strength;
    bool valid;
  };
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
    EvaluateParameters p = preset.defaultParameters();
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
  snapshot.overrides["decoder.conv_out.bias"] = {0.0f, std::nanf(""), 0.0f};
  snapshot.write(dir.path());
  const auto sd = StableDiffusion::load(dir.path(), singleEncoderPreset(), LoadConfiguration{});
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
