#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/checkpoint.h"
#include "engine/core/json.h"
#include "engine/core/linear.h"
#include "engine/model/decoder_config.h"
#include "engine/model/decoder_layer.h"
#include "engine/model/load_options.h"

namespace nerrin {

// One decoder-only model bound from a model directory: its configuration, the
// mapped checkpoint and a view of every tensor the decoders use. Built once by
// load() (and interleave_for_few_inputs(), before a decoder runs on it) and
// read-only afterwards; the views stay valid while it lives.
struct DecoderWeights {
  // Multi-token-prediction head: one extra layer that proposes draft tokens.
  struct Mtp {
    Linear fc;
    std::vector<float> pre_fc_norm_embedding;
    std::vector<float> pre_fc_norm_hidden;
    std::vector<float> norm;
    DecoderLayer layer;
    std::string source;
    std::shared_ptr<Checkpoint> checkpoint;
  };

  DecoderConfig config;
  Json config_json;
  std::shared_ptr<Checkpoint> checkpoint;
  Linear embed_tokens;
  Linear lm_head;
  std::vector<float> norm;
  Linear embed_tokens_per_layer;
  Linear per_layer_model_projection;
  std::vector<float> per_layer_projection_norm;
  std::vector<DecoderLayer> layers;
  bool tied_embeddings = false;
  std::optional<Mtp> mtp;
  // Matrices changed by a merged adapter, owned here (dense F32); a deque, so
  // the views into earlier ones stay valid.
  std::deque<std::vector<float>> adapted_matrices;
  // Matrices rearranged at load from a layout the products cannot read in
  // place (transformers' transposed, interleaved gpt_oss experts): dense F32,
  // filled while the layers bind.
  mutable std::deque<std::vector<float>> converted_matrices;
  // The interleaved codes of interleave_for_few_inputs, owned here.
  std::deque<std::vector<std::uint32_t>> interleaved_codes;

  // Loads dir (and the MTP drafter in drafter_dir, when not empty).
  static std::shared_ptr<DecoderWeights> load(const std::string& dir,
                                              const std::string& drafter_dir);

  // Bytes of every weight matrix of the decoder (the MTP head not included).
  int64_t matrix_bytes() const;

  // Gives every matrix of a decode step whose few-input products read
  // interleaved codes on this CPU (reads_interleaved_codes) a copy of its
  // codes in that layout: a load that batches rows pays their bytes once
  // more for products of several rows that need no transposing. Done before
  // a decoder runs on these weights; a second call changes nothing.
  void interleave_for_few_inputs();
  // The bytes interleave_for_few_inputs() would add now: what a load that
  // makes them holds beyond matrix_bytes().
  int64_t interleaved_code_bytes() const;

  // True when a matrix outside the routed experts is MXFP4-quantized.
  bool dense_mxfp4() const;
};

// Whether a CPU decoder made with `options` gives its weights interleaved
// codes (interleave_for_few_inputs): batched rows on 8-bit inputs.
bool interleaves_for_few_inputs(const LoadOptions& options);

}  // namespace nerrin
