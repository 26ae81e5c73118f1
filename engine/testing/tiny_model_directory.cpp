/*
 * Generates a small random Llama-layout model on disk. write_tiny_decoder first collects the
 * tensors in a name-sorted set, dense or quantized as the spec asks, then deals them out to shard
 * writers and writes them next to config.json. The config text and the tensor shapes come from the
 * same spec, so a change to one must be matched in the other. Nothing reaches the disk before
 * write(), apart from the directory itself.
 */
#include "engine/testing/tiny_model_directory.h"

#include <filesystem>

#include "engine/testing/quant_packing.h"

namespace nerrin::testing {

TinyModelDirectory::TinyModelDirectory(std::string dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

// Nothing is deleted first, so files with other names from an earlier run stay in the directory.
void TinyModelDirectory::write() const {
  for (const auto& [name, content] : files_) write_binary_file(dir_ + "/" + name, content);
  for (const auto& [name, writer] : shards_) writer.write(dir_ + "/" + name);
}

std::string tiny_decoder_config(const TinyDecoderSpec& spec) {
  std::string text = "{\n";
  // Values go in as raw JSON, so strings must arrive already quoted. Each member ends with a
  // comma, which is why torch_dtype has to be appended last, without one.
  auto member = [&](const std::string& key, const std::string& value) { text += "  " + json_quote(key) + ": " + value + ",\n"; };
  member("architectures", "[\"LlamaForCausalLM\"]");
  member("model_type", "\"llama\"");
  member("vocab_size", std::to_string(spec.vocab_size));
  member("hidden_size", std::to_string(spec.hidden_size));
  member("intermediate_size", std::to_string(spec.intermediate_size));
  member("num_hidden_layers", std::to_string(spec.num_layers));
  member("num_attention_heads", std::to_string(spec.num_heads));
  member("num_key_value_heads", std::to_string(spec.num_kv_heads));
  member("head_dim", std::to_string(spec.head_dim));
  member("max_position_embeddings", "512");
  member("rms_norm_eps", "1e-05");
  member("rope_theta", "10000.0");
  member("bos_token_id", "1");
  member("eos_token_id", "2");
  member("tie_word_embeddings", spec.tie_word_embeddings ? "true" : "false");
  // With bits at 0 the member is left out and mxfp4 has no effect, matching the order of tests in
  // add_matrix.
  if (spec.bits != 0) {
    std::string mode = spec.mxfp4 ? ", \"mode\": \"mxfp4\"" : "";
    member("quantization",
           "{\"group_size\": " + std::to_string(spec.group_size) + ", \"bits\": " + std::to_string(spec.bits) + mode + "}");
  }
  // Spliced in unparsed: it must be one or more complete members without a trailing comma.
  if (!spec.extra_config.empty()) text += "  " + spec.extra_config + ",\n";
  text += "  \"torch_dtype\": \"bfloat16\"\n}\n";
  return text;
}

namespace {

// Collects tensors in name order so they can be spread over shards.
struct TensorSet {
  std::map<std::string, std::pair<DType, std::pair<std::vector<std::int64_t>, std::string>>> tensors;

  void add(const std::string& name, DType dtype, std::vector<std::int64_t> shape, std::string bytes) {
    tensors[name] = {dtype, {std::move(shape), std::move(bytes)}};
  }
};

// F32 is stored as is; any dtype other than F32 and BF16 is encoded as F16.
std::string dense_bytes(const std::vector<float>& values, DType dtype) {
  if (dtype == DType::F32) return raw_bytes(values);
  std::vector<std::uint16_t> halves(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    halves[i] = dtype == DType::BF16 ? float_to_bf16(values[i]) : float_to_f16(values[i]);
  }
  return raw_bytes(halves);
}

void add_matrix(TensorSet& set, const TinyDecoderSpec& spec, const std::string& prefix, std::int64_t rows,
                std::int64_t cols, std::uint32_t seed) {
  // Entries shrink as rows get longer: 64 columns give values within 8/64 = 0.125 of zero.
  float range = 1.0f / static_cast<float>(cols);
  auto values = random_floats(static_cast<std::size_t>(rows * cols), seed, -range * 8, range * 8);
  if (spec.bits == 0) {
    set.add(prefix + ".weight", spec.dense_dtype, {rows, cols}, dense_bytes(values, spec.dense_dtype));
    return;
  }
  if (spec.mxfp4) {
    Mxfp4Weights m = quantize_mxfp4(values, rows, cols);
    // Eight 4-bit codes fill a 32-bit word and 32 columns share one scale byte, so 64 columns take
    // 8 words and 2 scales. The column count must be a multiple of 32 for the shapes to come out
    // whole.
    set.add(prefix + ".weight", DType::U32, {rows, cols / 8}, raw_bytes(m.words));
    set.add(prefix + ".scales", DType::U8, {rows, cols / 32}, raw_bytes(m.scales));
    return;
  }
  AffineWeights m = quantize_affine(values, rows, cols, spec.bits, spec.group_size, spec.scale_dtype);
  std::int64_t groups = cols / spec.group_size;
  // A row of 64 columns at 3 bits takes 64 * 3 / 32 = 6 words, and with groups of 32 it has 2
  // scales and 2 biases. Both divisions truncate, so the column count must be a multiple of the
  // group size and fill whole words.
  set.add(prefix + ".weight", DType::U32, {rows, cols * spec.bits / 32}, raw_bytes(m.words));
  set.add(prefix + ".scales", spec.scale_dtype, {rows, groups}, raw_bytes(m.scales));
  set.add(prefix + ".biases", spec.scale_dtype, {rows, groups}, raw_bytes(m.biases));
}

// Norm weights stay near 1 and are BF16 whatever the spec's dtypes are.
void add_norm(TensorSet& set, const std::string& name, std::int64_t size, std::uint32_t seed) {
  auto values = random_floats(static_cast<std::size_t>(size), seed, 0.9f, 1.1f);
  set.add(name, DType::BF16, {size}, dense_bytes(values, DType::BF16));
}

}  // namespace

std::vector<std::string> write_tiny_decoder(const std::string& dir, const TinyDecoderSpec& spec) {
  TensorSet set;
  // Each tensor takes the next seed, so moving or inserting a call changes the weights of those
  // after it. Seed 1 with two layers and no tying uses 1001 to 1021.
  std::uint32_t seed = spec.seed * 1000;
  const std::int64_t hidden = spec.hidden_size;
  add_matrix(set, spec, "model.embed_tokens", spec.vocab_size, hidden, ++seed);
  for (int i = 0; i < spec.num_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i);
    add_norm(set, p + ".input_layernorm.weight", hidden, ++seed);
    add_norm(set, p + ".post_attention_layernorm.weight", hidden, ++seed);
    add_matrix(set, spec, p + ".self_attn.q_proj", spec.num_heads * spec.head_dim, hidden, ++seed);
    add_matrix(set, spec, p + ".self_attn.k_proj", spec.num_kv_heads * spec.head_dim, hidden, ++seed);
    add_matrix(set, spec, p + ".self_attn.v_proj", spec.num_kv_heads * spec.head_dim, hidden, ++seed);
    add_matrix(set, spec, p + ".self_attn.o_proj", hidden, spec.num_heads * spec.head_dim, ++seed);
    add_matrix(set, spec, p + ".mlp.gate_proj", spec.intermediate_size, hidden, ++seed);
    add_matrix(set, spec, p + ".mlp.up_proj", spec.intermediate_size, hidden, ++seed);
    add_matrix(set, spec, p + ".mlp.down_proj", hidden, spec.intermediate_size, ++seed);
  }
  add_norm(set, "model.norm.weight", hidden, ++seed);
  if (!spec.tie_word_embeddings) add_matrix(set, spec, "lm_head", spec.vocab_size, hidden, ++seed);

  TinyModelDirectory model(dir);
  model.set_file("config.json", tiny_decoder_config(spec));
  const int shards = spec.shards < 1 ? 1 : spec.shards;
  // Rounded up so that the shard index stays below the shard count: 53 tensors over 3 shards give
  // 18 per file, split 18, 18 and 17.
  const std::size_t per_shard = (set.tensors.size() + shards - 1) / shards;
  std::vector<std::string> names;
  std::size_t index = 0;
  for (const auto& [name, tensor] : set.tensors) {
    int shard = static_cast<int>(index++ / per_shard);
    std::string file = shards == 1 ? "model.safetensors"
                                   : "model-" + std::to_string(shard + 1) + "-of-" + std::to_string(shards) + ".safetensors";
    // shard() makes the writer on first use and returns the same one afterwards.
    model.shard(file).add(name, tensor.first, tensor.second.first, tensor.second.second);
    names.push_back(name);
  }
  model.write();
  return names;
}

}  // namespace nerrin::testing
