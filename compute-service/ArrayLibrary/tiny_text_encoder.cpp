/*
 * Writes a small random BERT-style model folder for tests and builds texts of a chosen token count
 * for it. Each tensor goes both into the safetensors file and into the returned table, so a test
 * can compute expected results from the same numbers the encoder loads. The tensor names and
 * shapes have to match those that TextEncoder registers.
 */
#include "compute-service/ArrayLibrary/tiny_text_encoder.h"

#include <algorithm>
#include <stdexcept>

#include "engine/testing/quant_packing.h"
#include "engine/testing/safetensors_writer.h"
#include "engine/text/tokenizer_test_support.h"

namespace tolvane::array::testing {

namespace nt = nerrin::testing;

WeightTable writeTinyEncoder(const std::filesystem::path& folder, bool withEos, bool withPooler) {
  std::filesystem::create_directories(folder);
  // These numbers repeat kVocab, kHidden, kLayers, kInter and kPositions from the header; change
  // both together, or the tensors below no longer fit the config.
  nt::write_binary_file((folder / "config.json").string(),
                        R"({"architectures":["BertModel"],"vocab_size":400,"hidden_size":8,"num_hidden_layers":2,)"
                        R"("num_attention_heads":2,"intermediate_size":16,"max_position_embeddings":300,)"
                        R"("type_vocab_size":2,"layer_norm_eps":1e-12,"hidden_act":"gelu"})");
  nt::write_binary_file((folder / "tokenizer.json").string(), nerrin::tokenizer_test::sentencepiece_json());
  if (withEos) nt::write_binary_file((folder / "tokenizer_config.json").string(), R"({"eos_token":"</s>"})");
  nt::SafetensorsWriter writer;
  WeightTable table;
  // The writer is given the values first, because the table then takes them over by move.
  const auto add = [&](const std::string& name, std::vector<std::int64_t> shape, std::vector<float> values) {
    writer.add_f32(name, std::move(shape), values);
    table[name] = std::move(values);
  };
  // Each tensor draws with the next seed, so inserting one shifts the seeds of all that follow.
  // The optional pooler comes last and leaves the others' seeds alone.
  std::uint32_t seed = 1;
  // Weights are stored as [out, in], one row per output: the intermediate layer is 16 x 8 and the
  // output layer 8 x 16.
  const auto dense = [&](const std::string& name, std::int64_t out, std::int64_t in) {
    add(name + ".weight", {out, in}, nt::random_floats(out * in, seed++, -0.5f, 0.5f));
    add(name + ".bias", {out}, nt::random_floats(out, seed++, -0.1f, 0.1f));
  };
  const auto norm = [&](const std::string& name) {
    add(name + ".weight", {kHidden}, nt::random_floats(kHidden, seed++, 0.8f, 1.2f));
    add(name + ".bias", {kHidden}, nt::random_floats(kHidden, seed++, -0.1f, 0.1f));
  };
  add("embeddings.word_embeddings.weight", {kVocab, kHidden}, nt::random_floats(kVocab * kHidden, seed++));
  add("embeddings.position_embeddings.weight", {kPositions, kHidden}, nt::random_floats(kPositions * kHidden, seed++));
  add("embeddings.token_type_embeddings.weight", {2, kHidden}, nt::random_floats(2 * kHidden, seed++));
  norm("embeddings.LayerNorm");
  for (int i = 0; i < kLayers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    dense(p + "attention.self.query", kHidden, kHidden);
    dense(p + "attention.self.key", kHidden, kHidden);
    dense(p + "attention.self.value", kHidden, kHidden);
    dense(p + "attention.output.dense", kHidden, kHidden);
    norm(p + "attention.output.LayerNorm");
    dense(p + "intermediate.dense", kInter, kHidden);
    dense(p + "output.dense", kHidden, kInter);
    norm(p + "output.LayerNorm");
  }
  // TextEncoder::load switches its pooler on by the presence of this weight.
  if (withPooler) dense("pooler.dense", kHidden, kHidden);
  writer.write((folder / "model.safetensors").string());
  return table;
}


std::string textOfTokens(std::int64_t tokens) {
  const nerrin::Tokenizer tokenizer = nerrin::tokenizer_test::from_text(nerrin::tokenizer_test::sentencepiece_json());
  const auto count = [&](const std::string& text) { return static_cast<std::int64_t>(tokenizer.encode(text, true).size()); };
  // Counts the tokens that come on top of the letter itself. If "a" gives 3 tokens, the overhead
  // is 2, and a request for 10 tokens makes 8 letters.
  const std::int64_t overhead = count("a") - 1;
  std::string text(static_cast<std::size_t>(std::max<std::int64_t>(tokens - overhead, 1)), 'a');
  // The length assumes one token per further letter, so the result is counted again. A request too
  // small for even one letter also ends here.
  if (count(text) != tokens) throw std::logic_error("no text of that many tokens");
  return text;
}

}  // namespace tolvane::array::testing
