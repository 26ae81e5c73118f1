// The speech network's decoder and vocoder: the convolutional STFT, the
// harmonic-plus-noise excitation, the iSTFTNet generator and the decoder that
// feeds it.
#include <ATen/ATen.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "packages/voxmere/kokoro_layers.h"
#include "packages/voxmere/random_source.h"

namespace tolvane::voxmere::nn {
namespace {

// Turns the acoustic features, pitch and energy of an utterance into audio samples. Decoder blends
// the three at frame rate and hands its features, with the unreduced pitch curve, to Generator,
// which stretches pitch to sample rate, builds a harmonic-plus-noise wave from it, and feeds that
// wave's STFT into every upsampling stage. The last stage predicts a magnitude and phase that
// ConvSTFT turns back into samples. Tensors between layers are [batch, time, channels], and the
// lengths of the two paths must agree at each addition. Random draws come from one caller-supplied
// source in a fixed order, and `collect` registers the weights under dotted names.
Tensor hostTensor(std::vector<float> values, at::IntArrayRef shape) {
  Tensor t = at::empty(shape, at::kFloat);
  // The shape must hold exactly `values.size()` elements, since the copy runs on the vector's
  // length and not on the tensor's.
  std::copy(values.begin(), values.end(), t.data_ptr<float>());
  return t;
}

// An empty list gives 1, so a product over no rates leaves a length unchanged.
std::int64_t productOf(const std::vector<std::int64_t>& values) {
  std::int64_t product = 1;
  for (std::int64_t v : values) product *= v;
  return product;
}

}  // namespace

// ---- Convolutional STFT.

std::vector<float> hannWindow(std::int64_t winLength, std::int64_t nFFT) {
  // Periodic Hann: the divisor is winLength, not winLength - 1, so the window starts at 0 but does
  // not return to it. Length 4 gives 0, 0.5, 1, 0.5.
  std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(winLength, 0)));
  for (std::int64_t i = 0; i < winLength; ++i) {
    window[static_cast<std::size_t>(i)] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(winLength)));
  }
  window.resize(static_cast<std::size_t>(nFFT), 0.0f);  // cut to N, or zeros appended (not centred)
  return window;
}

// Precomputes the transform as convolution kernels, one per frequency bin, with the window
// multiplied into both directions. A filter of 20 has 11 bins, so each kernel set is [11, 1, 20].
// Nothing here is learned, so these tensors are not registered as parameters.
ConvSTFT::ConvSTFT(std::int64_t filterLength, std::int64_t hopLength, std::int64_t winLength, bool center,
                   PaddingMode padMode)
    : nFFT_(filterLength), hop_(hopLength), freqBins_(filterLength / 2 + 1), center_(center), padMode_(padMode) {
  if (filterLength < 2 || hopLength < 1 || winLength < 1) throw std::invalid_argument("STFT lengths must be positive");
  window_ = hannWindow(winLength, filterLength);
  const std::int64_t n = nFFT_, bins = freqBins_;
  std::vector<float> fr(bins * n), fi(bins * n), br(bins * n), bi(bins * n);
  for (std::int64_t i = 0; i < bins; ++i) {
    // The inverse of a one-sided spectrum: every bin but 0 and N/2 stands
    // for itself and its mirror, so it counts twice.
    const double scale = (i == 0 || 2 * i == n ? 1.0 : 2.0) / static_cast<double>(n);
    for (std::int64_t j = 0; j < n; ++j) {
      const double theta = static_cast<double>(i * j) * 2.0 * std::numbers::pi / static_cast<double>(n);
      const double w = static_cast<double>(window_[static_cast<std::size_t>(j)]);
      const std::size_t at = static_cast<std::size_t>(i * n + j);
      fr[at] = static_cast<float>(std::cos(theta) * w);
      // The forward kernel carries the minus sign of e^(-i theta). The inverse kernel below keeps
      // plain sine, and `inverse` subtracts its result instead; the two signs must change
      // together.
      fi[at] = static_cast<float>(-(std::sin(theta) * w));
      // Stored as transposed-convolution weights [in = bin, out = 1, tap = sample].
      br[at] = static_cast<float>(scale * (std::cos(theta) * w));
      bi[at] = static_cast<float>(scale * (std::sin(theta) * w));
    }
  }
  forwardReal_ = hostTensor(std::move(fr), {bins, 1, n});
  forwardImag_ = hostTensor(std::move(fi), {bins, 1, n});
  backwardReal_ = hostTensor(std::move(br), {bins, 1, n});
  backwardImag_ = hostTensor(std::move(bi), {bins, 1, n});
}

// Returns magnitude and phase, each [batch, frames, bins]. With centring and an even filter, l
// samples give l / hop + 1 frames: 600 samples at filter 20 and hop 5 are padded to 620 and give
// 121.
std::pair<Tensor, Tensor> ConvSTFT::transform(const Tensor& x) const {
  if (x.dim() != 2) throw std::invalid_argument("STFT input must be [batch, samples]");
  Tensor padded = x;
  if (center_) {
    const std::int64_t p = nFFT_ / 2;
    const std::int64_t b = x.size(0), l = x.size(1);
    if (l < 1) throw std::invalid_argument("STFT input has no samples");
    Tensor front, back;
    if (padMode_ == PaddingMode::replicate) {
      // Repeats the edge samples as views, which costs no copy until the concatenation.
      front = x.narrow(1, 0, 1).expand({b, p});
      back = x.narrow(1, l - 1, 1).expand({b, p});
    } else {
      front = back = at::zeros({b, p}, x.options());
    }
    padded = at::cat({front, x, back}, 1);
  }
  const Tensor input = padded.unsqueeze(1);  // [B, 1, Lp]
  const Tensor re = at::conv1d(input, forwardReal_, {}, {hop_}).transpose(1, 2);
  const Tensor im = at::conv1d(input, forwardImag_, {}, {hop_}).transpose(1, 2);
  // The small term keeps the root above zero in silent bins, where the magnitude becomes about
  // 1e-7.
  return {at::sqrt(re * re + im * im + 1e-14), at::atan2(im, re)};
}

// Rebuilds samples by overlap-add: the transposed convolutions place each frame one hop after the
// last and sum where they overlap. The sum is not divided by the windows' energy, so its level
// depends on the window and hop.
Tensor ConvSTFT::inverse(const Tensor& magnitude, const Tensor& phase, std::int64_t length) const {
  if (magnitude.dim() != 3 || phase.dim() != 3) throw std::invalid_argument("inverse STFT inputs must be 3-D");
  const Tensor re = (magnitude * at::cos(phase)).transpose(1, 2);  // [B, Fb, F]
  const Tensor im = (magnitude * at::sin(phase)).transpose(1, 2);
  const Tensor yr = at::conv_transpose1d(re, backwardReal_, {}, {hop_});
  const Tensor yi = at::conv_transpose1d(im, backwardImag_, {}, {hop_});
  // The real part of (re + i im) * e^(i theta) is re cos - im sin, hence the subtraction.
  Tensor y = (yr - yi).squeeze(1);  // [B, Ly]
  if (center_) {
    const std::int64_t p = nFFT_ / 2;
    const std::int64_t ly = y.size(1);
    // Removes the half filter that centring added at each end: 121 frames at hop 5 and filter 20
    // give 620 samples, cut to 600. The max turns a signal shorter than both margins into an empty
    // one instead of a negative length.
    y = y.narrow(1, p, std::max(p, ly - p) - p);
  }
  // A negative length keeps everything; one beyond the end shortens nothing and adds no padding.
  if (length >= 0) y = y.narrow(1, 0, std::min(y.size(1), length));
  return y;
}

// ---- Harmonic-plus-noise source.

std::vector<float> interpolate1D(const std::vector<float>& values, std::int64_t count) {
  const auto n = static_cast<std::int64_t>(values.size());
  if (n < 1) throw std::invalid_argument("nothing to interpolate");
  if (count == n) return values;
  if (count < 2) return {values[0]};
  std::vector<float> out(static_cast<std::size_t>(count));
  const float scale = static_cast<float>(n) / static_cast<float>(count);
  for (std::int64_t i = 0; i < count; ++i) {
    const float pos = scale * (static_cast<float>(i) + 0.5f) - 0.5f;
    const auto i0 = static_cast<std::int64_t>(std::floor(pos));
    // Only the index is clamped, not `pos`, so before the first centre `frac` is negative and the
    // first segment is extended backwards, while past the last centre both indices coincide and
    // the value holds. {0, 10} resampled to 4 gives -2.5, 2.5, 7.5, 10.
    const std::int64_t ic = std::max<std::int64_t>(i0, 0);
    const std::int64_t i1 = std::min(ic + 1, n - 1);
    const float frac = pos - static_cast<float>(ic);
    out[static_cast<std::size_t>(i)] =
        (1.0f - frac) * values[static_cast<std::size_t>(ic)] + frac * values[static_cast<std::size_t>(i1)];
  }
  return out;
}

// Builds one sine per harmonic, the fundamental included, for each sample. Phase is accumulated at
// frame rate and then interpolated back to sample rate, so the running sum has one step per frame
// rather than per sample.
SineGen::Result SineGen::operator()(const Tensor& f0In, RandomSource& random) const {
  if (f0In.dim() != 3 || f0In.size(2) != 1 || f0In.size(1) < 1)
    throw std::invalid_argument("pitch series must be [batch, samples >= 1, 1]");
  // The loops below index raw memory row by row, which needs contiguous float data; this local
  // also keeps that memory alive.
  const Tensor f0 = f0In.to(at::kFloat).contiguous();
  const std::int64_t b = f0.size(0), l = f0.size(1), d = harmonicNum + 1;
  const float* pitch = f0.data_ptr<float>();
  const float sr = static_cast<float>(samplingRate);

  std::vector<float> uv(static_cast<std::size_t>(b * l));
  // The comparison is strict: a pitch equal to the threshold counts as unvoiced.
  for (std::int64_t i = 0; i < b * l; ++i) uv[i] = voicedThreshold < pitch[i] ? 1.0f : 0.0f;

  Tensor sines = at::empty({b, l, d}, at::kFloat);
  Tensor noise = at::empty({b, l, d}, at::kFloat);
  float* sine = sines.data_ptr<float>();
  float* noiseOut = noise.data_ptr<float>();

  const std::int64_t s = upsampleScale >= 2 ? upsampleScale : 1;
  // At least one frame, so a series shorter than one frame still gets a phase.
  const std::int64_t frames = std::max<std::int64_t>(l / s, 1);
  std::vector<float> rad(static_cast<std::size_t>(l));
  std::vector<float> phase(static_cast<std::size_t>(frames));
  for (std::int64_t bi = 0; bi < b; ++bi) {
    // The overtones' random starting phases, drawn first for the whole row.
    std::vector<float> initial(static_cast<std::size_t>(d), 0.0f);
    for (std::int64_t k = 1; k < d; ++k) initial[k] = random.uniform();
    for (std::int64_t k = 0; k < d; ++k) {
      for (std::int64_t t = 0; t < l; ++t) {
        // Harmonic k + 1 advances this many cycles per sample, with whole turns dropped. 240 Hz at
        // 24000 Hz is 0.01 for the fundamental and 0.02 for the first overtone.
        const float cycles = pitch[bi * l + t] * static_cast<float>(k + 1) / sr;
        rad[t] = cycles - std::floor(cycles);
      }
      rad[0] += initial[k];
      const std::vector<float> perFrame = interpolate1D(rad, frames);
      float acc = 0.0f;
      for (std::int64_t f = 0; f < frames; ++f) {
        acc = acc + perFrame[f];
        // Turns cycles per sample into radians per frame: 0.01 cycles at a scale of 300 is 3 full
        // turns for each frame.
        phase[f] = (acc + acc) * 3.1415925f * static_cast<float>(upsampleScale);
      }
      const std::vector<float> perSample = interpolate1D(phase, l);
      for (std::int64_t t = 0; t < l; ++t) sine[(bi * l + t) * d + k] = sineAmp * std::sin(perSample[t]);
    }
  }
  // Runs after every row's phases are drawn, one normal value per harmonic and sample whether
  // voiced or not. Reordering these loops or skipping draws would change the output for a given
  // seed.
  for (std::int64_t i = 0; i < b * l; ++i) {
    // Voiced samples get faint noise and unvoiced ones a third of the sine amplitude: with the
    // Generator's 0.1 and 0.003, that is 0.003 against about 0.033.
    const float amp = noiseStd * uv[i] + (sineAmp / 3.0f) * (1.0f - uv[i]);
    for (std::int64_t k = 0; k < d; ++k) {
      const float n = amp * random.standardNormal();
      noiseOut[i * d + k] = n;
      // The sine is computed for unvoiced samples too and masked out here, leaving noise alone.
      sine[i * d + k] = n + uv[i] * sine[i * d + k];
    }
  }
  return {sines, hostTensor(std::move(uv), {b, l, 1}), noise};
}

SourceModuleHnNSF::SourceModuleHnNSF(std::int64_t samplingRate, std::int64_t upsampleScale, std::int64_t harmonicNum,
                                     float sineAmp, float addNoiseStd, float voicedThreshold)
    : sineGen{samplingRate, upsampleScale, harmonicNum, sineAmp, addNoiseStd, voicedThreshold},
      linear(harmonicNum + 1, 1) {}

// A learned mix reduces the harmonics to one channel, and tanh bounds the wave to [-1, 1].
Tensor SourceModuleHnNSF::operator()(const Tensor& f0, RandomSource& random) const {
  return at::tanh(linear(sineGen(f0, random).sines));
}

void SourceModuleHnNSF::collect(const std::string& prefix, Params& params) {
  linear.collect(prefix + "l_linear.", params);
}

// ---- Generator.

AdaINResBlock1::AdaINResBlock1(std::int64_t channels, std::int64_t kernelSize,
                               const std::vector<std::int64_t>& dilations, std::int64_t styleDim) {
  for (std::int64_t d : dilations) {
    // This padding keeps the length for odd kernels, which the residual addition needs: kernel 7
    // at dilation 3 spans 19 samples and gets 9 on each side.
    convs1.emplace_back(channels, channels, kernelSize,
                        ConvSettings{.padding = (kernelSize * d - d) / 2, .dilation = d}, true, true);
    convs2.emplace_back(channels, channels, kernelSize, ConvSettings{.padding = (kernelSize - 1) / 2}, true, true);
    adain1.emplace_back(styleDim, channels);
    adain2.emplace_back(styleDim, channels);
    alpha1.push_back(onesF({1, channels, 1}));
    alpha2.push_back(onesF({1, channels, 1}));
  }
}

namespace {
// t + sin(a t)^2 / a with a per-channel a given as [1, C, 1].
Tensor snake(const Tensor& t, const Tensor& alpha) {
  // Moves the channel axis last, [1, 1, C], to broadcast over [batch, time, channels]. Alpha
  // divides below, so it must not be zero.
  const Tensor a = alpha.transpose(1, 2);
  const Tensor s = at::sin(a * t);
  return t + (s * s) / a;
}
}  // namespace

Tensor AdaINResBlock1::operator()(const Tensor& xIn, const Tensor& style) const {
  Tensor x = xIn;
  for (std::size_t i = 0; i < convs1.size(); ++i) {
    Tensor t = convs1[i](snake(adain1[i](x, style), alpha1[i]));
    t = convs2[i](snake(adain2[i](t, style), alpha2[i]));
    // Each dilation's pair of convolutions adds to the running signal, so the next pair sees the
    // earlier ones' result.
    x = x + t;
  }
  return x;
}

void AdaINResBlock1::collect(const std::string& prefix, Params& params) {
  for (std::size_t i = 0; i < convs1.size(); ++i) {
    const std::string n = std::to_string(i);
    convs1[i].collect(prefix + "convs1." + n + ".", params);
    convs2[i].collect(prefix + "convs2." + n + ".", params);
    adain1[i].collect(prefix + "adain1." + n + ".", params);
    adain2[i].collect(prefix + "adain2." + n + ".", params);
    // The address points into the vector, so the alpha lists must not grow while registered
    // parameters are in use.
    params.registerParameter(prefix + "alpha1." + n, &alpha1[i]);
    params.registerParameter(prefix + "alpha2." + n, &alpha2[i]);
  }
}

// Each stage halves the channels and multiplies the length by its rate. The rates times the
// inverse STFT's hop give the samples per input frame: rates 10 and 6 with hop 5 make 300.
Generator::Generator(std::int64_t styleDim, const KokoroConfig::ISTFTNet& c)
    : upsampleFactor(c.genIstftHopSize * productOf(c.upsampleRates)),
      source(24000, upsampleFactor, 8, 0.1f, 0.003f, 10.0f),
      convPost(c.upsampleInitialChannel >> c.upsampleRates.size(), c.genIstftNFFT + 2, 7, ConvSettings{.padding = 3},
               true, true),
      numKernels(static_cast<std::int64_t>(c.resblockKernelSizes.size())),
      stft(c.genIstftNFFT, c.genIstftHopSize, c.genIstftNFFT) {
  const auto& rates = c.upsampleRates;
  const std::size_t m = rates.size();
  if (c.upsampleKernelSizes.size() != m || c.resblockDilationSizes.size() != c.resblockKernelSizes.size() ||
      numKernels < 1 || m < 1 || m > 16 || c.genIstftNFFT % 2 != 0)
    throw std::invalid_argument("vocoder settings do not fit together");
  const std::int64_t n = c.genIstftNFFT;
  for (std::size_t i = 0; i < m; ++i) {
    const std::int64_t channelsIn = c.upsampleInitialChannel >> i;
    const std::int64_t channels = c.upsampleInitialChannel >> (i + 1);
    if (i + 1 < m) {
      // The excitation's spectrum already has the last stage's time resolution, so earlier stages
      // shrink it by the rates still to come. With rates 10 and 6, 121 spectral frames become 20
      // at the first stage (stride 6, kernel 12, padding 3), matching 2 input frames times 10.
      const std::int64_t f = productOf(std::vector<std::int64_t>(rates.begin() + static_cast<long>(i) + 1, rates.end()));
      noiseConvs.emplace_back(n + 2, channels, 2 * f, ConvSettings{.stride = f, .padding = (f + 1) / 2}, true, false);
      noiseRes.emplace_back(channels, 7, std::vector<std::int64_t>{1, 3, 5}, styleDim);
    } else {
      noiseConvs.emplace_back(n + 2, channels, 1, ConvSettings{}, true, false);
      noiseRes.emplace_back(channels, 11, std::vector<std::int64_t>{1, 3, 5}, styleDim);
    }
    const std::int64_t u = c.upsampleKernelSizes[i];
    // With an even difference between kernel and rate, this padding makes the output exactly rate
    // times the input: kernel 20 at rate 10 takes 5 on each side.
    ups.emplace_back(channelsIn, channels, u, ConvSettings{.stride = rates[i], .padding = (u - rates[i]) / 2}, true,
                     true);
    // One flat list, stage by stage: block j of stage i sits at i * numKernels + j, which the
    // forward pass and the registered names both rely on.
    for (std::size_t j = 0; j < c.resblockKernelSizes.size(); ++j)
      resblocks.emplace_back(channels, c.resblockKernelSizes[j], c.resblockDilationSizes[j], styleDim);
  }
}

Tensor Generator::operator()(const Tensor& xIn, const Tensor& style, const Tensor& f0, RandomSource& random) const {
  // Holds each pitch value for upsampleFactor samples, so the excitation is as long as the audio
  // to be made.
  const Tensor fu = f0.unsqueeze(-1).repeat_interleave(upsampleFactor, 1);  // [B, L, 1]
  const Tensor harmonic = source(fu, random).squeeze(-1);                  // [B, L]
  const auto [magnitude, phase] = stft.transform(harmonic);
  const Tensor spectral = at::cat({magnitude, phase}, -1);  // [B, F, n + 2]
  Tensor x = xIn;
  const std::size_t m = ups.size();
  for (std::size_t i = 0; i < m; ++i) {
    x = at::leaky_relu(x, 0.1);
    const Tensor xs = noiseRes[i](noiseConvs[i](spectral), style);
    x = ups[i](x);
    // A centred STFT has one frame more than the upsampled features, 121 against 120 in the
    // example of rates 10 and 6, so one step is added on the left before the sum. The inverse
    // STFT's trimming takes that extra frame's hop off again.
    if (i + 1 == m) x = reflectionPadLeft(x, 1);
    x = x + xs;
    Tensor acc = resblocks[i * numKernels](x, style);
    for (std::int64_t j = 1; j < numKernels; ++j) acc = acc + resblocks[i * numKernels + j](x, style);
    // Averaging keeps the level independent of how many kernel sizes run in parallel.
    x = acc / static_cast<float>(numKernels);
  }
  x = convPost(at::leaky_relu(x, 0.01));
  const std::int64_t bins = stft.freqBins();
  // The first half of the nFFT + 2 channels is a log magnitude, so exp makes it positive; the
  // second half is the phase, which sin limits to [-1, 1] radians.
  const Tensor spec = at::exp(x.narrow(-1, 0, bins));
  const Tensor ph = at::sin(x.narrow(-1, bins, bins));
  return stft.inverse(spec, ph);
}

void Generator::collect(const std::string& prefix, Params& params) {
  source.collect(prefix + "m_source.", params);
  // The three lists each have one entry per stage, so one index serves them all.
  for (std::size_t i = 0; i < noiseConvs.size(); ++i) {
    noiseConvs[i].collect(prefix + "noise_convs." + std::to_string(i) + ".", params);
    noiseRes[i].collect(prefix + "noise_res." + std::to_string(i) + ".", params);
    ups[i].collect(prefix + "ups." + std::to_string(i) + ".", params);
  }
  for (std::size_t i = 0; i < resblocks.size(); ++i)
    resblocks[i].collect(prefix + "resblocks." + std::to_string(i) + ".", params);
  convPost.collect(prefix + "conv_post.", params);
}

// ---- Decoder.

Decoder::Decoder(std::int64_t dimIn, std::int64_t styleDim, const KokoroConfig::ISTFTNet& settings)
    : encode(dimIn + 2, 1024, styleDim, false),
      F0Conv(1, 1, 3, ConvSettings{.stride = 2, .padding = 1}, true, true),
      NConv(1, 1, 3, ConvSettings{.stride = 2, .padding = 1}, true, true),
      asrRes(dimIn, 64, 1, ConvSettings{}, true, true),
      generator(styleDim, settings) {
  // The last decoder block below puts out 512 channels, which the first upsampling layer must
  // accept.
  if (settings.upsampleInitialChannel != 512) throw std::invalid_argument("the vocoder must start from 512 channels");
  // 1090 inputs are the 1024 features plus 64 from `asrRes` and one channel each of pitch and
  // energy.
  decode.emplace_back(1090, 1024, styleDim, false);
  decode.emplace_back(1090, 1024, styleDim, false);
  decode.emplace_back(1090, 1024, styleDim, false);
  decode.emplace_back(1090, 512, styleDim, true);
}

Tensor Decoder::operator()(const Tensor& asr, const Tensor& F0Curve, const Tensor& N, const Tensor& style,
                           RandomSource& random) const {
  // Pitch and energy come with two values per `asr` frame; stride 2 halves them, 20 values to 10,
  // so that they can be joined with it.
  const Tensor F0 = F0Conv(F0Curve.unsqueeze(-1));
  const Tensor energy = NConv(N.unsqueeze(-1));
  Tensor x = encode(at::cat({asr, F0, energy}, -1), style);
  const Tensor residual = asrRes(asr);
  bool reinject = true;
  for (const AdainResBlk1d& block : decode) {
    // The side inputs are joined only up to the upsampling block, because they stay at the `asr`
    // frame rate and would no longer match its longer output.
    if (reinject) x = at::cat({x, residual, F0, energy}, -1);
    x = block(x, style);
    if (block.upsample) reinject = false;
  }
  // The generator takes the original curve, not the halved `F0`, since its features now run at the
  // curve's rate.
  return generator(x, style, F0Curve, random);
}

void Decoder::collect(const std::string& prefix, Params& params) {
  encode.collect(prefix + "encode.", params);
  for (std::size_t i = 0; i < decode.size(); ++i) decode[i].collect(prefix + "decode." + std::to_string(i) + ".", params);
  F0Conv.collect(prefix + "F0_conv.", params);
  NConv.collect(prefix + "N_conv.", params);
  asrRes.collect(prefix + "asr_res.conv.", params);
  generator.collect(prefix + "generator.", params);
}

}  // namespace tolvane::voxmere::nn
