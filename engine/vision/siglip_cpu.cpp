/*
 * Runs the SigLIP tower and the Gemma 3 projector on the CPU. The constructor prepares the patch
 * and projection matrices once; encode_pixels then embeds the patches, runs the transformer
 * layers, pools the grid down to the image tokens and projects them to the text width. The matrix
 * products share one thread pool, and sizes are taken from the checked config without being tested
 * again.
 */
#include <cmath>

#include "engine/core/matrix_products.h"
#include "engine/vision/siglip.h"
#include "engine/vision/tensor_reading.h"
#include "engine/vision/tower_math.h"

namespace nerrin {
namespace {

class SiglipCpu final : public SiglipEncoder {
 public:
  // The weights parameter has been moved from and hides the accessor of the same name, so the body
  // must go through this->weights().
  SiglipCpu(std::shared_ptr<const SiglipWeights> weights, unsigned threads)
      : SiglipEncoder(std::move(weights)), pool_(threads) {
    const SiglipConfig& c = this->weights().config;
    const std::int64_t D = c.hidden_size;
    const std::int64_t E = c.text_hidden_size;
    const std::int64_t P = c.patch_size;
    patch_linear_ = vision::dense_linear("patch_embedding", D, P * P * 3, this->weights().patch_weight.data());
    // Stored D x E; the product wants E rows of D.
    std::vector<float> stored = vision::read_floats(*this->weights().checkpoint,
                                                    "multi_modal_projector.mm_input_projection_weight", D * E);
    projection_.resize(stored.size());
    // Transposes the matrix. With D = 2 and E = 3, the value at row 1, column 0 moves from index 3
    // to index 1.
    for (std::int64_t i = 0; i < D; ++i)
      for (std::int64_t t = 0; t < E; ++t)
        projection_[static_cast<std::size_t>(t * D + i)] = stored[static_cast<std::size_t>(i * E + t)];
    projection_linear_ = vision::dense_linear("mm_input_projection_weight", E, D, projection_.data());
  }

  const char* backend() const override { return "cpu"; }
  std::vector<float> encode_pixels(const float* planar) override;

 private:
  ThreadPool pool_;
  // A member, not a local, so the data handed to dense_linear lives as long as projection_linear_.
  std::vector<float> projection_;
  Linear patch_linear_;
  Linear projection_linear_;
  vision::Attention attention_;
};

// X carries the running sum through the layers, one row of D values per patch, and B holds its
// normalised copy. Each layer adds two results to X, first attention and then the feed-forward
// step.
std::vector<float> SiglipCpu::encode_pixels(const float* planar) {
  const SiglipWeights& w = weights();
  const SiglipConfig& c = w.config;
  const std::int64_t D = c.hidden_size;
  const std::int64_t I = c.intermediate_size;
  const std::int64_t G = c.grid_side();
  const std::int64_t N = G * G;
  const std::int64_t ND = N * D;
  const std::int32_t H = c.num_attention_heads;
  // Exact, because from_json refuses a hidden_size that is not a multiple of the head count.
  const std::int32_t d = c.hidden_size / H;
  const std::vector<float> rows = patches(planar);
  // Allocated once and overwritten by each layer. F is the only one with rows of the wider or
  // narrower intermediate size I.
  std::vector<float> X(static_cast<std::size_t>(ND)), B(X.size()), Q(X.size()), K(X.size()), V(X.size()),
      A(X.size()), O(X.size()), F(static_cast<std::size_t>(N * I));
  matmul(patch_linear_, rows.data(), N, X.data(), pool_);
  vision::add_bias_rows(X.data(), N, w.patch_bias);
  // Attention by itself does not depend on the order of rows, so the position of each patch has to
  // be added before the first layer.
  vision::add_into(X.data(), w.position_embedding.data(), ND);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (const SiglipWeights::Layer& layer : w.layers) {
    vision::layer_norm_rows(X.data(), N, D, layer.norm1_weight.data(), layer.norm1_bias.data(), c.layer_norm_eps,
                            B.data(), &pool_);
    // The three products read the same B and write to separate buffers, so none depends on another
    // and they can go in one call.
    const Product qkv[] = {{&layer.q, B.data(), Q.data()}, {&layer.k, B.data(), K.data()}, {&layer.v, B.data(), V.data()}};
    matmul_all(qkv, N, pool_);
    vision::add_bias_rows(Q.data(), N, layer.q_bias);
    vision::add_bias_rows(K.data(), N, layer.k_bias);
    vision::add_bias_rows(V.data(), N, layer.v_bias);
    attention_.run(Q.data(), K.data(), V.data(), N, H, d, scale, A.data(), pool_);
    matmul(layer.out, A.data(), N, O.data(), pool_);
    vision::add_bias_rows(O.data(), N, layer.out_bias);
    // O is free again once it has been added to X, and the feed-forward half reuses it.
    vision::add_into(X.data(), O.data(), ND);
    // Normalises X again after the attention result went in; the B from the first half is out of
    // date by now.
    vision::layer_norm_rows(X.data(), N, D, layer.norm2_weight.data(), layer.norm2_bias.data(), c.layer_norm_eps,
                            B.data(), &pool_);
    matmul(layer.fc1, B.data(), N, F.data(), pool_);
    vision::add_bias_rows(F.data(), N, layer.fc1_bias);
    vision::gelu_tanh(F.data(), N * I, &pool_);
    matmul(layer.fc2, F.data(), N, O.data(), pool_);
    vision::add_bias_rows(O.data(), N, layer.fc2_bias);
    vision::add_into(X.data(), O.data(), ND);
  }
  // The final normalised rows are in B, so the pooling below reads B and not X.
  vision::layer_norm_rows(X.data(), N, D, w.post_norm_weight.data(), w.post_norm_bias.data(), c.layer_norm_eps,
                          B.data(), &pool_);

  const std::int64_t k = c.tokens_per_side();
  const std::int64_t M = k * k;
  // Exact, as from_json checked that k divides the grid side. G = 64 and k = 16 give 4, so each
  // token averages 16 patches.
  const std::int64_t win = G / k;
  std::vector<float> pooled(static_cast<std::size_t>(M * D), 0.0f);
  const float inv_area = 1.0f / static_cast<float>(win * win);
  for (std::int64_t py = 0; py < k; ++py) {
    for (std::int64_t px = 0; px < k; ++px) {
      float* dst = pooled.data() + (py * k + px) * D;
      for (std::int64_t e = 0; e < D; ++e) {
        // Averages component e over one window. With G = 64 and win = 4, token py = 1, px = 2
        // starts at patch row 4, column 8, which is grid index 4 * 64 + 8 = 264.
        double sum = 0;
        for (std::int64_t wy = 0; wy < win; ++wy)
          for (std::int64_t wx = 0; wx < win; ++wx) sum += B[static_cast<std::size_t>(((py * win + wy) * G + px * win + wx) * D + e)];
        dst[e] = static_cast<float>(sum) * inv_area;
      }
      double ms = 0;
      for (std::int64_t e = 0; e < D; ++e) ms += static_cast<double>(dst[e]) * dst[e];
      // One over the root mean square of the token. A positive epsilon inside the root keeps an
      // all-zero token from dividing by zero. Values 3 and 4 with D = 2 have a mean square of 12.5
      // and are scaled by about 0.283.
      const float inv = static_cast<float>(1.0 / std::sqrt(ms / static_cast<double>(D) + c.layer_norm_eps));
      // The stored weight is an offset from 1, so a weight of 0 leaves the normalised value
      // unchanged.
      for (std::int64_t e = 0; e < D; ++e) dst[e] = (dst[e] * inv) * (w.soft_emb_norm_weight[static_cast<std::size_t>(e)] + 1.0f);
    }
  }
  std::vector<float> result(static_cast<std::size_t>(M * c.text_hidden_size));
  // Turns M rows of D into M rows of text_hidden_size; no bias is added in this step.
  matmul(projection_linear_, pooled.data(), M, result.data(), pool_);
  return result;
}

}  // namespace

std::unique_ptr<VisionEncoder> make_siglip_cpu(std::shared_ptr<const SiglipWeights> weights, unsigned threads) {
  return std::make_unique<SiglipCpu>(std::move(weights), threads);
}

}  // namespace nerrin
