/*
 * Estimates, in bytes, what the steps of a decoder move, using only shapes and configuration. The
 * projection formulas build on linear, which prices one matrix with its input and output rows; the
 * attention, convolution and recurrence formulas count floats from the configuration's dimensions.
 * latent_absorption picks the matrix that latent_qkv prices once per head.
 */
#include "engine/profiling/traffic.h"

#include <algorithm>

#include "engine/core/dtype.h"

namespace nerrin::traffic {

double linear(const Linear& p, int n) {
  return static_cast<double>(p.weight_bytes()) + 4.0 * n * static_cast<double>(p.rows + p.cols);
}

double embed(const Linear& table, int n) {
  const std::int64_t c = table.cols;
  double row_bytes = 0;
  if (table.bits != 0) {
    // Each group costs 4 bytes and the codes are packed into 32-bit words: 64 columns at 4 bits in
    // groups of 32 give 2 + 8 words, or 40 bytes.
    const std::int64_t groups = table.group_size > 0 ? c / table.group_size : 0;
    row_bytes = 4.0 * static_cast<double>(groups + table.bits * c / 32);
  } else {
    row_bytes = static_cast<double>(c) * static_cast<double>(dtype_size(table.dense_dtype));
  }
  return n * (row_bytes + 4.0 * static_cast<double>(c));
}

double rows(long long count, int a, int b) { return 4.0 * static_cast<double>(count) * a * b; }

double attention(const DecoderConfig& c, int layer, int position, int n, double element_bytes) {
  const bool windowed = c.is_sliding(layer) && c.sliding_window > 0;
  double attended = 0;
  for (int r = 0; r < n; ++r) {
    // A row sees itself and the positions before it, up to the window. Two rows from position 10
    // under a window of 4 attend to 4 + 4 = 8 positions, not 11 + 12.
    long long seen = static_cast<long long>(position) + r + 1;
    if (windowed) seen = std::min<long long>(seen, c.sliding_window);
    attended += static_cast<double>(seen);
  }
  const double heads = c.num_attention_heads;
  // Latent attention returns early: its attended term is l + q floats per position, with no factor
  // for heads or element_bytes.
  if (c.kv_lora_rank > 0) {
    const double l = c.kv_lora_rank;
    const double q = c.qk_rope_head_dim;
    return 4.0 * (n * heads * (2.0 * l + q) + attended * (l + q));
  }
  const double d = c.head_dim_of(layer);
  const double g = c.kv_heads_of(layer);
  // The 8 is a query float and an output float per head; the 2 stands for keys and values, stored
  // at element_bytes each.
  return d * (8.0 * n * heads + 2.0 * element_bytes * attended * g);
}

double latent_qkv(const DecoderConfig& c, const DecoderLayer& layer, int n) {
  double bytes = linear(layer.q_proj, n) + linear(layer.kv_a_proj, n);
  if (c.q_lora_rank > 0) bytes += linear(layer.q_a_proj, n);
  for (int h = 0; h < c.num_attention_heads; ++h) bytes += linear(latent_absorption(c, layer, h), n);
  return bytes;
}

double latent_out(const DecoderLayer& layer, int n) {
  double bytes = linear(layer.o_proj, n);
  for (const Linear& m : layer.unembed_out) bytes += linear(m, n);
  return bytes;
}

double linear_projections(const DecoderLayer& layer, int n) {
  // Zero rows in the fused matrix mark a layer with split projections.
  if (layer.in_proj_qkvz.rows == 0)
    return linear(layer.in_proj_qkv, n) + linear(layer.in_proj_z, n) + linear(layer.in_proj_b, n) +
           linear(layer.in_proj_a, n);
  return linear(layer.in_proj_qkvz, n) + linear(layer.in_proj_ba, n);
}

namespace {

// Width of the short convolution: the values and both key/query sets.
double conv_width(const DecoderConfig& c) {
  return static_cast<double>(c.linear_num_value_heads) * c.linear_value_head_dim +
         2.0 * c.linear_num_key_heads * c.linear_key_head_dim;
}

}  // namespace

double linear_conv(const DecoderConfig& c, int n) {
  const double w = conv_width(c);
  const double k = c.linear_conv_kernel_dim;
  return 4.0 * w * (3.0 * k - 2.0) + 8.0 * w * n + 16.0 * c.linear_num_value_heads * n;
}

double linear_out(const DecoderConfig& c, const DecoderLayer& layer, int n) {
  const double dv = c.linear_value_head_dim;
  return linear(layer.out_proj, n) + 4.0 * dv + 12.0 * c.linear_num_value_heads * dv * n;
}

double linear_recurrence(const DecoderConfig& c, int n) {
  const double vh = c.linear_num_value_heads;
  const double kh = c.linear_num_key_heads;
  const double dk = c.linear_key_head_dim;
  const double dv = c.linear_value_head_dim;
  return 4.0 * (2.0 * vh * dk * dv + n * (2.0 * vh + 2.0 * kh * dk + 2.0 * vh * dv));
}

}  // namespace nerrin::traffic

namespace nerrin {

Linear latent_absorption(const DecoderConfig& c, const DecoderLayer& layer, int head) {
  if (!layer.embed_q.empty()) return layer.embed_q[static_cast<std::size_t>(head)];
  // Each head's block holds its key rows, then its value rows; with sizes 4 and 6, head 1 starts
  // at row 10 and takes 4 rows.
  const std::int64_t per_head = static_cast<std::int64_t>(c.qk_nope_head_dim) + c.v_head_dim;
  return row_slice(layer.kv_b_proj, head * per_head, c.qk_nope_head_dim);
}

}  // namespace nerrin
