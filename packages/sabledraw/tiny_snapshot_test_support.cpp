/*
 * Builds a small model snapshot in two stages. The constructor fills maps of tensor names to
 * shapes and of paths to configuration text, and write() then turns them into files, drawing the
 * weight values from seeded generators. Shapes and configuration are written out separately, so a
 * changed width, layer count or block type has to be changed in both. Between construction and
 * write(), a test can alter the maps, the overrides or the seed.
 */
#include "packages/sabledraw/tiny_snapshot_test_support.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "platform/array/array_weights.h"

namespace tolvane::sabledraw::fixtures {
namespace {

// Moves the exponent from bias 127 to bias 15 and cuts the mantissa from 23 to 10 bits, rounding
// on the bits cut off. For 1.0f the exponent becomes 15 and the result is 15 << 10 = 0x3C00.
std::uint16_t halfBitsOf(float value) {
  std::uint32_t x = 0;
  std::memcpy(&x, &value, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const int exponent = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = x & 0x7FFFFFu;
  // Infinity keeps a zero mantissa. A NaN gets the quiet bit 0x200, so it stays a NaN although its
  // payload is dropped.
  if (((x >> 23) & 0xFF) == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u : 0));
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  std::uint32_t half = 0, remainder = 0, middle = 0;
  if (exponent <= 0) {
    // Magnitudes below 2^-25 are less than half of the smallest half-precision step, 2^-24, so
    // they become a signed zero. Float zeros and subnormals end here too.
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    // Subnormal results have no implicit leading one, so it is made explicit before shifting. For
    // 2^-15 the exponent is 0 and the shift 14, giving 0x800000 >> 14 = 0x200, which is 512 steps
    // of 2^-24.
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
  // A tie goes to the even neighbour. A carry out of the mantissa runs into the exponent, which is
  // still right: 65520 gives 0x7BFF with an exact tie, and the increment makes it 0x7C00,
  // infinity.
  if (remainder > middle || (remainder == middle && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

// ---- checkpoint names and shapes as the diffusers layout stores them

void addLinear(Tensors& t, const std::string& p, std::int64_t in, std::int64_t out, bool bias = true) {
  // Weights are stored output first, so a layer from 32 to 128 has the shape {128, 32}.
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
// Without a time width, as in the autoencoder, there is no time projection. The 1x1 shortcut
// exists only where the channel count changes, since otherwise the input can be added as it is.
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
    // The first attention takes keys and values from the image tokens themselves, the second from
    // the text states, whose width is memory.
    const std::int64_t kv = std::string(a) == ".attn1" ? c : memory;
    addLinear(t, b + a + ".to_q", c, c, false);
    addLinear(t, b + a + ".to_k", kv, c, false);
    addLinear(t, b + a + ".to_v", kv, c, false);
    addLinear(t, b + a + ".to_out.0", c, c);
  }
  // The feed-forward is gated: the first layer yields two halves of 4c, one scaling the other, so
  // the next layer takes 4c. With c = 32 the widths run 32, 256, 128, 32.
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
  // Present only in the two-encoder form, where the pooled text and the size numbers are embedded
  // and join the time embedding.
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
  // Each up resnet takes the running channels joined with one skip, last stored first. The down
  // path stores 32, 32, 32 and 64 channels, so the inputs are 64+64, 64+32, 64+32 and 32+32.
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
    // Three of the four blocks halve the size, which gives the factor 2^3 = 8. The decoder's
    // upsamplers mirror this.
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
  // Eight channels are a mean and a log variance for each of the four latent channels. The decoder
  // starts from the four alone.
  addConv(t, "encoder.conv_out", c, 8);
  addConv(t, "decoder.conv_in", 4, c);
  for (int j = 0; j < 4; ++j) {
    const std::string p = "decoder.up_blocks." + std::to_string(j);
    addResnet(t, p + ".resnets.0", c, c, std::nullopt);
    // Decoder blocks hold one resnet more than layers_per_block, encoder blocks exactly that many.
    addResnet(t, p + ".resnets.1", c, c, std::nullopt);
    if (j < 3) addConv(t, p + ".upsamplers.0.conv", c, c);
  }
  addConv(t, "decoder.conv_out", c, 3);
  addConv(t, "quant_conv", 8, 8, 1);
  addConv(t, "post_quant_conv", 4, 4, 1);
  return t;
}

// The default of two layers matches num_hidden_layers in the configuration text. The projection
// has no bias and is left out when no width is given.
Tensors clipTensorsOf(std::int64_t vocabulary, std::optional<std::int64_t> projection, int layers) {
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

// A token's position is its id: cat</w> is 0, ca is 1, the letters take 2 to 53, the start token
// is 54 and the end token 55. New tokens must go before the end token.
std::vector<std::string> tokenList() {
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

// Tokens are inserted without JSON escaping, so the list may not contain quotes or backslashes.
std::string vocabularyJSON() {
  std::string json = "{";
  const std::vector<std::string> tokens = tokenList();
  for (std::size_t i = 0; i < tokens.size(); ++i)
    json += (i ? "," : "") + ("\"" + tokens[i] + "\":" + std::to_string(i));
  return json + "}";
}

}  // namespace

std::uint16_t halfBits(float value) { return halfBitsOf(value); }
std::vector<std::string> vocabularyTokens() { return tokenList(); }
Tensors clipTensors(std::int64_t vocabulary, std::optional<std::int64_t> projection, int layers) {
  return clipTensorsOf(vocabulary, projection, layers);
}

TinySnapshot::TinySnapshot(bool two) : twoEncoders(two) {
  const auto vocabulary = static_cast<std::int64_t>(vocabularyTokens().size());
  // With two encoders their hidden states are joined along the width, so cross-attention sees 2 *
  // 32 = 64.
  const std::int64_t memory = two ? 2 * kClipWidth : kClipWidth;
  // The added input is the pooled text of width 32 plus six numbers embedded in 8 values each: 32
  // + 48 = 80, the figure repeated in the configuration below.
  unet = unetTensors(memory, two ? std::optional<std::int64_t>(kClipWidth + 6 * 8) : std::nullopt);
  vae = vaeTensors();
  clip1 = clipTensors(vocabulary, std::nullopt);
  if (two) clip2 = clipTensors(vocabulary, kClipWidth);
  const std::string cross = std::to_string(memory);
  configs["unet/config.json"] =
      R"({"in_channels":4,"out_channels":4,"block_out_channels":[32,64],"layers_per_block":1,)"
      R"("attention_head_dim":2,"cross_attention_dim":)" +
      cross +
      R"(,"norm_num_groups":32,)"
      R"("down_block_types":["CrossAttnDownBlock2D","DownBlock2D"],"up_block_types":["UpBlock2D","CrossAttnUpBlock2D"])" +
      (two ? R"(,"addition_embed_type":"text_time","addition_time_embed_dim":8,"projection_class_embeddings_input_dim":80})"
           : "}");
  configs["vae/config.json"] =
      R"({"in_channels":3,"out_channels":3,"latent_channels":4,"block_out_channels":[32,32,32,32],)"
      R"("layers_per_block":1,"norm_num_groups":32,"scaling_factor":0.18215})";
  configs["scheduler/scheduler_config.json"] =
      R"({"beta_schedule":"scaled_linear","beta_start":0.00085,"beta_end":0.012,"num_train_timesteps":1000})";
  // The literals 32 and 16 repeat kClipWidth and kClipPositions and have to follow them.
  const std::string clip = R"({"architectures":["CLIPTextModel"],"hidden_act":"quick_gelu","num_hidden_layers":2,)"
                           R"("hidden_size":32,"num_attention_heads":2,"max_position_embeddings":16,"vocab_size":)" +
                           std::to_string(vocabulary) + "}";
  configs["text_encoder/config.json"] = clip;
  configs["tokenizer/vocab.json"] = vocabularyJSON();
  // The order of lines is the merge priority. The word cat starts as c, a, t</w>, becomes ca,
  // t</w> and ends as the single token cat</w>.
  configs["tokenizer/merges.txt"] = "#version: 0.2\nc a\nca t</w>\n";
  if (two) {
    std::string clip2Config = clip;
    // The 14 characters replaced are the class name and its closing quote. The next line drops the
    // final brace to append the projection width.
    clip2Config.replace(clip2Config.find("CLIPTextModel\""), 14, "CLIPTextModelWithProjection\"");
    configs["text_encoder_2/config.json"] = clip2Config.substr(0, clip2Config.size() - 1) + R"(,"projection_dim":32})";
    configs["tokenizer_2/vocab.json"] = configs["tokenizer/vocab.json"];
    configs["tokenizer_2/merges.txt"] = configs["tokenizer/merges.txt"];
  }
}

void TinySnapshot::writeWeights(const std::filesystem::path& file, const Tensors& tensors, bool half,
                                const std::map<std::string, std::vector<float>>& overrides, std::uint32_t seed) {
  // One generator serves the whole file, in name order, so adding or reshaping a tensor changes
  // the values of those after it. Normal draws may also differ between standard libraries.
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.08f);
  array::Weights weights;
  for (const auto& [name, shape] : tensors) {
    std::int64_t count = 1;
    for (const std::int64_t n : shape) count *= n;
    std::vector<float> values(static_cast<std::size_t>(count));
    // Normalisation scales are centred on 1, so that they roughly preserve their input; other
    // values, including normalisation biases, are centred on 0.
    const bool normWeight = name.find("norm") != std::string::npos && name.ends_with(".weight");
    for (float& v : values) v = normal(random) + (normWeight ? 1.0f : 0.0f);
    // The random values are drawn even when they are replaced, so an override leaves the other
    // tensors unchanged. It must supply one value per element of the shape.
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

void TinySnapshot::write(const std::filesystem::path& root) const {
  // Folders come first because opening an output stream does not create them. The second encoder's
  // folders are made in the single form too, but stay empty.
  for (const char* folder : {"unet", "vae", "scheduler", "text_encoder", "tokenizer", "text_encoder_2", "tokenizer_2"})
    std::filesystem::create_directories(root / folder);
  for (const auto& [path, text] : configs) std::ofstream(root / path, std::ios::binary) << text;
  // Separate seeds keep the files' draws apart; with a shared one, the two text encoders would get
  // equal values for their common tensors. Overrides go to each file by name, so one for a text
  // encoder tensor reaches both encoders.
  writeWeights(root / "unet/diffusion_pytorch_model.fp16.safetensors", unet, true, overrides, seed + 1);
  writeWeights(root / "vae/diffusion_pytorch_model.safetensors", vae, false, overrides, seed + 2);
  writeWeights(root / "text_encoder/model.fp16.safetensors", clip1, true, overrides, seed + 3);
  if (twoEncoders) writeWeights(root / "text_encoder_2/model.fp16.safetensors", clip2, true, overrides, seed + 4);
}

std::vector<std::string> TinySnapshot::files() const {
  std::vector<std::string> paths;
  for (const auto& [path, text] : configs) paths.push_back(path);
  // These names repeat the ones in write() and must change with them.
  for (const char* weights : {"unet/diffusion_pytorch_model.fp16.safetensors",
                              "vae/diffusion_pytorch_model.safetensors", "text_encoder/model.fp16.safetensors"})
    paths.emplace_back(weights);
  if (twoEncoders) paths.emplace_back("text_encoder_2/model.fp16.safetensors");
  // The configuration paths come sorted from the map, but the weight files are appended after
  // them.
  std::sort(paths.begin(), paths.end());
  return paths;
}

void useOneComputeThread() {
  at::set_num_threads(1);
  using SetThreads = void (*)(int);
  // Looking the symbol up at run time avoids a link dependency on OpenBLAS. If no loaded library
  // provides it, the result is null and the call is skipped.
  if (const auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
}

}  // namespace tolvane::sabledraw::fixtures
