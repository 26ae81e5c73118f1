/*
 * Writes the files of a tiny checkpoint whose next token depends on the last token alone. The
 * config text is patched first, then the embedding and output head are built as a lookup from one
 * axis to the next, and the layer weights, tokenizer and chat template are added around them.
 * Token ids tie the parts together: the row a piece has in both matrices must be the id the
 * tokenizer gives it.
 */
#include "compute-service/LanguageModel/chain_model_test_support.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/testing/tiny_model_directory.h"
#include "engine/text/tokenizer_test_support.h"

namespace tolvane::lm::testing {

void writeChainModel(const std::string& directory, const ChainModel& model) {
  constexpr int kHidden = 64;
  constexpr int kHeads = 4;
  constexpr int kKvHeads = 2;
  constexpr int kHeadDim = 16;
  constexpr int kIntermediate = 32;
  constexpr float kLift = 20.0f;
  const int pieces = static_cast<int>(model.pieces.size());
  // Axis 0 belongs to ordinary tokens and axis 63 to the end of text, which leaves axes 1 to 62
  // for pieces. With 63 pieces the last one would share axis 63 with the end of text.
  if (pieces + 1 >= kHidden) throw std::invalid_argument("a chain model holds at most 62 pieces");
  const int vocab = ChainModel::kFirstPiece + pieces;

  nerrin::testing::TinyDecoderSpec spec;
  spec.vocab_size = vocab;
  spec.hidden_size = kHidden;
  spec.intermediate_size = kIntermediate;
  spec.num_layers = model.layers;
  spec.num_heads = kHeads;
  spec.num_kv_heads = kKvHeads;
  spec.head_dim = kHeadDim;
  std::string config = nerrin::testing::tiny_decoder_config(spec);
  const std::string eos = "\"eos_token_id\": 2";
  // If the searched text is absent, find returns npos and replace throws std::out_of_range, so a
  // change in the default config's wording stops the test here instead of leaving the old value in
  // place.
  config.replace(config.find(eos), eos.size(), "\"eos_token_id\": " + std::to_string(ChainModel::kEndOfText));
  if (model.maxPositions > 0) {
    const std::string positions = "\"max_position_embeddings\": 512";
    config.replace(config.find(positions), positions.size(),
                   "\"max_position_embeddings\": " + std::to_string(model.maxPositions));
  }
  // This replaces the llama model type that the Qwen3 branch searches for, so a model sets either
  // slidingWindow or qwen3; with both, the second search throws.
  if (model.slidingWindow > 0) {
    const std::string type = "\"model_type\": \"llama\"";
    config.replace(config.find(type), type.size(),
                   "\"model_type\": \"mistral\", \"sliding_window\": " + std::to_string(model.slidingWindow));
  }
  if (model.qwen3) {
    const auto swap = [&](const std::string& from, const std::string& to) { config.replace(config.find(from), from.size(), to); };
    swap("\"LlamaForCausalLM\"", "\"Qwen3ForCausalLM\"");
    swap("\"model_type\": \"llama\"", "\"model_type\": \"qwen3\"");
  }

  // Token -> axis: ordinary tokens 0, piece i axis i + 1, end of text its own.
  const auto axisOf = [&](int token) { return token >= ChainModel::kFirstPiece ? token - ChainModel::kFirstPiece + 1 : 0; };
  std::vector<float> embed(static_cast<std::size_t>(vocab) * kHidden, 0.0f);
  for (int t = 0; t < vocab; ++t) embed[static_cast<std::size_t>(t) * kHidden + axisOf(t)] = 1.0f;
  // The loop above put the end of text on axis 0, since its id 256 lies below kFirstPiece. It
  // moves to axis 63, which no head row reads, so it does not lead back into the chain.
  embed[static_cast<std::size_t>(ChainModel::kEndOfText) * kHidden + kHidden - 1] = 1.0f;
  embed[static_cast<std::size_t>(ChainModel::kEndOfText) * kHidden] = 0.0f;
  // Axis 0 -> first piece, axis i -> piece i, the last piece's axis -> end of text.
  std::vector<float> head(static_cast<std::size_t>(vocab) * kHidden, 0.0f);
  // With two pieces, row 257 reads axis 0, row 258 reads axis 1 and, unless endless, row 256 reads
  // axis 2. The final RMS norm scales a one-hot vector of width 64 by about 8, so the successor
  // scores about 160 and the other tokens 0.
  for (int i = 0; i < pieces; ++i) head[static_cast<std::size_t>(ChainModel::kFirstPiece + i) * kHidden + i] = kLift;
  if (model.endless) head[static_cast<std::size_t>(ChainModel::kFirstPiece) * kHidden + pieces] = kLift;
  else head[static_cast<std::size_t>(ChainModel::kEndOfText) * kHidden + pieces] = kLift;

  nerrin::testing::TinyModelDirectory files(directory);
  files.set_file("config.json", config);
  nerrin::testing::SafetensorsWriter& weights = files.shard();
  const std::vector<float> ones(kHidden, 1.0f);
  const auto zeros = [](std::int64_t rows, std::int64_t cols) {
    return std::vector<float>(static_cast<std::size_t>(rows * cols), 0.0f);
  };
  weights.add_f32("lm_head.weight", {vocab, kHidden}, head);
  weights.add_f32("model.embed_tokens.weight", {vocab, kHidden}, embed);
  for (int layer = 0; layer < model.layers; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer);
    weights.add_f32(p + ".input_layernorm.weight", {kHidden}, ones);
    // Zeros in down_proj and o_proj, the last step of each branch, are enough to make the MLP and
    // the attention add nothing to the residual stream.
    weights.add_f32(p + ".mlp.down_proj.weight", {kHidden, kIntermediate}, zeros(kHidden, kIntermediate));
    weights.add_f32(p + ".mlp.gate_proj.weight", {kIntermediate, kHidden}, zeros(kIntermediate, kHidden));
    weights.add_f32(p + ".mlp.up_proj.weight", {kIntermediate, kHidden}, zeros(kIntermediate, kHidden));
    weights.add_f32(p + ".post_attention_layernorm.weight", {kHidden}, ones);
    // Keys and values have 2 heads of 16, so 32 rows, against 64 for the queries: each key/value
    // head serves two query heads.
    weights.add_f32(p + ".self_attn.k_proj.weight", {kKvHeads * kHeadDim, kHidden}, zeros(kKvHeads * kHeadDim, kHidden));
    weights.add_f32(p + ".self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}, zeros(kHidden, kHeads * kHeadDim));
    weights.add_f32(p + ".self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden}, zeros(kHeads * kHeadDim, kHidden));
    weights.add_f32(p + ".self_attn.v_proj.weight", {kKvHeads * kHeadDim, kHidden}, zeros(kKvHeads * kHeadDim, kHidden));
    if (model.qwen3) {
      // These norms work on a single head, so their width is 16 and not the hidden size.
      const std::vector<float> headOnes(kHeadDim, 1.0f);
      weights.add_f32(p + ".self_attn.q_norm.weight", {kHeadDim}, headOnes);
      weights.add_f32(p + ".self_attn.k_norm.weight", {kHeadDim}, headOnes);
    }
  }
  weights.add_f32("model.norm.weight", {kHidden}, ones);

  nlohmann::json tokenizer = nlohmann::json::parse(nerrin::tokenizer_test::byte_level_bpe_json(0));
  // Ids run on from 257 in the order of the pieces, matching the embedding and head rows filled
  // above.
  for (int i = 0; i < pieces; ++i)
    tokenizer["added_tokens"].push_back({{"id", ChainModel::kFirstPiece + i},
                                         {"content", model.pieces[static_cast<std::size_t>(i)]},
                                         {"single_word", false},
                                         {"lstrip", false},
                                         {"rstrip", false},
                                         {"normalized", false},
                                         {"special", false}});
  files.set_file("tokenizer.json", tokenizer.dump());
  files.set_file("chat_template.jinja", model.chatTemplate);
  files.write();
}

}  // namespace tolvane::lm::testing
