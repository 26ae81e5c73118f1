// The causal video VAE: causal 3-D convolutions whose trailing input frames
// travel to the next chunk in a cache, so decoding runs one latent frame at a
// time (and the two highest-resolution up blocks one output frame at a time)
// and memory follows one chunk, not the clip.
#include <ATen/ATen.h>

#include <cmath>

#include "compute-service/WanVideo/wan_networks.h"

namespace tolvane::wan {
namespace {

using flux2::placeholder;
using Slot = VAECache::Slot;

// A causal convolution's padded input stays within this many elements per
// chunk; longer clips are convolved in runs of output frames.
constexpr std::int64_t kChunkElements = 33'554'432;

// x[:, :, max(0, T − n) ..< T] as an array of its own, never a view that
// would keep a whole chunk's activations alive.
at::Tensor lastFrames(const at::Tensor& x, std::int64_t n) {
  // With fewer than n frames the whole input comes back, so callers that need two frames top the
  // result up from the previous chunk.
  const std::int64_t T = x.size(2);
  const std::int64_t from = std::max<std::int64_t>(0, T - n);
  return x.narrow(2, from, T - from).clone();
}

// A 3-D convolution that pads time only at the front, so no output frame sees later input. Weights
// load channels-last and finish() turns them into the layout conv3d takes; calls read only kernel,
// so finish() must run after loading and before the first call.
struct CausalConv {
  at::Tensor weight, bias;  // [out, kT, kH, kW, in], [out] as loaded
  at::Tensor kernel;        // [out, in, kT, kH, kW] after loading
  std::int64_t kT = 1, kH = 1, kW = 1, sT = 1, padT = 0, padH = 0, padW = 0;

  // causalPad is the number of frames put in front and pad the symmetric spatial padding. A
  // 3-frame kernel with stride 1 needs causalPad 2 to keep the frame count: one frame in, three
  // after padding, one out.
  void init(Module& m, const std::string& path, std::int64_t in, std::int64_t out, std::int64_t kt, std::int64_t ks,
            std::int64_t strideT, std::int64_t causalPad, std::int64_t pad) {
    kT = kt;
    kH = kW = ks;
    sT = strideT;
    padT = causalPad;
    padH = padW = pad;
    weight = placeholder({out, kt, ks, ks, in});
    bias = placeholder({out});
    m.registerParameter(path + ".weight", &weight);
    m.registerParameter(path + ".bias", &bias);
  }
  void finish() { kernel = weight.permute({0, 4, 1, 2, 3}).contiguous(); }
  bool point() const { return kT == 1 && kH == 1 && kW == 1; }

  at::Tensor operator()(const at::Tensor& x, const at::Tensor& cache = {}) const {
    // A 1 × 1 × 1 kernel needs neither context nor padding. Stride is not passed here, so such
    // layers must keep stride 1.
    if (point()) return at::conv3d(x, kernel, bias);
    at::Tensor padded = x;
    std::int64_t p = 0;
    if (padT >= 1) {
      // Cached frames replace the zeros in front, and zeros fill only what the cache lacks: with
      // padT 2 and one cached frame, p is 1. The cache should hold at most padT frames, as surplus
      // ones would add output frames. With padT 0 it is ignored.
      if (cache.defined()) {
        padded = at::cat({cache, x}, 2);
        p = padT - cache.size(2);
      } else {
        p = padT;
      }
    }
    if (p >= 1) {
      std::vector<std::int64_t> shape = padded.sizes().vec();
      shape[2] = p;
      padded = at::cat({at::zeros(shape, padded.options()), padded}, 2);
    }
    const std::int64_t B = padded.size(0), C = padded.size(1), Tp = padded.size(2);
    const std::int64_t H = padded.size(3), W = padded.size(4);
    const std::int64_t tOut = (Tp - kT) / sT + 1;
    // Elements of one spatially padded frame, which set how many output frames one run may make.
    // With 160 channels at 128 × 128 and pad 1 that is 160 · 130 · 130 = 2,704,000, so a run makes
    // 12 frames. The floor of 1 keeps the loop advancing when a single frame exceeds the budget.
    const std::int64_t perFrame = std::max<std::int64_t>(1, C * (H + 2 * padH) * (W + 2 * padW));
    const std::int64_t nMax = std::max<std::int64_t>(1, std::min(B * tOut, kChunkElements / perFrame));
    const std::vector<std::int64_t> stride = {sT, 1, 1}, padding = {0, padH, padW};
    if (nMax >= tOut) return at::conv3d(padded, kernel, bias, stride, padding);
    std::vector<at::Tensor> runs;
    for (std::int64_t s = 0; s < tOut; s += nMax) {
      const std::int64_t n = std::min(nMax, tOut - s);
      // Output frame s reads input frames s·sT to s·sT + kT − 1, so neighbouring runs overlap by
      // kT − sT input frames. With kT 3, stride 1 and runs of 12, the first reads frames 0 to 13
      // and the second starts at 12. Time was padded above, hence the 0 in padding; padding each
      // run again would put zeros at the seams.
      runs.push_back(at::conv3d(padded.narrow(2, s * sT, (n - 1) * sT + kT), kernel, bias, stride, padding));
    }
    return at::cat(runs, 2);
  }

  // Through the cache: the layer's slot holds its last two input frames.
  at::Tensor cached(const at::Tensor& x, VAECache* cache) const {
    // Without a cache the input counts as the whole clip and its front is padded with zeros.
    if (cache == nullptr) return (*this)(x);
    // Slots are matched to layers purely by call order, so each chunk must run the same cached
    // layers in the same sequence from the same starting index.
    const std::size_t index = cache->nextSlot();
    const Slot previous = cache->slot(index);
    const at::Tensor prev = previous.state == Slot::State::frames ? previous.frames : at::Tensor();
    at::Tensor keep = lastFrames(x, 2);
    // A one-frame chunk cannot supply two frames of context, so the newest held frame goes in
    // front. For chunks a, b, c of one frame each the slot holds [a], then [a, b], then [b, c],
    // and the convolution for b sees [0, a, b].
    if (prev.defined() && keep.size(2) < 2) keep = at::cat({lastFrames(prev, 1), keep}, 2);
    at::Tensor y = (*this)(x, prev);
    cache->slot(index) = Slot{Slot::State::frames, keep};
    return y;
  }
};

// Only holds the weights and their conv2d layout; Attention and Resample pass kernel and bias to
// conv2d themselves, so finish() must have run before either is called.
struct Conv2d {
  at::Tensor weight, bias;  // [out, k, k, in]
  at::Tensor kernel;        // [out, in, k, k]
  void init(Module& m, const std::string& path, std::int64_t in, std::int64_t out, std::int64_t k) {
    weight = placeholder({out, k, k, in});
    bias = placeholder({out});
    m.registerParameter(path + ".weight", &weight);
    m.registerParameter(path + ".bias", &bias);
  }
  void finish() { kernel = weight.permute({0, 3, 1, 2}).contiguous(); }
};

// RMS over the channel axis (axis 1) with a learned gain and √C.
struct Norm {
  at::Tensor gamma;
  double scale = 1;
  void init(Module& m, const std::string& path, std::int64_t dim) {
    gamma = placeholder({dim});
    scale = static_cast<double>(static_cast<float>(std::sqrt(static_cast<double>(dim))));
    m.registerParameter(path + ".gamma", &gamma);
  }
  at::Tensor operator()(const at::Tensor& x) const {
    // The gain is shaped [1, C, 1, …] to match the rank of x, since resnets pass five axes and
    // Attention passes four.
    std::vector<std::int64_t> shape(static_cast<std::size_t>(x.dim()), 1);
    shape[1] = gamma.size(0);
    // The floor keeps the inverse root finite: an all-zero position gives 1e12 · 0 = 0 rather than
    // NaN.
    const at::Tensor sum = at::clamp_min(x.square().sum(1, /*keepdim=*/true), 1e-24);
    return x * at::rsqrt(sum) * (gamma.view(shape) * scale);
  }
};

// [B, C, T, H, W] → [B·T, C, H, W] and back.
at::Tensor framesAsBatch(const at::Tensor& x) {
  return x.permute({0, 2, 1, 3, 4}).reshape({x.size(0) * x.size(2), x.size(1), x.size(3), x.size(4)});
}
// The frame count is recovered as x.size(0) / B, so B must be the batch size from before folding;
// channels and spatial size may have changed in between.
at::Tensor batchAsFrames(const at::Tensor& x, std::int64_t B) {
  return x.reshape({B, x.size(0) / B, x.size(1), x.size(2), x.size(3)}).permute({0, 2, 1, 3, 4});
}

// Two normalised causal convolutions with a residual. Both keep T, H and W, so the sum fits, and a
// 1 × 1 × 1 shortcut is made only when the channel count changes. The shortcut runs without the
// cache, so a resnet uses exactly two slots, conv1 before conv2.
struct Resnet {
  Norm norm1, norm2;
  CausalConv conv1, conv2;
  std::optional<CausalConv> shortcut;
  void init(Module& m, const std::string& p, std::int64_t in, std::int64_t out) {
    norm1.init(m, p + ".norm1", in);
    conv1.init(m, p + ".conv1", in, out, 3, 3, 1, 2, 1);
    norm2.init(m, p + ".norm2", out);
    conv2.init(m, p + ".conv2", out, out, 3, 3, 1, 2, 1);
    if (in != out) {
      shortcut.emplace();
      shortcut->init(m, p + ".conv_shortcut", in, out, 1, 1, 1, 0, 0);
    }
  }
  at::Tensor operator()(const at::Tensor& x, VAECache* cache) const {
    const at::Tensor h = shortcut ? (*shortcut)(x) : x;
    at::Tensor y = conv1.cached(at::silu(norm1(x)), cache);
    y = conv2.cached(at::silu(norm2(y)), cache);
    return y + h;
  }
};

// One head over each frame's own positions.
struct Attention {
  Norm norm;
  Conv2d toQKV, proj;
  void init(Module& m, const std::string& p, std::int64_t dim) {
    norm.init(m, p + ".norm", dim);
    toQKV.init(m, p + ".to_qkv", dim, 3 * dim, 1);
    proj.init(m, p + ".proj", dim, dim, 1);
  }
  at::Tensor operator()(const at::Tensor& x) const {
    const std::int64_t B = x.size(0), C = x.size(1), H = x.size(3), W = x.size(4);
    const at::Tensor frames = framesAsBatch(x);
    const std::int64_t N = frames.size(0);
    // Channels move last before flattening, giving [N, H·W, 3C]; the chunk below then splits
    // query, key and value, and unsqueeze(1) adds the single head axis.
    const at::Tensor u = at::conv2d(norm(frames), toQKV.kernel, toQKV.bias).permute({0, 2, 3, 1}).reshape({N, H * W, 3 * C});
    const std::vector<at::Tensor> qkv = u.chunk(3, -1);
    const at::Tensor a = flux2::attention(qkv[0].unsqueeze(1), qkv[1].unsqueeze(1), qkv[2].unsqueeze(1)).squeeze(1);
    const at::Tensor back = a.reshape({N, H, W, C}).permute({0, 3, 1, 2});
    return batchAsFrames(at::conv2d(back, proj.kernel, proj.bias), B) + x;
  }
};

enum class Mode { upsample2d, upsample3d, downsample2d, downsample3d };

// Output frame 2t from the first C channels of frame t, 2t + 1 from the rest.
at::Tensor interleave(const at::Tensor& y) {
  const std::int64_t B = y.size(0), C = y.size(1) / 2, T = y.size(2), H = y.size(3), W = y.size(4);
  return y.view({B, 2, C, T, H, W}).permute({0, 2, 3, 1, 4, 5}).reshape({B, C, 2 * T, H, W});
}

// Changes spatial size by two in each mode, and in the 3d modes also the frame count. Upsampling
// runs the time convolution before the spatial one, downsampling after it. Only the 3d modes take
// a cache slot, so the slot sequence depends on the mode.
struct Resample {
  Mode mode = Mode::upsample2d;
  Conv2d resample;
  std::optional<CausalConv> timeConv;
  void init(Module& m, const std::string& p, std::int64_t dim, Mode md) {
    mode = md;
    resample.init(m, p + ".resample", dim, dim, 3);
    if (md == Mode::upsample3d) {
      timeConv.emplace();
      timeConv->init(m, p + ".time_conv", dim, 2 * dim, 3, 1, 1, 2, 0);
    } else if (md == Mode::downsample3d) {
      timeConv.emplace();
      // No causal padding here: the cached path puts the previous chunk's last frame in front of
      // the input itself.
      timeConv->init(m, p + ".time_conv", dim, dim, 3, 1, 2, 0, 0);
    }
  }

  at::Tensor operator()(at::Tensor x, VAECache* cache, bool firstChunk) const {
    const bool up = mode == Mode::upsample2d || mode == Mode::upsample3d;
    if (mode == Mode::upsample3d && timeConv) {
      if (cache != nullptr) {
        const std::size_t index = cache->nextSlot();
        const Slot previous = cache->slot(index);
        // The first chunk passes through without doubling in time, so the clip's first frame stays
        // single. Its slot moves from empty to rep, which records that the chunk was seen but
        // holds no frames.
        if (previous.state == Slot::State::empty) {
          cache->slot(index) = Slot{Slot::State::rep, {}};
        } else if (previous.state == Slot::State::rep) {
          // In the second chunk the time convolution runs for the first time, with zeros as its
          // past; the first chunk is left out of its context. The kept frames get a matching zero
          // frame in front when only one is available, so later chunks always find two.
          at::Tensor keep = lastFrames(x, 2);
          if (keep.size(2) <= 1) keep = at::cat({at::zeros_like(keep), keep}, 2);
          x = interleave((*timeConv)(x));
          cache->slot(index) = Slot{Slot::State::frames, keep};
        } else {
          at::Tensor keep = lastFrames(x, 2);
          // From the third chunk on, the held frames feed the time convolution, and the slot is
          // again brought up to two frames when this chunk has only one.
          if (keep.size(2) < 2) keep = at::cat({lastFrames(previous.frames, 1), keep}, 2);
          x = interleave((*timeConv)(x, previous.frames));
          cache->slot(index) = Slot{Slot::State::frames, keep};
        }
      } else if (firstChunk && x.size(2) >= 2) {
        // The whole-clip counterpart of the slot states: frame 0 is kept single and outside the
        // convolution's context, and the others are doubled. Three frames become 1 + 2 · 2 = 5.
        x = at::cat({x.narrow(2, 0, 1), interleave((*timeConv)(x.narrow(2, 1, x.size(2) - 1)))}, 2);
      } else {
        x = interleave((*timeConv)(x));
      }
    }
    const std::int64_t B = x.size(0), C = x.size(1), H = x.size(3), W = x.size(4);
    const at::Tensor frames = framesAsBatch(x);
    const std::int64_t N = frames.size(0);
    const std::int64_t perFrame = up ? (2 * H + 2) * (2 * W + 2) * C : (H + 1) * (W + 1) * C;
    // Frames are independent in a 2-D convolution, so splitting the batch into runs bounds memory
    // without changing the result; at least one frame goes into each run.
    const std::int64_t nMax = std::max<std::int64_t>(1, std::min(N, kChunkElements / std::max<std::int64_t>(1, perFrame)));
    std::vector<at::Tensor> runs;
    for (std::int64_t s = 0; s < N; s += nMax) {
      const at::Tensor run = frames.narrow(0, s, std::min(nMax, N - s));
      if (up) {
        const at::Tensor doubled = at::upsample_nearest2d(run, std::vector<std::int64_t>{2 * H, 2 * W});
        runs.push_back(at::conv2d(doubled, resample.kernel, resample.bias, {1, 1}, {1, 1}));
      } else {
        // Pads only the right and bottom edge by one, so stride 2 halves an even size exactly: for
        // H = 8, (9 − 3) / 2 + 1 = 4.
        runs.push_back(at::conv2d(at::constant_pad_nd(run, {0, 1, 0, 1}), resample.kernel, resample.bias, {2, 2}));
      }
    }
    at::Tensor r = batchAsFrames(runs.size() == 1 ? runs[0] : at::cat(runs, 0), B);
    if (mode == Mode::downsample3d && timeConv) {
      if (cache != nullptr) {
        const std::size_t index = cache->nextSlot();
        const Slot previous = cache->slot(index);
        if (previous.state == Slot::State::frames) {
          const at::Tensor keep = lastFrames(r, 1);
          // Stride 2 over one carried frame plus the new ones halves the chunk: four frames become
          // (5 − 3) / 2 + 1 = 2, and two become 1. The frame to carry was taken before r is
          // overwritten, because the context is the convolution's input, not its output.
          r = (*timeConv)(at::cat({lastFrames(previous.frames, 1), r}, 2));
          cache->slot(index) = Slot{Slot::State::frames, keep};
        } else {
          // The first chunk is only stored and leaves with its frame count unchanged; the copy
          // gives the cache storage of its own.
          cache->slot(index) = Slot{Slot::State::frames, r.clone()};
        }
      } else if (r.size(2) >= 2) {
        r = (*timeConv)(r);
      }
    }
    return r;
  }
};

// Mean of groups of the (channel, time, row, column) entries of each
// factorT × factorS × factorS block: the down blocks' shortcut.
at::Tensor avgDown3D(at::Tensor x, std::int64_t outChannels, std::int64_t fT, std::int64_t fS) {
  // Zero frames go in front until T divides by fT. A one-frame first chunk with fT 2 becomes [0,
  // x] and yields one frame, matching the frame count of the main path.
  const std::int64_t pad = (fT - x.size(2) % fT) % fT;
  if (pad >= 1) {
    std::vector<std::int64_t> shape = x.sizes().vec();
    shape[2] = pad;
    x = at::cat({at::zeros(shape, x.options()), x}, 2);
  }
  const std::int64_t B = x.size(0), C = x.size(1), T = x.size(2), H = x.size(3), W = x.size(4);
  // The number of entries averaged into one output channel, which must divide exactly: 160
  // channels to 320 with factors 2 and 2 give 160 · 8 / 320 = 4. Entries are ordered by channel
  // first, then time, row and column, so a group covers neighbouring entries in that order. H and
  // W must be multiples of fS.
  const std::int64_t G = C * fT * fS * fS / outChannels;
  return x.reshape({B, C, T / fT, fT, H / fS, fS, W / fS, fS})
      .permute({0, 2, 4, 6, 1, 3, 5, 7})
      .reshape({B, T / fT, H / fS, W / fS, outChannels, G})
      .mean(-1)
      .permute({0, 4, 1, 2, 3});
}

// Keeps channels and size. Its resnets take four cache slots, r0 before r1, and the attention
// between them takes none.
struct MidBlock {
  Resnet r0, r1;
  Attention attention;
  void init(Module& m, const std::string& p, std::int64_t dim) {
    r0.init(m, p + ".resnets.0", dim, dim);
    attention.init(m, p + ".attentions.0", dim);
    r1.init(m, p + ".resnets.1", dim, dim);
  }
  at::Tensor operator()(const at::Tensor& x, VAECache* cache) const { return r1(attention(r0(x, cache)), cache); }
};

// Runs the resnets and the upsampler, then adds a parameter-free shortcut from the block's own
// input. A block without an upsampler returns the resnets' output alone.
struct UpBlock {
  std::int64_t inDim = 0, outDim = 0;
  bool temporalUp = false;
  std::vector<Resnet> resnets;
  std::optional<Resample> upsampler;
  at::Tensor operator()(const at::Tensor& input, VAECache* cache, bool firstChunk) const {
    at::Tensor x = input;
    for (const Resnet& r : resnets) x = r(x, cache);
    if (!upsampler) return x;
    const at::Tensor m = (*upsampler)(x, cache, firstChunk);
    // The shortcut: every channel repeated in place, then spread over the
    // doubled frames and the 2 × 2 pixels (channels-last arithmetic).
    const std::int64_t ft = temporalUp ? 2 : 1, r = outDim * ft * 4 / inDim;
    const at::Tensor x0 = input.permute({0, 2, 3, 4, 1});
    const std::int64_t B = x0.size(0), T = x0.size(1), H = x0.size(2), W = x0.size(3);
    at::Tensor s = x0.repeat_interleave(r, -1)
                       .reshape({B, T, H, W, outDim, ft, 2, 2})
                       .permute({0, 1, 5, 2, 6, 3, 7, 4})
                       .reshape({B, T * ft, 2 * H, 2 * W, outDim});
    // The upsampler leaves the clip's first frame single, so the shortcut drops its first copy to
    // line up: 2T − 1 frames, which is 5 for T = 3.
    if (firstChunk && temporalUp) s = s.narrow(1, 1, s.size(1) - 1);
    return m + s.permute({0, 4, 1, 2, 3});
  }
};

// The averaging shortcut is always added, so its factors must match what the downsampler does. In
// the last block both factors are 1 and the channel count is unchanged, so each group has one
// entry and the shortcut is the input itself.
struct DownBlock {
  std::int64_t inDim = 0, outDim = 0;
  bool temporalDown = false, down = false;
  std::vector<Resnet> resnets;
  std::optional<Resample> downsampler;
  at::Tensor operator()(const at::Tensor& input, VAECache* cache) const {
    const at::Tensor s = avgDown3D(input, outDim, temporalDown ? 2 : 1, down ? 2 : 1);
    at::Tensor x = input;
    for (const Resnet& r : resnets) x = r(x, cache);
    // The false is never read, as the first-chunk flag matters only when upsampling in time.
    if (downsampler) x = (*downsampler)(x, cache, false);
    return x + s;
  }
};

// Per-channel mean and, below, standard deviation of the latents. They broadcast over the last
// axis, so latents are channels-last with 48 channels.
const float kMean[48] = {-0.2289, -0.0052, -0.1323, -0.2339, -0.2799, 0.0174,  0.1838,  0.1557,  -0.1382, 0.0542,
                         0.2813,  0.0891,  0.1570,  -0.0098, 0.0375,  -0.1825, -0.2246, -0.1207, -0.0698, 0.5109,
                         0.2665,  -0.2108, -0.2158, 0.2502,  -0.2055, -0.0322, 0.1109,  0.1567,  -0.0729, 0.0899,
                         -0.2799, -0.1230, -0.0313, -0.1649, 0.0117,  0.0723,  -0.2839, -0.2083, -0.0520, 0.3748,
                         0.0152,  0.1957,  0.1433,  -0.2944, 0.3573,  -0.0548, -0.1681, -0.0667};
const float kStd[48] = {0.4765, 1.0364, 0.4514, 1.1677, 0.5313, 0.4990, 0.4818, 0.5013, 0.8158, 1.0344,
                        0.5894, 1.0901, 0.6885, 0.6165, 0.8454, 0.4978, 0.5759, 0.3523, 0.7135, 0.6804,
                        0.5833, 1.4146, 0.8986, 0.5659, 0.7069, 0.5338, 0.4889, 0.4917, 0.4069, 0.4999,
                        0.6866, 0.4093, 0.5709, 0.6065, 0.6415, 0.4944, 0.5726, 1.2042, 0.5458, 1.6887,
                        0.3971, 1.0600, 0.3943, 0.5537, 0.5444, 0.4089, 0.7468, 0.7744};

// from_blob only borrows the constant array, so the clone gives a tensor that owns its data and
// cannot write into the table.
at::Tensor stat(const float* values) { return at::from_blob(const_cast<float*>(values), {48}, at::kFloat).clone(); }

}  // namespace

// Slots are created during the first chunk and found again once index is reset; references into
// slots_ should not be held across this call, since growing may move them.
std::size_t VAECache::nextSlot() {
  if (index == slots_.size()) slots_.emplace_back();
  return index++;
}

// Reports one number per slot: −1 for empty, 0 for seen but holding no frames, otherwise the held
// frame count.
std::vector<std::int64_t> VAECache::heldFrames() const {
  std::vector<std::int64_t> out;
  for (const Slot& s : slots_)
    out.push_back(s.state == Slot::State::empty ? -1 : s.state == Slot::State::rep ? 0 : s.frames.size(2));
  return out;
}

at::Tensor normalizeLatents(const at::Tensor& z) { return (z - stat(kMean).to(z.scalar_type())) / stat(kStd).to(z.scalar_type()); }
at::Tensor denormalizeLatents(const at::Tensor& z) { return z * stat(kStd).to(z.scalar_type()) + stat(kMean).to(z.scalar_type()); }

// [B, T, H, W, C] → [B, T, H/2, W/2, 4C] for even H and W. Within a patch the row varies fastest,
// then the column, then the channel, so channel 1, row 1, column 0 lands at 4 + 0 + 1 = 5.
at::Tensor wanPatchify(const at::Tensor& x) {
  const std::int64_t B = x.size(0), T = x.size(1), H = x.size(2), W = x.size(3), C = x.size(4);
  return x.reshape({B, T, H / 2, 2, W / 2, 2, C}).permute({0, 1, 2, 4, 6, 5, 3}).reshape({B, T, H / 2, W / 2, 4 * C});
}

// Exact inverse of wanPatchify; the last two split axes are column then row, and swapping them
// would transpose every 2 × 2 patch.
at::Tensor wanUnpatchify(const at::Tensor& x) {
  const std::int64_t B = x.size(0), T = x.size(1), h = x.size(2), w = x.size(3), C = x.size(4) / 4;
  return x.reshape({B, T, h, w, C, 2, 2}).permute({0, 1, 2, 6, 3, 5, 4}).reshape({B, T, 2 * h, 2 * w, C});
}

struct WanVAE::Parts {
  VAEConfig config;
  CausalConv postQuant, quant;
  bool withEncoder = false;
  struct {
    CausalConv convIn, convOut;
    MidBlock mid;
    std::vector<UpBlock> ups;
    Norm normOut;
  } decoder;
  struct {
    CausalConv convIn, convOut;
    std::vector<DownBlock> downs;
    MidBlock mid;
    Norm normOut;
  } encoder;

  // Reaches every layer whose kernel has to be built from loaded weights. Causal convolutions go
  // to f, while the Conv2d layers are finished directly, whatever f does. A layer added to the
  // network has to be added here too, or its kernel stays undefined.
  template <class F>
  void forEachConv(F&& f) {
    const auto resnet = [&](Resnet& r) {
      f(r.conv1);
      f(r.conv2);
      if (r.shortcut) f(*r.shortcut);
    };
    const auto mid = [&](MidBlock& m) {
      resnet(m.r0);
      resnet(m.r1);
      m.attention.toQKV.finish();
      m.attention.proj.finish();
    };
    const auto resample = [&](Resample& s) {
      s.resample.finish();
      if (s.timeConv) f(*s.timeConv);
    };
    f(postQuant);
    f(decoder.convIn);
    f(decoder.convOut);
    mid(decoder.mid);
    for (UpBlock& u : decoder.ups) {
      for (Resnet& r : u.resnets) resnet(r);
      if (u.upsampler) resample(*u.upsampler);
    }
    // Encoder layers were never initialised in this case, so their weights are undefined and
    // cannot be permuted.
    if (!withEncoder) return;
    f(quant);
    f(encoder.convIn);
    f(encoder.convOut);
    mid(encoder.mid);
    for (DownBlock& d : encoder.downs) {
      for (Resnet& r : d.resnets) resnet(r);
      if (d.downsampler) resample(*d.downsampler);
    }
  }

  // Turns [B, zDim, T, h, w] latents into frames that are still patchified, with 12 channels. With
  // a null cache all of T goes through in one pass; otherwise x is one chunk and the caller has
  // set the cache index to 0.
  at::Tensor decode(at::Tensor x, VAECache* cache, bool firstChunk) const {
    x = decoder.convIn.cached(x, cache);
    x = decoder.mid(x, cache);
    const auto tail = [&](at::Tensor f) { return decoder.convOut.cached(at::silu(decoder.normOut(f)), cache); };
    if (cache == nullptr) {
      for (const UpBlock& u : decoder.ups) x = u(x, nullptr, firstChunk);
      return tail(x);
    }
    // Finds the last block that doubles time. Blocks up to it need the whole chunk; after it the
    // frame count is fixed, so the rest can go frame by frame. If no block doubles time, last
    // stays −1 and every block runs that way.
    std::int64_t last = -1;
    for (std::size_t k = 0; k < decoder.ups.size(); ++k)
      if (decoder.ups[k].temporalUp && decoder.ups[k].upsampler) last = static_cast<std::int64_t>(k);
    for (std::int64_t k = 0; k <= last; ++k) x = decoder.ups[static_cast<std::size_t>(k)](x, cache, firstChunk);
    // The high-resolution tail runs one output frame at a time over the
    // same cache slots, its causal context flowing from frame to frame.
    const std::size_t base = cache->index;
    std::vector<at::Tensor> frames;
    for (std::int64_t j = 0; j < x.size(2); ++j) {
      // Rewinding to the first tail slot makes each frame reuse the slots its predecessor just
      // updated; without it every frame would open new slots and lose its past.
      cache->index = base;
      at::Tensor f = x.narrow(2, j, 1);
      for (std::size_t k = static_cast<std::size_t>(last + 1); k < decoder.ups.size(); ++k)
        f = decoder.ups[k](f, cache, firstChunk);
      frames.push_back(tail(f));
    }
    return frames.size() == 1 ? frames[0] : at::cat(frames, 2);
  }

  // Runs one chunk with the caller having reset the cache index; the layer order here fixes which
  // slot belongs to which layer.
  at::Tensor encode(at::Tensor x, VAECache* cache) const {
    x = encoder.convIn.cached(x, cache);
    for (const DownBlock& d : encoder.downs) x = d(x, cache);
    x = encoder.mid(x, cache);
    return encoder.convOut.cached(at::silu(encoder.normOut(x)), cache);
  }
};

WanVAE::WanVAE(VAEConfig c, bool withEncoder) : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.config = c;
  p.withEncoder = withEncoder;
  p.postQuant.init(module, "post_quant_conv", c.zDim, c.zDim, 1, 1, 1, 0, 0);
  const std::vector<std::int64_t> mult = {1, 2, 4, 4};
  {
    // Channel widths from the deepest level outwards: 4, 4, 4, 2 and 1 times decoderDim. Block k
    // maps dims[k] to dims[k + 1], which makes four blocks.
    std::vector<std::int64_t> dims = {c.decoderDim * mult.back()};
    for (auto it = mult.rbegin(); it != mult.rend(); ++it) dims.push_back(c.decoderDim * *it);
    // Two blocks double time and three double space, so one latent frame after the first becomes
    // four, and a latent pixel becomes 8 × 8 before unpatchifying doubles it again.
    const std::vector<bool> temporalUp = {true, true, false};
    p.decoder.convIn.init(module, "decoder.conv_in", c.zDim, dims[0], 3, 3, 1, 2, 1);
    p.decoder.mid.init(module, "decoder.mid_block", dims[0]);
    // Blocks, and below their resnets, are sized before init registers addresses inside them,
    // because a later resize could move the tensors.
    p.decoder.ups.resize(dims.size() - 1);
    for (std::size_t k = 0; k + 1 < dims.size(); ++k) {
      UpBlock& u = p.decoder.ups[k];
      const std::string path = "decoder.up_blocks." + std::to_string(k);
      u.inDim = dims[k];
      u.outDim = dims[k + 1];
      u.temporalUp = k < temporalUp.size() && temporalUp[k];
      u.resnets.resize(3);
      for (std::size_t j = 0; j < 3; ++j)
        u.resnets[j].init(module, path + ".resnets." + std::to_string(j), j == 0 ? u.inDim : u.outDim, u.outDim);
      if (k + 1 < mult.size()) {
        u.upsampler.emplace();
        u.upsampler->init(module, path + ".upsampler", u.outDim, u.temporalUp ? Mode::upsample3d : Mode::upsample2d);
      }
    }
    p.decoder.normOut.init(module, "decoder.norm_out", dims.back());
    // 12 outputs are 3 colour channels times the 2 × 2 patch that wanUnpatchify spreads out.
    p.decoder.convOut.init(module, "decoder.conv_out", dims.back(), 12, 3, 3, 1, 2, 1);
  }
  // Without the encoder its parameters are never registered, so encode() must not be called on
  // such an instance.
  if (!withEncoder) return;
  // The encoder emits twice zDim channels, of which encode() keeps the first half after quant.
  const std::int64_t z2 = 2 * c.zDim;
  p.quant.init(module, "quant_conv", z2, z2, 1, 1, 1, 0, 0);
  std::vector<std::int64_t> dims = {c.encoderDim};
  for (const std::int64_t m : mult) dims.push_back(c.encoderDim * m);
  const std::vector<bool> temporalDown = {false, true, true};
  p.encoder.convIn.init(module, "encoder.conv_in", 12, dims[0], 3, 3, 1, 2, 1);
  p.encoder.downs.resize(mult.size());
  for (std::size_t i = 0; i < mult.size(); ++i) {
    DownBlock& d = p.encoder.downs[i];
    const std::string path = "encoder.down_blocks." + std::to_string(i);
    d.inDim = dims[i];
    d.outDim = dims[i + 1];
    d.temporalDown = i < temporalDown.size() && temporalDown[i];
    d.down = i + 1 < mult.size();
    d.resnets.resize(2);
    for (std::size_t j = 0; j < 2; ++j)
      d.resnets[j].init(module, path + ".resnets." + std::to_string(j), j == 0 ? d.inDim : d.outDim, d.outDim);
    if (d.down) {
      d.downsampler.emplace();
      d.downsampler->init(module, path + ".downsampler", d.outDim,
                          d.temporalDown ? Mode::downsample3d : Mode::downsample2d);
    }
  }
  p.encoder.mid.init(module, "encoder.mid_block", dims.back());
  p.encoder.normOut.init(module, "encoder.norm_out", dims.back());
  p.encoder.convOut.init(module, "encoder.conv_out", dims.back(), z2, 3, 3, 1, 2, 1);
}

// Defined here, where Parts is a complete type, as unique_ptr needs that to delete it.
WanVAE::~WanVAE() = default;

// Must run once the weights are loaded and before encode or decode, and again if they are
// replaced, since the convolutions read the rearranged kernels and not the loaded weights.
void WanVAE::finishLoading() {
  parts_->forEachConv([](CausalConv& c) { c.finish(); });
}

// Takes channels-last pixels [B, T, H, W, 3] and returns normalised channels-last latents, one for
// the first frame and one for each further group of four.
at::Tensor WanVAE::encode(const at::Tensor& pixels) const {
  const Parts& p = *parts_;
  const at::Tensor x = wanPatchify(pixels.to(at::kFloat)).permute({0, 4, 1, 2, 3});
  VAECache cache;
  std::vector<at::Tensor> latents;
  const std::int64_t T = x.size(2);
  for (std::int64_t i = 0; i < 1 + (T - 1) / 4; ++i) {
    // The first chunk is frame 0 alone and later ones hold four frames. T = 9 gives [0, 1), [1, 5)
    // and [5, 9); T = 10 gives the same three, so frames short of a full group of four are not
    // encoded.
    const std::int64_t from = i == 0 ? 0 : 4 * i - 3;
    const std::int64_t to = i == 0 ? 1 : std::min<std::int64_t>(4 * i + 1, T);
    cache.index = 0;
    latents.push_back(p.encode(x.narrow(2, from, to - from), &cache));
  }
  // quant is a 1 × 1 × 1 convolution without time context, so it can run once over the joined
  // latents.
  at::Tensor h = p.quant(latents.size() == 1 ? latents[0] : at::cat(latents, 2));
  h = h.narrow(1, 0, p.config.zDim).permute({0, 2, 3, 4, 1});
  return normalizeLatents(h);
}

// Calls onFrames once per latent frame, in order, with channels-last pixels clamped to [−1, 1].
// The first call brings one frame and later ones four, so three latent frames yield 1 + 4 + 4 = 9.
void WanVAE::decode(const at::Tensor& latents, const std::function<void(const at::Tensor&)>& onFrames) const {
  const Parts& p = *parts_;
  const at::Tensor z = p.postQuant(denormalizeLatents(latents.to(at::kFloat)).permute({0, 4, 1, 2, 3}));
  VAECache cache;
  for (std::int64_t i = 0; i < z.size(2); ++i) {
    // Each chunk walks the layers from the first slot again, while the slot contents carry over; a
    // fresh cache per call keeps clips apart.
    cache.index = 0;
    const at::Tensor y = p.decode(z.narrow(2, i, 1), &cache, i == 0);
    onFrames(at::clamp(wanUnpatchify(y.permute({0, 2, 3, 4, 1})), -1.0, 1.0).contiguous());
  }
}

}  // namespace tolvane::wan

namespace tolvane::wan {

// Decodes all latent frames in one uncached pass and returns them together, so memory grows with
// clip length. Passing true keeps the first frame single in both time-doubling blocks: three
// latent frames become 5, then 9.
at::Tensor WanVAE::decodeWhole(const at::Tensor& latents) const {
  const Parts& p = *parts_;
  const at::Tensor z = p.postQuant(denormalizeLatents(latents.to(latents.scalar_type())).permute({0, 4, 1, 2, 3}));
  const at::Tensor y = p.decode(z, nullptr, true);
  return at::clamp(wanUnpatchify(y.permute({0, 2, 3, 4, 1})), -1.0, 1.0);
}

}  // namespace tolvane::wan
