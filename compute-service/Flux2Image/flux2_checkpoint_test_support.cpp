/*
 * Writes a small random model directory in the layout of a published checkpoint, with text
 * encoder, transformer, VAE and tokenizer folders. The networks are constructed just to list their
 * parameter names and shapes, so the files follow the code that will load them. One seeded
 * generator feeds all tensors in turn, which makes the order of the draws part of the result.
 * Another helper limits the math libraries to one thread.
 */
#include "compute-service/Flux2Image/flux2_checkpoint_test_support.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "compute-service/Flux2Image/flux2_networks.h"
#include "engine/text/tokenizer_test_support.h"

namespace tolvane::flux2::testing {
namespace {

namespace fs = std::filesystem;

bool endsWith(const std::string& text, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class Writer {
 public:
  explicit Writer(std::uint32_t seed) : generator_(at::make_generator<at::CPUGeneratorImpl>(seed)) {}

  // Matrices and kernels scaled by 1/√fan-in; norm scales near 1; biases small.
  at::Tensor random(const std::string& key, at::IntArrayRef shape) {
    // For one-dimensional tensors the key decides: a norm's ".weight" is drawn around 1 with
    // spread 0.1, while its ".bias" and other vectors are drawn around 0 with spread 0.05.
    if (shape.size() == 1) {
      const bool scale = endsWith(key, "norm.weight") || endsWith(key, "layernorm.weight") ||
                         endsWith(key, "_q.weight") || endsWith(key, "_k.weight") || key.find("norm") != std::string::npos;
      if (scale && endsWith(key, ".weight")) return 1.0 + 0.1 * at::randn(shape, generator_);
      return 0.05 * at::randn(shape, generator_);
    }
    // The product of all dimensions but the first: a {8, 3, 3, 3} kernel has fan-in 27 and is
    // divided by √27 ≈ 5.2. The order of the trailing dimensions does not matter.
    std::int64_t fanIn = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
    return at::randn(shape, generator_) / std::sqrt(static_cast<double>(std::max<std::int64_t>(1, fanIn)));
  }

  void put(array::Weights& weights, const std::string& key, const at::Tensor& t, array::ElementType type) {
    // contiguous() is essential because the raw bytes are read next. A permuted kernel is a view
    // with changed strides, and its memory would still be in the old order.
    const at::Tensor stored = t.to(array::scalarType(type)).contiguous();
    const auto* data = static_cast<const std::uint8_t*>(stored.data_ptr());
    weights.set(key, type, stored.sizes().vec(),
                std::span<const std::uint8_t>(data, static_cast<std::size_t>(stored.nbytes())));
  }

 private:
  at::Generator generator_;
};

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Each key is followed by a comma, so extra must hold at least one entry for valid JSON. Nothing
// is escaped: key a with 1 and extra "b": 2 give {"a": 1, "b": 2}.
std::string configText(const std::vector<std::pair<std::string, std::int64_t>>& keys, const std::string& extra) {
  std::string text = "{";
  for (const auto& [key, value] : keys) text += "\"" + key + "\": " + std::to_string(value) + ", ";
  return text + extra + "}";
}

}  // namespace

std::string tokenizerJSON() { return nerrin::tokenizer_test::byte_level_bpe_json(120); }

// Returns the paths of the eight files written, relative to root and sorted. Existing files of the
// same names are overwritten.
std::vector<std::string> writeModelDirectory(const fs::path& root, const Shapes& shapes, std::uint32_t seed,
                                             const DirectoryOptions& options) {
  Writer writer(seed);
  ImageComponents components{root, array::ElementType::float32, shapes};
  std::vector<std::string> files;

  {
    TextEncoder encoder(shapes.text);
    array::Weights weights;
    // The file's names carry a "model." prefix that the module's own parameter paths lack.
    for (const auto& [path, slot] : encoder.module.parameters())
      writer.put(weights, "model." + path, writer.random(path, slot->sizes()), options.storedType);
    // What a full checkpoint has beyond the encoder's layers.
    const std::int64_t h = shapes.text.hidden;
    writer.put(weights, "model.norm.weight", writer.random("norm.weight", {h}), options.storedType);
    writer.put(weights, "lm_head.weight", writer.random("lm_head", {4, h}), options.storedType);
    // Uses layerCount() itself as the index, so the name lies beyond the layers the encoder has.
    writer.put(weights, "model.layers." + std::to_string(shapes.text.layerCount()) + ".self_attn.q_proj.weight",
               writer.random("q", {4, h}), options.storedType);
    fs::create_directories(root / "text_encoder");
    array::saveArrays(root / "text_encoder" / "model.safetensors", weights);
    writeText(root / "text_encoder" / "config.json",
              configText(components.textEncoderKeys(), "\"model_type\": \"qwen3\", \"rope_theta\": 1000000.0"));
    files.insert(files.end(), {"text_encoder/config.json", "text_encoder/model.safetensors"});
  }
  {
    Transformer transformer(shapes.transformer);
    array::Weights weights;
    for (const auto& [path, slot] : transformer.module.parameters())
      writer.put(weights, path, writer.random(path, slot->sizes()), options.storedType);
    fs::create_directories(root / "transformer");
    array::saveArrays(root / "transformer" / "diffusion_pytorch_model.safetensors", weights);
    auto keys = components.transformerKeys();
    // Relies on rope_theta being the last key in the list; another order would drop the wrong
    // entry.
    keys.pop_back();  // rope_theta goes in as the published floating value
    // The integer list could not express a floating value, so ".0" is appended to the whole part:
    // 2000 becomes 2000.0. A fraction would be lost.
    writeText(root / "transformer" / "config.json",
              configText(keys, "\"rope_theta\": " + std::to_string(static_cast<int>(shapes.transformer.ropeTheta)) +
                                   ".0, \"_class_name\": \"Flux2Transformer2DModel\""));
    files.insert(files.end(), {"transformer/config.json", "transformer/diffusion_pytorch_model.safetensors"});
  }
  {
    VAEDecoder decoder(shapes.vae);
    array::Weights weights;
    for (const auto& [path, slot] : decoder.module.parameters()) {
      at::Tensor t = writer.random(path, slot->sizes());
      // The module holds kernels as [out, kh, kw, in], so {8, 3, 3, 4} is stored as {8, 4, 3, 3}.
      if (t.dim() == 4) t = t.permute({0, 3, 1, 2});  // published kernels are [out, in, kh, kw]
      // The VAE's tensors stay float32 whatever storedType the options ask for.
      writer.put(weights, path, t, array::ElementType::float32);
    }
    const std::int64_t packed = 4 * shapes.vae.latentChannels;
    // Drawn as {packed, 1} to take the matrix branch with fan-in 1, giving plain normal values; a
    // one-dimensional shape would be shrunk as a bias. Reshaping then restores the vector.
    writer.put(weights, "bn.running_mean", 0.1 * writer.random("bn", {packed, 1}).reshape({packed}),
               array::ElementType::float32);
    // The absolute value plus 0.5 keeps every variance positive. Leaving the tensor out also skips
    // its draw, so the encoder tensor after it gets different values for the same seed.
    if (options.withBatchNormVariance)
      writer.put(weights, "bn.running_var", 0.5 + writer.random("bn", {packed, 1}).abs().reshape({packed}),
                 array::ElementType::float32);
    writer.put(weights, "encoder.conv_in.weight", writer.random("conv", {8, 3, 3, 3}), array::ElementType::float32);
    fs::create_directories(root / "vae");
    array::saveArrays(root / "vae" / "diffusion_pytorch_model.safetensors", weights);
    writeText(root / "vae" / "config.json",
              configText(components.vaeKeys(), "\"block_out_channels\": [128, 256, 512, 512]"));
    files.insert(files.end(), {"vae/config.json", "vae/diffusion_pytorch_model.safetensors"});
  }
  writeText(root / "tokenizer" / "tokenizer.json", tokenizerJSON());
  writeText(root / "tokenizer" / "tokenizer_config.json", R"({"eos_token": "<|endoftext|>"})");
  files.insert(files.end(), {"tokenizer/tokenizer.json", "tokenizer/tokenizer_config.json"});
  // Sorting frees callers from the order in which the parts are written.
  std::sort(files.begin(), files.end());
  return files;
}

void useOneComputeThread() {
  at::set_num_threads(1);
  using SetThreads = void (*)(int);
  // OpenBLAS has a thread setting of its own. Looking the function up at run time avoids a link
  // dependency; if the library is not loaded, the lookup gives null and the call is skipped.
  if (const auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
}

}  // namespace tolvane::flux2::testing
