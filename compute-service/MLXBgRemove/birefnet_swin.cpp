// The Swin transformer backbone: shifted-window self-attention over 12×12
// windows in four stages at 1/4, 1/8, 1/16 and 1/32 of the image. Widths and
// head counts come from the checkpoint's shapes (the patch embedding's width,
// the bias tables' head columns), so a small checkpoint in the same layout
// runs the same code.
#include <ATen/ATen.h>

#include "compute-service/MLXBgRemove/birefnet_tensors.h"
#include "packages/sabledraw/diffusion_networks.h"

namespace tolvane::birefnet {
namespace {

constexpr std::int64_t kWindow = 12;
constexpr std::int64_t kTokens = kWindow * kWindow;
constexpr std::int64_t kShift = kWindow / 2;
constexpr std::array<std::int64_t, 4> kDepths = {2, 2, 18, 2};

// Rounds n up to a whole number of windows: 13 gives (13 + 11) / 12 * 12 = 24, and 12 stays 12.
// swinBlock works out the same size by its own formula, and the two must agree or the mask's
// window count will not fit the partitioned grid.
std::int64_t paddedSize(std::int64_t n) { return (n + kWindow - 1) / kWindow * kWindow; }

// Window partition: [B, Hp, Wp, C] → [B·nW, 144, C].
at::Tensor partition(const at::Tensor& y, std::int64_t hp, std::int64_t wp) {
  const std::int64_t b = y.size(0), c = y.size(3);
  return y.reshape({b, hp / kWindow, kWindow, wp / kWindow, kWindow, c})
      .permute({0, 1, 3, 2, 4, 5})
      .reshape({-1, kTokens, c});
}

// Inverse of partition: swapping axes 2 and 3 a second time restores their order. The batch size
// must be passed in because partition folded it into the window count.
at::Tensor unpartition(const at::Tensor& o, std::int64_t b, std::int64_t hp, std::int64_t wp) {
  const std::int64_t c = o.size(2);
  return o.reshape({b, hp / kWindow, wp / kWindow, kWindow, kWindow, c})
      .permute({0, 1, 3, 2, 4, 5})
      .reshape({b, hp, wp, c});
}

}  // namespace

at::Tensor shiftMask(std::int64_t paddedH, std::int64_t paddedW) {
  // On the rolled grid the last window of an axis joins 6 native rows to 6 that wrapped round, so
  // the axis gets three labels. For paddedH = 24, rows 0-11 get 0, rows 12-17 get 3 and rows 18-23
  // get 6. Adding a column label of 0, 1 or 2 gives nine distinct sums, so equal labels mean the
  // same region.
  const auto rowLabel = [&](std::int64_t y) { return y < paddedH - kWindow ? 0 : y < paddedH - kShift ? 3 : 6; };
  const auto colLabel = [&](std::int64_t x) { return x < paddedW - kWindow ? 0 : x < paddedW - kShift ? 1 : 2; };
  const std::int64_t rows = paddedH / kWindow, cols = paddedW / kWindow;
  at::Tensor mask = at::zeros({rows * cols, kTokens, kTokens}, at::kFloat);
  float* m = mask.data_ptr<float>();
  for (std::int64_t i = 0; i < rows; ++i)
    for (std::int64_t j = 0; j < cols; ++j) {
      int labels[kTokens];
      for (std::int64_t t = 0; t < kTokens; ++t)
        labels[t] = rowLabel(kWindow * i + t / kWindow) + colLabel(kWindow * j + t % kWindow);
      // Windows are numbered row by row, the order in which partition lays them out; swinBlock
      // pairs masks and windows by this position alone.
      float* window = m + (i * cols + j) * kTokens * kTokens;
      for (std::int64_t t1 = 0; t1 < kTokens; ++t1)
        for (std::int64_t t2 = 0; t2 < kTokens; ++t2)
          if (labels[t1] != labels[t2]) window[t1 * kTokens + t2] = -100.0f;
    }
  return mask;
}

// One transformer block on x [B, h·w, C]: windowed attention, then a two-layer MLP, each
// normalised on entry and added back to its input. heads must divide C, and mask is read only when
// shift is at least 1.
at::Tensor swinBlock(const std::string& p, const at::Tensor& x, std::int64_t h, std::int64_t w, std::int64_t heads,
                     std::int64_t shift, const at::Tensor& mask, const Weights& weights) {
  const std::int64_t b = x.size(0), c = x.size(2);
  at::Tensor y = layerNorm(p + ".norm1", x, weights).reshape({b, h, w, c});
  // The outer remainder turns a full window of padding into none: h = 128 needs 12 - 8 = 4, while
  // h = 24 gives 12 % 12 = 0.
  const std::int64_t padH = (kWindow - h % kWindow) % kWindow, padW = (kWindow - w % kWindow) % kWindow;
  // Pad amounts are listed from the last axis backwards: channels none, width on the right, height
  // at the bottom.
  if (padH > 0 || padW > 0) y = at::constant_pad_nd(y, {0, 0, 0, padW, 0, padH});
  const std::int64_t hp = h + padH, wp = w + padW;
  if (shift >= 1) y = at::roll(y, {-shift, -shift}, {1, 2});
  const at::Tensor windows = partition(y, hp, wp);
  const std::int64_t n = windows.size(0), d = c / heads;
  // After the permute the layout is [3, n, heads, 144, d], so indexing the first axis yields
  // query, key and value.
  const at::Tensor qkv = linear(p + ".attn.qkv", windows, weights).reshape({n, kTokens, 3, heads, d}).permute({2, 0, 3, 1, 4});

  const at::Tensor& table = require(weights, p + ".attn.relative_position_bias_table");
  const at::Tensor& index = require(weights, p + ".attn.relative_position_index");
  const at::Tensor bias =
      table.index_select(0, index.reshape({-1}).to(at::kLong)).reshape({kTokens, kTokens, heads}).permute({2, 0, 1});
  at::Tensor additive = bias.unsqueeze(0);  // [1, h, 144, 144]
  // Bias [1, heads, 144, 144] and mask [nW, 1, 144, 144] broadcast to one term per window and
  // head, then repeat for each of the n / nW images. The image axis leads because partition keeps
  // an image's windows together.
  if (shift >= 1) {
    const std::int64_t nW = mask.size(0);
    additive = (additive + mask.unsqueeze(1))
                   .unsqueeze(0)
                   .expand({n / nW, nW, heads, kTokens, kTokens})
                   .reshape({n, heads, kTokens, kTokens});
  }
  const at::Tensor o = sabledraw::nets::attend(qkv[0], qkv[1], qkv[2], additive.to(qkv.scalar_type()));
  at::Tensor r = linear(p + ".attn.proj", o.permute({0, 2, 1, 3}).reshape({n, kTokens, c}), weights);
  r = unpartition(r, b, hp, wp);
  // The roll is undone before cropping, since only in the unrolled grid does the padding lie at
  // the bottom and right.
  if (shift >= 1) r = at::roll(r, {shift, shift}, {1, 2});
  if (padH > 0 || padW > 0) r = r.narrow(1, 0, h).narrow(2, 0, w);
  const at::Tensor attended = x + r.reshape({b, h * w, c});
  at::Tensor z = layerNorm(p + ".norm2", attended, weights);
  z = linear(p + ".mlp.fc2", sabledraw::nets::geluErf(linear(p + ".mlp.fc1", z, weights)), weights);
  return attended + z;
}

std::vector<at::Tensor> swin(const at::Tensor& image, const Weights& weights) {
  const at::Tensor& embedWeight = require(weights, "bb.patch_embed.proj.weight");
  at::Tensor f = conv(image, embedWeight, lookup(weights, "bb.patch_embed.proj.bias"), 0, 4);
  const std::int64_t b = f.size(0);
  std::int64_t h = f.size(1), w = f.size(2), c = f.size(3);
  at::Tensor tokens = layerNorm("bb.patch_embed.norm", f, weights).reshape({b, h * w, c});
  std::vector<at::Tensor> outputs;
  for (std::size_t s = 0; s < kDepths.size(); ++s) {
    const std::string stage = "bb.layers." + std::to_string(s);
    // All blocks of a stage share one grid size, so one mask serves them; even blocks pass shift 0
    // and ignore it.
    const at::Tensor mask = shiftMask(paddedSize(h), paddedSize(w));
    for (std::int64_t block = 0; block < kDepths[s]; ++block) {
      const std::string p = stage + ".blocks." + std::to_string(block);
      const std::int64_t heads = require(weights, p + ".attn.relative_position_bias_table").size(1);
      tokens = swinBlock(p, tokens, h, w, heads, block % 2 == 1 ? kShift : 0, mask, weights);
    }
    // Only the returned copy is normalised by this layer; the next stage continues from the raw
    // tokens.
    outputs.push_back(layerNorm("bb.norm" + std::to_string(s), tokens, weights).reshape({b, h, w, c}));
    if (s + 1 == kDepths.size()) break;
    // Patch merging: each 2×2 cell's four tokens side by side, (row 0, col 0),
    // (row 1, col 0), (row 0, col 1), (row 1, col 1), then halved in width.
    at::Tensor grid = tokens.reshape({b, h, w, c});
    // An odd side gains one zero row or column so that 2×2 cells fit: 33 becomes 34, which matches
    // h2 = (33 + 1) / 2 = 17.
    if (h % 2 != 0 || w % 2 != 0) grid = at::constant_pad_nd(grid, {0, 0, 0, w % 2, 0, h % 2});
    const std::int64_t h2 = (h + 1) / 2, w2 = (w + 1) / 2;
    grid = grid.reshape({b, h2, 2, w2, 2, c}).permute({0, 1, 3, 4, 2, 5}).reshape({b, h2 * w2, 4 * c});
    tokens = linear(stage + ".downsample.reduction", layerNorm(stage + ".downsample.norm", grid, weights), weights);
    h = h2;
    w = w2;
    c = tokens.size(2);
  }
  return outputs;
}

}  // namespace tolvane::birefnet
