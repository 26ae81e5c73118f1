/*
 * Builds a complete random checkpoint for the background-removal network, so that preparation and
 * forward passes can run without the real weights. randomCheckpoint() walks the backbone and then
 * the decoder, and a Writer turns each layer into its named tensors, drawing values from one
 * seeded generator. The widths come from CheckpointShapes, while names, depths and kernel sizes
 * are fixed, so the tensor count is 754 at any width: 357 in the backbone, 330 in five decoder
 * blocks and 67 in the remaining decoder layers.
 */
#include "compute-service/MLXBgRemove/birefnet_checkpoint_test_support.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tolvane::birefnet::testing {
namespace {

// Collects tensors under their checkpoint names. The generator advances with each value, so adding
// or reordering a random tensor changes the values of those written after it, even with the same
// seed.
class Writer {
 public:
  explicit Writer(std::uint32_t seed) : random_(seed) {}

  // Weights scaled by 1/sqrt(fan-in) so activations stay in range through
  // the deep backbone.
  void weight(const std::string& key, std::vector<std::int64_t> shape) {
    // The first dimension is the output width and is left out. A patch kernel {192, 3, 4, 4} has
    // fan-in 3·4·4 = 48, giving a deviation of about 0.144.
    std::int64_t fanIn = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
    std::normal_distribution<float> normal(0.0f, 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(1, fanIn))));
    fill(key, std::move(shape), normal);
  }
  void constant(const std::string& key, std::vector<std::int64_t> shape, float low, float high) {
    std::uniform_real_distribution<float> uniform(low, high);
    fill(key, std::move(shape), uniform);
  }
  void linear(const std::string& p, std::int64_t in, std::int64_t out, bool bias = true) {
    weight(p + ".weight", {out, in});
    if (bias) constant(p + ".bias", {out}, -0.05f, 0.05f);
  }
  void norm(const std::string& p, std::int64_t width) {
    constant(p + ".weight", {width}, 0.8f, 1.2f);
    constant(p + ".bias", {width}, -0.05f, 0.05f);
  }
  void conv(const std::string& p, std::int64_t in, std::int64_t out, std::int64_t k, bool bias = true) {
    weight(p + ".weight", {out, in, k, k});
    if (bias) constant(p + ".bias", {out}, -0.05f, 0.05f);
  }
  // Five tensors per batch norm. The variance stays at 0.5 or more, so dividing by its root cannot
  // blow the values up, and the batch counter is an int64 scalar, hence the empty shape.
  void batchNorm(const std::string& p, std::int64_t width) {
    norm(p, width);
    constant(p + ".running_mean", {width}, -0.1f, 0.1f);
    constant(p + ".running_var", {width}, 0.5f, 1.5f);
    const std::int64_t tracked = 1000;
    std::vector<std::uint8_t> bytes(sizeof tracked);
    std::memcpy(bytes.data(), &tracked, sizeof tracked);
    weights_.set(p + ".num_batches_tracked", array::ElementType::int64, {}, bytes);
  }
  void positionIndex(const std::string& key) {
    // Relative offsets (dy, dx) in -11...11 of every token pair of a 12×12
    // window, as rows of the (2·12 − 1)² bias table.
    std::vector<std::int64_t> index(144 * 144);
    // Tokens are numbered row by row. The pair (0, 0) maps to 11·23 + 11 = 264, the middle of the
    // table; (0, 143) maps to 0 and (143, 0) to 528, the last of its 529 rows.
    for (int a = 0; a < 144; ++a)
      for (int b = 0; b < 144; ++b)
        index[a * 144 + b] = (a / 12 - b / 12 + 11) * 23 + (a % 12 - b % 12 + 11);
    std::vector<std::uint8_t> bytes(index.size() * sizeof(std::int64_t));
    std::memcpy(bytes.data(), index.data(), bytes.size());
    weights_.set(key, array::ElementType::int64, {144, 144}, bytes);
  }
  // Moves the collected tensors out, so it is the last call on a Writer.
  array::Weights take() { return std::move(weights_); }

 private:
  template <class Distribution>
  void fill(const std::string& key, std::vector<std::int64_t> shape, Distribution& d) {
    std::int64_t count = 1;
    for (const std::int64_t n : shape) count *= n;
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) v = d(random_);
    weights_.set(key, std::move(shape), values);
  }

  std::mt19937 random_;
  array::Weights weights_;
};

// Each of the k·k kernel points needs two offset values and one modulator: k = 3 gives 18 and 9
// channels, k = 7 gives 98 and 49. The regular convolution has no bias.
void deformable(Writer& w, const std::string& p, std::int64_t in, std::int64_t out, std::int64_t k) {
  w.conv(p + ".offset_conv", in, 2 * k * k, k);
  w.conv(p + ".modulator_conv", in, k * k, k);
  w.conv(p + ".regular_conv", in, out, k, false);
}

void decoderBlock(Writer& w, const CheckpointShapes& s, const std::string& b, std::int64_t in, std::int64_t out) {
  const std::int64_t inner = s.blockInner, branch = s.pyramidBranch;
  w.conv(b + ".conv_in", in, inner, 3);
  w.batchNorm(b + ".bn_in", inner);
  const std::string a = b + ".dec_att";
  deformable(w, a + ".aspp1.atrous_conv", inner, branch, 1);
  w.batchNorm(a + ".aspp1.bn", branch);
  const std::int64_t kernels[3] = {1, 3, 7};
  for (int i = 0; i < 3; ++i) {
    const std::string d = a + ".aspp_deforms." + std::to_string(i);
    deformable(w, d + ".atrous_conv", inner, branch, kernels[i]);
    w.batchNorm(d + ".bn", branch);
  }
  w.conv(a + ".global_avg_pool.1", inner, branch, 1, false);
  w.batchNorm(a + ".global_avg_pool.2", branch);
  // Five branches are joined here: aspp1, the three deformable ones and the pooled one. With 256
  // channels per branch that makes 1280 inputs.
  w.conv(a + ".conv1", 5 * branch, inner, 1, false);
  w.batchNorm(a + ".bn1", inner);
  w.conv(b + ".conv_out", inner, out, 3);
  w.batchNorm(b + ".bn_out", out);
}

}  // namespace

// The head counts still divide the stage widths 8, 16, 32 and 64, leaving 8, 16, 16 and 32
// channels per head.
CheckpointShapes CheckpointShapes::tiny() {
  CheckpointShapes s;
  s.embed = 8;
  s.heads = {1, 1, 2, 2};
  s.mlpRatio = 2;
  s.blockInner = 8;
  s.pyramidBranch = 4;
  s.patchInner = 4;
  s.patchOut = 4;
  s.gate = 4;
  return s;
}

array::Weights randomCheckpoint(const CheckpointShapes& s, std::uint32_t seed) {
  Writer w(seed);
  const std::int64_t c0 = s.embed;
  w.conv("bb.patch_embed.proj", 3, c0, 4);
  w.norm("bb.patch_embed.norm", c0);
  const std::int64_t depths[4] = {2, 2, 18, 2};
  for (int stage = 0; stage < 4; ++stage) {
    const std::int64_t c = c0 << stage;
    const std::string l = "bb.layers." + std::to_string(stage);
    for (std::int64_t block = 0; block < depths[stage]; ++block) {
      const std::string p = l + ".blocks." + std::to_string(block);
      w.norm(p + ".norm1", c);
      w.linear(p + ".attn.qkv", c, 3 * c);
      w.constant(p + ".attn.relative_position_bias_table", {23 * 23, s.heads[stage]}, -0.02f, 0.02f);
      w.positionIndex(p + ".attn.relative_position_index");
      w.linear(p + ".attn.proj", c, c);
      w.norm(p + ".norm2", c);
      w.linear(p + ".mlp.fc1", c, s.mlpRatio * c);
      w.linear(p + ".mlp.fc2", s.mlpRatio * c, c);
    }
    if (stage < 3) {
      // Downsampling joins four neighbouring tokens, so the norm sees 4·c channels and the
      // reduction brings them to 2·c, the next stage's width. The last stage has no successor and
      // gets none.
      w.norm(l + ".downsample.norm", 4 * c);
      w.linear(l + ".downsample.reduction", 4 * c, 2 * c, false);
    }
    w.norm("bb.norm" + std::to_string(stage), c);
  }
  // Decoder widths: the merged stage features are twice the stage widths.
  const std::int64_t x[4] = {2 * c0, 4 * c0, 8 * c0, 16 * c0};
  // With embed 192 the merged widths are 384, 768, 1536 and 3072, so the squeeze block reads 5760
  // channels and returns 3072.
  decoderBlock(w, s, "squeeze_module.0", x[0] + x[1] + x[2] + x[3], x[3]);
  // Blocks 4, 3 and 2 must return the width of the next finer merged feature, because the decoder
  // adds that feature's lateral projection to their output.
  const std::int64_t blockOut[4] = {x[0] / 2, x[0], x[1], x[2]};  // levels 1..4
  // Level n reads the level above (level 4: the squeezed context) beside its
  // input patches.
  for (int n = 4; n >= 1; --n)
    decoderBlock(w, s, "decoder.decoder_block" + std::to_string(n), x[n - 1] + s.patchOut, blockOut[n - 1]);
  // Input patches at the grid of their level: 32, 64, 128, 256 and the full 1024.
  for (int n = 5; n >= 1; --n) {
    const std::int64_t side = n == 1 ? 1024 : std::int64_t{32} << (5 - n);
    // Channels grow as the grid shrinks: side 32 gives 32·32 = 1024 tiles and 3072 input channels,
    // side 256 gives 16 tiles and 48, and the full side gives 1 tile and 3.
    const std::int64_t tiles = (1024 / side) * (1024 / side);
    w.conv("decoder.ipt_blk" + std::to_string(n) + ".conv1", 3 * tiles, s.patchInner, 3);
    w.conv("decoder.ipt_blk" + std::to_string(n) + ".conv_out", s.patchInner, s.patchOut, 3);
  }
  for (int n = 4; n >= 2; --n) {
    const std::string i = std::to_string(n);
    w.conv("decoder.lateral_block" + i + ".conv", x[n - 2], x[n - 2], 1);
    // logits() reads neither this layer nor gdt_convs_pred below, but both belong to the 754
    // tensors that Weights::prepare() counts.
    w.conv("decoder.conv_ms_spvn_" + i, blockOut[n - 1], 1, 1);
    w.conv("decoder.gdt_convs_" + i + ".0", blockOut[n - 1], s.gate, 3);
    w.batchNorm("decoder.gdt_convs_" + i + ".1", s.gate);
    w.conv("decoder.gdt_convs_pred_" + i + ".0", s.gate, 1, 1);
    w.conv("decoder.gdt_convs_attn_" + i + ".0", s.gate, 1, 1);
  }
  w.conv("decoder.conv_out1.0", blockOut[0] + s.patchOut, 1, 1);
  return w.take();
}

std::filesystem::path writeCheckpoint(const std::filesystem::path& folder, const CheckpointShapes& shapes,
                                      std::uint32_t seed) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "model.safetensors";
  array::saveArrays(file, randomCheckpoint(shapes, seed));
  return file;
}

void useOneComputeThread() {
  at::set_num_threads(1);
  using SetThreads = void (*)(int);
  // Looked up at run time so that nothing has to link against OpenBLAS; when the symbol is not
  // loaded, the pointer is null and only LibTorch's setting changes.
  if (const auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
}

}  // namespace tolvane::birefnet::testing
