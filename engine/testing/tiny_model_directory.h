#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/dtype.h"
#include "engine/testing/safetensors_writer.h"

namespace nerrin::testing {

// A model directory in the hub layout, written by the test itself: text files
// (config.json, tokenizer.json, ...) and one or more safetensors shards.
class TinyModelDirectory {
 public:
  // Creates `dir` when it does not exist yet.
  explicit TinyModelDirectory(std::string dir);

  SafetensorsWriter& shard(const std::string& file_name = "model.safetensors") { return shards_[file_name]; }
  void set_file(const std::string& file_name, std::string content) { files_[file_name] = std::move(content); }
  // Writes every file and shard.
  void write() const;
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
  std::map<std::string, SafetensorsWriter> shards_;
  std::map<std::string, std::string> files_;
};

// A small Llama-layout decoder with random weights.
struct TinyDecoderSpec {
  int vocab_size = 64;
  int hidden_size = 64;
  int intermediate_size = 128;
  int num_layers = 2;
  int num_heads = 4;
  int num_kv_heads = 2;
  int head_dim = 16;
  bool tie_word_embeddings = false;
  int bits = 0;          // 0: dense matrices of dense_dtype; else affine codes of this width
  int group_size = 32;
  bool mxfp4 = false;    // with bits 4 and group size 32: MXFP4 codes instead of affine
  DType dense_dtype = DType::BF16;
  DType scale_dtype = DType::BF16;
  int shards = 1;        // tensors spread over this many files, in name order
  std::uint32_t seed = 1;
  std::string extra_config;  // more members for config.json, e.g. "\"rope_scaling\": null"
};

// The config.json text of a tiny decoder.
std::string tiny_decoder_config(const TinyDecoderSpec& spec);
// Writes config.json and the weights; returns the tensor names in order.
std::vector<std::string> write_tiny_decoder(const std::string& dir, const TinyDecoderSpec& spec);

}  // namespace nerrin::testing
