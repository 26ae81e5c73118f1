#pragma once

#include "engine/core/linear.h"
#include "engine/model/decoder_config.h"
#include "engine/model/decoder_layer.h"

// Estimates of the bytes a step moves, from the shapes of its weights and the
// configuration alone (no data is read). Activations count as 4-byte floats.
// Every backend uses these, so their profiles compare.
namespace nerrin::traffic {

// Weight bytes plus n input and output rows.
double linear(const Linear& p, int n);
// n gathered rows of an embedding table, dequantized to floats.
double embed(const Linear& table, int n);
// count x a x b floats.
double rows(long long count, int a, int b);
// Keys and values read and queries/outputs moved by n query rows at
// positions position .. position + n - 1 of `layer`.
double attention(const DecoderConfig& c, int layer, int position, int n, double element_bytes);

// Latent attention: the projections with every head's query absorption, and
// the output projections.
double latent_qkv(const DecoderConfig& c, const DecoderLayer& layer, int n);
double latent_out(const DecoderLayer& layer, int n);

// Linear attention: the input projections (split or fused), the short
// convolution, the gated output and the recurrence.
double linear_projections(const DecoderLayer& layer, int n);
double linear_conv(const DecoderConfig& c, int n);
double linear_out(const DecoderConfig& c, const DecoderLayer& layer, int n);
double linear_recurrence(const DecoderConfig& c, int n);

}  // namespace nerrin::traffic

namespace nerrin {

// The matrix that takes one head's query into the latent space: the layer's
// own embed_q matrix of that head when it has them, else that head's
// qk_nope_head_dim key rows of kv_b_proj.
Linear latent_absorption(const DecoderConfig& c, const DecoderLayer& layer, int head);

}  // namespace nerrin
