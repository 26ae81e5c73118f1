// The UniPC sampler and the checkpoint key remaps.
#include <ATen/ATen.h>

#include <cmath>
#include <limits>

#include "compute-service/WanVideo/wan_networks.h"

namespace tolvane::wan {

// Falls as sigma rises: 0.8 gives about -1.386, 0.5 gives 0. The ends return infinities explicitly
// instead of dividing by zero or taking log(0); callers test for them with isfinite or a zero
// sigma.
double logSNR(double sigma) {
  if (sigma >= 1.0) return -std::numeric_limits<double>::infinity();
  if (sigma <= 0.0) return std::numeric_limits<double>::infinity();
  return std::log((1.0 - sigma) / sigma);
}

// Must run before the first step, and again before the sampler is reused: it clears the history,
// which would otherwise mix one run's outputs into the next. predict reads s_[i + 1], so the
// schedule needs one entry more than there are steps.
void UniPCScheduler::setTimesteps(std::int64_t steps, double shift) {
  sigmas_ = sigmaSchedule(steps, shift, 1000);
  timesteps_ = timestepSchedule(sigmas_, 1000);
  s_.assign(sigmas_.begin(), sigmas_.end());
  stepIndex_ = 0;
  lowerOrderNums_ = 0;
  numSteps_ = steps;
  modelOutputs_[0] = at::Tensor();
  modelOutputs_[1] = at::Tensor();
  lastSample_ = at::Tensor();
  thisOrder_ = 1;
}

// Gaussian elimination followed by back substitution; the arguments are taken by value because
// both are overwritten. For rows {1, 1} and {-1, 1} with b = {3, 1}, elimination leaves {0, 2} and
// 4, so x is {1, 2}. A singular matrix is not detected.
std::vector<double> UniPCScheduler::solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Picks the row with the largest entry in this column as pivot, which avoids dividing by a
    // zero or tiny value when another row has a better one.
    std::size_t p = i;
    for (std::size_t r = i + 1; r < n; ++r)
      if (std::fabs(a[r][i]) > std::fabs(a[p][i])) p = r;
    std::swap(a[i], a[p]);
    std::swap(b[i], b[p]);
    if (i + 1 == n) continue;
    for (std::size_t j = i + 1; j < n; ++j) {
      const double f = a[j][i] / a[i][i];
      for (std::size_t k = i; k < n; ++k) a[j][k] -= f * a[i][k];
      b[j] -= f * b[i];
    }
  }
  std::vector<double> x(n, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    double sum = b[i];
    for (std::size_t k = i + 1; k < n; ++k) sum -= a[i][k] * x[k];
    x[i] = sum / a[i][i];
  }
  return x;
}

// Call once per timestep, in order. It first refines the sample that the previous call predicted,
// then predicts the next one, so each model output serves both without an extra network run.
at::Tensor UniPCScheduler::step(const at::Tensor& modelOutput, const at::Tensor& sample) {
  const std::int64_t i = stepIndex_;
  // Converts the model's output to an estimate of the clean sample: sample 1.0, output 0.5 and
  // sigma 0.8 give 0.6.
  const at::Tensor x0 = sample - modelOutput * s_[static_cast<std::size_t>(i)];
  at::Tensor current = sample;
  // Has to come before the history shifts: correct expects modelOutputs_[1] to be the previous
  // step's estimate and thisOrder_ to be the order that step predicted with.
  if (i > 0 && lastSample_.defined()) current = correct(x0, lastSample_, sample, thisOrder_);
  modelOutputs_[0] = modelOutputs_[1];
  modelOutputs_[1] = x0;
  // The order is limited by the history gathered so far and by the steps left. Four steps use
  // orders 1, 2, 2, 1.
  thisOrder_ = static_cast<int>(std::min<std::int64_t>({numSteps_ - i, lowerOrderNums_ + 1, 2}));
  // Keeps the corrected sample, not the one passed in, as the starting point for the next
  // correction.
  lastSample_ = current;
  at::Tensor result = predict(x0, current, thisOrder_);
  if (lowerOrderNums_ < 2) ++lowerOrderNums_;
  stepIndex_ = i + 1;
  return result;
}

// Moves x from the current sigma to the next. step calls it after storing x0 in modelOutputs_[1]
// and before advancing stepIndex_, and both indices depend on that.
at::Tensor UniPCScheduler::predict(const at::Tensor& x0, const at::Tensor& x, int order) const {
  const auto i = static_cast<std::size_t>(stepIndex_);
  const double sigmaT = s_[i + 1], sigmaS0 = s_[i];
  // At sigma 0 the log ratio is infinite and no noise remains, so the clean estimate itself is the
  // result.
  if (sigmaT == 0.0) return x0;
  const at::Tensor& m0 = modelOutputs_[1];
  const double h = logSNR(sigmaT) - logSNR(sigmaS0);
  const double hPhi1 = std::expm1(-h);
  const double factor = (1.0 - sigmaT) * hPhi1;
  // A blend of the sample and the clean estimate: from sigma 0.8 to 0.5, h is about 1.386 and
  // factor is -0.375, giving 0.625 x + 0.375 m0. expm1 stays accurate when h is small.
  at::Tensor xt = x * (sigmaT / sigmaS0) - m0 * factor;
  if (order < 2) return xt;
  if (i == 0 || !modelOutputs_[0].defined()) return xt;
  const double rk = (logSNR(s_[i - 1]) - logSNR(sigmaS0)) / h;
  // If the step before started at sigma 1, its log ratio is negative infinity and rk is not
  // finite, so the first-order result stands.
  if (!std::isfinite(rk)) return xt;
  const at::Tensor d1 = (modelOutputs_[0] - m0) / rk;
  return xt - (d1 * 0.5) * factor;
}

// Repeats the move from the previous sigma to the current one, now that the model's estimate at
// its end is known. Here x is the sample that move started from, and thisSample is what the
// predictor made of it.
at::Tensor UniPCScheduler::correct(const at::Tensor& modelT, const at::Tensor& x, const at::Tensor& thisSample,
                                   int order) const {
  const auto i = static_cast<std::size_t>(stepIndex_);
  const double sigmaT = s_[i], sigmaS0 = s_[i - 1];
  if (sigmaT == 0.0) return thisSample;
  const at::Tensor& m0 = modelOutputs_[1];
  const double h = logSNR(sigmaT) - logSNR(sigmaS0);
  const double hh = -h;
  const double hPhi1 = std::expm1(hh);
  const double factor = (1.0 - sigmaT) * hPhi1;
  const at::Tensor xt = x * (sigmaT / sigmaS0) - m0 * factor;
  const at::Tensor d1t = modelT - m0;
  std::optional<double> rk;
  // The second-order form reads s_[i - 2], hence i >= 2, as well as an older output; otherwise rk
  // stays empty and the fixed weight 0.5 is used.
  if (order == 2 && i >= 2 && modelOutputs_[0].defined()) {
    const double r = (logSNR(s_[i - 2]) - logSNR(sigmaS0)) / h;
    if (std::isfinite(r)) rk = r;
  }
  if (!rk) return xt - (d1t * 0.5) * factor;
  const at::Tensor d1 = (modelOutputs_[0] - m0) / *rk;
  // The 2 × 2 system of the corrector's weights.
  const std::vector<double> rks = {*rk, 1.0};
  std::vector<std::vector<double>> r;
  std::vector<double> b;
  double hPhiK = hPhi1 / hh - 1.0;
  double factorial = 1.0;
  // Builds rows {1, 1} and {rk, 1}, with a right-hand side from successive terms of the
  // exponential's series. For hh = -1, b is about 0.582 and 0.418.
  for (int row = 1; row <= 2; ++row) {
    std::vector<double> line;
    for (const double v : rks) line.push_back(std::pow(v, row - 1));
    r.push_back(line);
    b.push_back(factorial * hPhiK / hPhi1);
    factorial *= row + 1;
    hPhiK = hPhiK / hh - 1.0 / factorial;
  }
  const std::vector<double> rho = solve(r, b);
  const at::Tensor sum = at::zeros_like(d1t) + d1 * rho[0] + d1t * rho[1];
  return xt - sum * factor;
}

// ---- Key remaps

namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern cannot
  // loop forever. The pattern must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

using Entry = array::Weights::Impl::Entry;

}  // namespace

array::Weights sanitizeT5(array::Weights checkpoint) {
  // All of these run in turn on a block key, so the longer relative_attention_bias pattern must
  // precede the plain SelfAttention one that is its prefix.
  // encoder.block.0.layer.0.SelfAttention.q.weight becomes blocks.0.attn.q.weight.
  static const std::vector<std::pair<std::string, std::string>> kBlockRules = {
      {"encoder.block.", "blocks."},
      {".layer.0.SelfAttention.relative_attention_bias.", ".pos_embedding.embedding."},
      {".layer.0.SelfAttention.", ".attn."},
      {".layer.0.layer_norm.", ".norm1."},
      {".layer.1.DenseReluDense.wi_0.", ".ffn.gate_proj."},
      {".layer.1.DenseReluDense.wi_1.", ".ffn.fc1."},
      {".layer.1.DenseReluDense.wo.", ".ffn.fc2."},
      {".layer.1.layer_norm.", ".norm2."}};
  array::Weights out;
  // Keys in ascending order: of the two embedding names "encoder.embed_tokens"
  // comes first and wins; both hold the same table in published checkpoints.
  for (auto& [key, entry] : checkpoint.impl().arrays) {
    std::string k = key;
    if (k == "shared.weight" || k == "encoder.embed_tokens.weight") {
      k = "token_embedding.weight";
    } else if (startsWith(k, "encoder.final_layer_norm.")) {
      replaceAll(k, "encoder.final_layer_norm.", "norm.");
    } else if (startsWith(k, "encoder.block.")) {
      for (const auto& [from, to] : kBlockRules) replaceAll(k, from, to);
    }
    // try_emplace keeps the entry already stored, which is what lets the first embedding name win.
    out.impl().arrays.try_emplace(k, std::move(entry));
  }
  return out;
}

array::Weights sanitizeVAE(array::Weights checkpoint, bool includeEncoder) {
  array::Weights out;
  for (auto& [key, entry] : checkpoint.impl().arrays) {
    // The prefix is matched at the start of the key, so one beginning with post_quant_conv. is
    // kept for decoding.
    if (!includeEncoder && (startsWith(key, "encoder.") || startsWith(key, "quant_conv."))) continue;
    std::string k = key;
    replaceAll(k, ".resample.1.", ".resample.");
    Entry e = std::move(entry);
    if (endsWith(k, ".weight")) {
      // Moves the input-channel axis from second to last: {16, 8, 3, 3, 3} becomes {16, 3, 3, 3,
      // 8}. Two-dimensional weights pass unchanged.
      if (e.tensor.dim() == 5) e.tensor = e.tensor.permute({0, 2, 3, 4, 1});
      else if (e.tensor.dim() == 4) e.tensor = e.tensor.permute({0, 2, 3, 1});
    } else if (endsWith(k, ".gamma")) {
      e.tensor = e.tensor.reshape({-1});
    }
    out.impl().arrays.insert_or_assign(k, std::move(e));
  }
  return out;
}

array::Weights sanitizeTransformer(array::Weights checkpoint) {
  // Only the first rule that matches is applied, so specific patterns come first: if .attn1.to_
  // preceded .attn1.to_out.0., the output layer would end up as .self_attn.out.0. instead of
  // .self_attn.o.
  static const std::vector<std::pair<std::string, std::string>> kRules = {
      {"condition_embedder.text_embedder.linear_1.", "text_embedding_0."},
      {"condition_embedder.text_embedder.linear_2.", "text_embedding_1."},
      {"condition_embedder.time_embedder.linear_1.", "time_embedding_0."},
      {"condition_embedder.time_embedder.linear_2.", "time_embedding_1."},
      {"condition_embedder.time_proj.", "time_projection."},
      {"patch_embedding.", "patch_embedding_proj."},
      {"proj_out.", "head.head."},
      {".attn1.to_out.0.", ".self_attn.o."},
      {".attn2.to_out.0.", ".cross_attn.o."},
      {".attn1.to_", ".self_attn."},
      {".attn2.to_", ".cross_attn."},
      {".attn1.", ".self_attn."},
      {".attn2.", ".cross_attn."},
      {".ffn.net.0.proj.", ".ffn.fc1."},
      {".ffn.net.2.", ".ffn.fc2."},
      {".norm2.", ".norm3."}};
  array::Weights out;
  for (auto& [key, entry] : checkpoint.impl().arrays) {
    std::string k = key;
    if (k == "scale_shift_table") {
      k = "head.modulation";
    } else if (endsWith(k, ".scale_shift_table")) {
      // 17 is the length of scale_shift_table without its dot, so blocks.0.scale_shift_table
      // becomes blocks.0.modulation.
      k = k.substr(0, k.size() - 17) + "modulation";
    } else {
      for (const auto& [from, to] : kRules)
        if (k.find(from) != std::string::npos) {
          replaceAll(k, from, to);
          break;
        }
    }
    Entry e = std::move(entry);
    // Tested on the renamed key. Flattening everything after the first axis turns the convolution
    // kernel into a matrix with one row per output channel, its input channels varying slowest.
    if (k == "patch_embedding_proj.weight" && e.tensor.dim() == 5) e.tensor = e.tensor.reshape({e.tensor.size(0), -1});
    out.impl().arrays.insert_or_assign(k, std::move(e));
  }
  return out;
}

}  // namespace tolvane::wan
