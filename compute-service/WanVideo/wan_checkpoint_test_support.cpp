/*
 * Builds a complete snapshot on disk by constructing the real networks at the given shapes,
 * walking their parameters and saving a random value for each under its checkpoint name and
 * layout. The name functions and the reshapes run opposite to what a loader must do, so a change
 * of parameter names or layouts in the networks has to be followed here. One seeded generator
 * feeds the text encoder, the transformer and the VAE in that order; the same seed and shapes
 * repeat the same draws, and reordering the blocks changes them. The configuration and tokenizer
 * texts are written beside the weights.
 */
#include "compute-service/WanVideo/wan_checkpoint_test_support.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "compute-service/Flux2Image/flux2_checkpoint_test_support.h"
#include "compute-service/WanVideo/wan_networks.h"

namespace tolvane::wan::testing {
namespace {

namespace fs = std::filesystem;

// Changes the first occurrence only and leaves the string alone when there is none, so a table of
// replacements can be run over names that match few of its rows.
void replaceFirst(std::string& s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  // The size test comes first because the subtraction is unsigned and would wrap for a string
  // shorter than the suffix.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Whole names are settled first; then each row is applied in turn, since a block parameter needs
// both its prefix and its inner part rewritten. For example, "blocks.1.ffn.fc1.weight" becomes
// "encoder.block.1.layer.1.DenseReluDense.wi_1.weight".
std::string t5Name(std::string k) {
  if (k == "token_embedding.weight") return "shared.weight";
  if (k == "norm.weight") return "encoder.final_layer_norm.weight";
  replaceFirst(k, "blocks.", "encoder.block.");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {".pos_embedding.embedding.", ".layer.0.SelfAttention.relative_attention_bias."},
           {".attn.", ".layer.0.SelfAttention."},
           {".norm1.", ".layer.0.layer_norm."},
           {".ffn.gate_proj.", ".layer.1.DenseReluDense.wi_0."},
           {".ffn.fc1.", ".layer.1.DenseReluDense.wi_1."},
           {".ffn.fc2.", ".layer.1.DenseReluDense.wo."},
           {".norm2.", ".layer.1.layer_norm."}})
    replaceFirst(k, from, to);
  return k;
}

std::string transformerName(std::string k) {
  // Must precede the suffix rule, which would turn this name into "head.scale_shift_table".
  if (k == "head.modulation") return "scale_shift_table";
  // The suffix has 11 characters and 10 are cut, so the dot stays: "blocks.0.modulation" becomes
  // "blocks.0.scale_shift_table".
  if (endsWith(k, ".modulation")) return k.substr(0, k.size() - 10) + "scale_shift_table";
  // The first matching row wins, so the order matters: the rows for "o" and "norm_" stand before
  // the general attention rows, which would otherwise produce "to_o" and "to_norm_".
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"text_embedding_0.", "condition_embedder.text_embedder.linear_1."},
           {"text_embedding_1.", "condition_embedder.text_embedder.linear_2."},
           {"time_embedding_0.", "condition_embedder.time_embedder.linear_1."},
           {"time_embedding_1.", "condition_embedder.time_embedder.linear_2."},
           {"time_projection.", "condition_embedder.time_proj."},
           {"patch_embedding_proj.", "patch_embedding."},
           {"head.head.", "proj_out."},
           {".self_attn.o.", ".attn1.to_out.0."},
           {".cross_attn.o.", ".attn2.to_out.0."},
           {".self_attn.norm_", ".attn1.norm_"},
           {".cross_attn.norm_", ".attn2.norm_"},
           {".self_attn.", ".attn1.to_"},
           {".cross_attn.", ".attn2.to_"},
           {".ffn.fc1.", ".ffn.net.0.proj."},
           {".ffn.fc2.", ".ffn.net.2."},
           {".norm3.", ".norm2."}}) {
    if (k.find(from) != std::string::npos) {
      replaceFirst(k, from, to);
      break;
    }
  }
  return k;
}

// A parameter's random value by its name: gains near 1, modulation and
// biases small, weights scaled by their fan-in.
at::Tensor value(const std::string& key, at::IntArrayRef shape, at::Generator& g) {
  // Drawn before any branch, so the generator advances by the parameter's shape alone, whatever
  // scale is chosen below.
  const at::Tensor r = at::randn(shape, g, at::TensorOptions().dtype(at::kFloat));
  const bool gain = endsWith(key, ".gamma") || key.find("norm") != std::string::npos;
  // Norm biases have to be caught before the gain rule, which would centre them on 1 instead of 0.
  if (gain && endsWith(key, ".bias")) return r * 0.05;
  if (gain) return 1.0 + r * 0.1;
  if (endsWith(key, "modulation")) return r * 0.1;
  if (endsWith(key, ".bias")) return r * 0.02;
  if (key.find("embedding.weight") != std::string::npos && shape.size() == 2 && key != "patch_embedding_proj.weight")
    return r * (key.find("pos_embedding") != std::string::npos ? 0.5 : 1.0);
  // All dimensions but the first are multiplied: a kernel of shape [8, 3, 3, 16] has fan-in 144,
  // so its values are divided by 12. A one-dimensional shape keeps 1.
  std::int64_t fanIn = 1;
  for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
  return r / std::sqrt(static_cast<double>(fanIn));
}

void save(const fs::path& file, const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  array::Weights w;
  for (const auto& [key, t] : tensors) {
    // Permuted tensors are strided views; without a contiguous copy the flat span would read their
    // elements in the wrong order.
    const at::Tensor c = t.contiguous();
    w.set(key, c.sizes().vec(), std::span<const float>(c.data_ptr<float>(), static_cast<std::size_t>(c.numel())));
  }
  fs::create_directories(file.parent_path());
  array::saveArrays(file, w);
}

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // caller goes on.
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

// A piece's id is its position in the array: 3 special pieces, the word mark, 26 letters and 15
// more make 45, within the 64 entries of the tiny text encoder.
std::string tokenizerJSON() {
  nlohmann::json vocab = nlohmann::json::array();
  vocab.push_back({"<pad>", 0.0});
  vocab.push_back({"</s>", 0.0});
  vocab.push_back({"<unk>", 0.0});
  vocab.push_back({"\xE2\x96\x81", -2.0});
  // Letters score below whole pieces, so known words stay together: "cat" with its mark costs 3 as
  // one piece, but 2 + 3 · 4 = 14 when spelled out.
  for (char c = 'a'; c <= 'z'; ++c) vocab.push_back({std::string(1, c), -4.0});
  // The word mark is a separate literal because a hex escape takes in every hex digit after it;
  // joined to "a" or "cat" it would swallow the first letter.
  for (const char* w : {"\xE2\x96\x81" "a", "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "sea",
                        "\xE2\x96\x81" "wave", "\xE2\x96\x81" "at", "\xE2\x96\x81" "dusk", "ing", "er", "\xE2\x96\x81" "boat",
                        "\xE2\x96\x81" "say", "\xE2\x96\x81" "now", "\xE2\x96\x81" "A", ",", "."})
    vocab.push_back({w, -3.0});
  const nlohmann::json root = {
      {"version", "1.0"},
      {"added_tokens",
       {{{"id", 0}, {"content", "<pad>"}, {"special", true}},
        {{"id", 1}, {"content", "</s>"}, {"special", true}},
        {{"id", 2}, {"content", "<unk>"}, {"special", true}}}},
      {"normalizer", nullptr},
      {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}, {"byte_fallback", false}}}};
  return root.dump();
}

std::vector<std::string> writeSnapshot(const fs::path& root, const Shapes& shapes, std::uint32_t seed) {
  at::Generator g = at::make_generator<at::CPUGeneratorImpl>(seed);
  {
    T5Encoder encoder(shapes.text);
    std::vector<std::pair<std::string, at::Tensor>> out;
    for (const auto& [key, slot] : encoder.module.parameters()) out.emplace_back(t5Name(key), value(key, slot->sizes(), g));
    save(root / "text_encoder" / "model.safetensors", out);
  }
  {
    WanModel model(shapes.transformer);
    std::vector<std::pair<std::string, at::Tensor>> out;
    const ModelConfig& c = shapes.transformer;
    for (const auto& [key, slot] : model.module.parameters()) {
      at::Tensor t = value(key, slot->sizes(), g);
      // The network holds this kernel in another shape; the published one is 5-D. The value was
      // scaled before the reshape, using the fan-in of the network's own shape.
      if (key == "patch_embedding_proj.weight") t = t.reshape({c.dim, c.inDim, c.patchT, c.patchH, c.patchW});
      out.emplace_back(transformerName(key), t);
    }
    save(root / "transformer" / "diffusion_pytorch_model.safetensors", out);
    nlohmann::json config = {{"_class_name", "WanTransformer3DModel"}, {"patch_size", {1, 2, 2}}};
    // The compared fields come from the same list the configuration check reads, so the two cannot
    // drift apart. The class name and patch size are not among them.
    for (const auto& [key, v] : VideoComponents{root, array::ElementType::float32, shapes}.transformerKeys())
      config[key] = v;
    writeText(root / "transformer" / "config.json", config.dump(2));
  }
  {
    WanVAE vae(shapes.vae, true);
    std::vector<std::pair<std::string, at::Tensor>> out;
    for (const auto& [key, slot] : vae.module.parameters()) {
      at::Tensor t = value(key, slot->sizes(), g);
      std::string name = key;
      replaceFirst(name, ".resample.", ".resample.1.");
      // Moves the channels from last to second: [4, 3, 3, 3, 8] becomes [4, 8, 3, 3, 3]. The next
      // line does the same for 2-D kernels.
      if (endsWith(key, ".weight") && t.dim() == 5) t = t.permute({0, 4, 1, 2, 3});
      if (endsWith(key, ".weight") && t.dim() == 4) t = t.permute({0, 3, 1, 2});
      if (endsWith(key, ".gamma"))
        t = key.find("attentions") != std::string::npos ? t.reshape({-1, 1, 1}) : t.reshape({-1, 1, 1, 1});
      out.emplace_back(name, t);
    }
    save(root / "vae" / "diffusion_pytorch_model.safetensors", out);
  }
  writeText(root / "tokenizer" / "tokenizer.json", tokenizerJSON());
  // Kept by hand in ascending order; a file added above must be added here too.
  return {"text_encoder/model.safetensors", "tokenizer/tokenizer.json", "transformer/config.json",
          "transformer/diffusion_pytorch_model.safetensors", "vae/diffusion_pytorch_model.safetensors"};
}

void useOneComputeThread() { flux2::testing::useOneComputeThread(); }

}  // namespace tolvane::wan::testing
