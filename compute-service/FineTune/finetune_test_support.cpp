/*
 * Writes a tiny random decoder checkpoint, then edits its Llama configuration as text into the
 * Mistral or Qwen3 layout when asked. The configuration, tokenizer, chat template and extra norm
 * weights are gathered in one TinyModelDirectory and written by its closing write() call. Both
 * layouts replace the same model_type text, so a model may ask for a sliding window or for Qwen3,
 * not both.
 */
#include "compute-service/FineTune/finetune_test_support.h"

#include "engine/testing/quant_packing.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/text/tokenizer_test_support.h"

namespace tolvane::finetune {
namespace {

// Changes the first occurrence only, and `from` must be present: otherwise find gives npos and
// std::string::replace throws std::out_of_range, so a layout edit that no longer matches cannot
// pass unnoticed.
void replace(std::string& text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
}

}  // namespace

void writeTinyTrainableModel(const std::filesystem::path& directory, const TinyTrainableModel& model) {
  nerrin::testing::TinyDecoderSpec spec;
  spec.vocab_size = 260;  // the 256 bytes and a few more
  spec.hidden_size = model.hidden;
  spec.intermediate_size = model.intermediate;
  spec.num_layers = model.layers;
  spec.num_heads = model.heads;
  spec.num_kv_heads = model.kvHeads;
  spec.head_dim = model.headDim;
  spec.tie_word_embeddings = model.tied;
  spec.bits = model.bits;
  spec.group_size = model.groupSize;
  spec.seed = model.seed;
  nerrin::testing::write_tiny_decoder(directory.string(), spec);

  std::string config = nerrin::testing::tiny_decoder_config(spec);
  nerrin::testing::TinyModelDirectory files(directory.string());
  if (model.slidingWindow > 0)
    replace(config, "\"model_type\": \"llama\"",
            "\"model_type\": \"mistral\", \"sliding_window\": " + std::to_string(model.slidingWindow));
  if (model.qwen3) {
    replace(config, "\"LlamaForCausalLM\"", "\"Qwen3ForCausalLM\"");
    replace(config, "\"model_type\": \"llama\"", "\"model_type\": \"qwen3\"");
    nerrin::testing::SafetensorsWriter& norms = files.shard("norms.safetensors");
    for (int layer = 0; layer < model.layers; ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".self_attn.";
      // One weight per head dimension, shared by all heads. The seed offsets 100 and 200 plus the
      // layer give queries and keys different seeds in every layer, as long as there are at most
      // 100 layers.
      norms.add_f32(p + "q_norm.weight", {model.headDim},
                    nerrin::testing::random_floats(model.headDim, model.seed + 100 + layer, 0.5f, 1.5f));
      norms.add_f32(p + "k_norm.weight", {model.headDim},
                    nerrin::testing::random_floats(model.headDim, model.seed + 200 + layer, 0.5f, 1.5f));
    }
  }
  files.set_file("config.json", config);
  files.set_file("tokenizer.json", nerrin::tokenizer_test::byte_level_bpe_json(0));
  files.set_file("chat_template.jinja", "{% for m in messages %}{{ m.content }}{% endfor %}");
  files.write();
}

}  // namespace tolvane::finetune
