// LoRA training of a text language model: the model and its tokenizer read
// from a model directory, adapters applied to the last layers, then a loop of
// next-token cross-entropy steps under Adam, with training, validation and
// checkpoint events offered to a callback that may stop the loop. The adapter
// is saved as one safetensors file the engine loads for chat. No LibTorch in
// this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::finetune {

// Plain LoRA on the runtime's default projections: the queries and values.
struct LoRASettings {
  int layers = 1;
  int rank = 8;
  double scale = 10.0;
  std::vector<std::string> projections{"self_attn.q_proj", "self_attn.v_proj"};
  std::uint64_t seed = 0;
};

// Adam without bias correction: m ← β1·m + (1−β1)·g, v ← β2·v + (1−β2)·g²,
// p ← p − lr·m / (√v + ε).
struct AdamSettings {
  float learningRate = 1e-5f;
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  float epsilon = 1e-8f;
};

struct LoopSettings {
  std::int64_t batchSize = 1;
  std::int64_t iterations = 0;
  std::int64_t reportInterval = 1;
  std::int64_t validationInterval = 1;
  std::int64_t validationBatches = 1;
  std::int64_t checkpointInterval = 1;
  std::filesystem::path adapterFile;  // where a checkpoint writes the adapter
  std::int64_t maxSequenceTokens = 2048;  // longer texts are cut to this many tokens
  std::uint64_t shuffleSeed = 0;

  // The loop a fine-tune job of `iterations` steps runs (integer division):
  // reports every min(max(N/6, 1), 10), validation every min(max(N/3, 1), 50)
  // over min(validation texts, 4) batches, no checkpoint within the run.
  static LoopSettings forJob(std::int64_t iterations, std::int64_t batchSize, std::size_t validationTexts,
                             std::filesystem::path adapterFile);
};

struct TrainingEvent {
  enum class Kind { training, validation, checkpoint };
  Kind kind = Kind::training;
  std::int64_t iteration = 0;  // zero-based index of the iteration just run (validation: the one about to run)
  double loss = 0;             // training: mean over the interval's tokens; validation: over its batches' tokens
};

enum class LoopAnswer { proceed, stop };
using TrainingProgress = std::function<LoopAnswer(const TrainingEvent&)>;

// The matrix products on `count` OpenBLAS threads and LibTorch's element-wise
// work on the calling thread while it lives: two pools of spinning threads
// (OpenMP's and OpenBLAS's) would wait on each other at every product, which
// on a busy machine makes a step several times slower. The settings before
// are restored at the end, so the process's other jobs keep theirs.
class ComputeThreads {
 public:
  explicit ComputeThreads(int count);
  ~ComputeThreads();
  ComputeThreads(const ComputeThreads&) = delete;
  ComputeThreads& operator=(const ComputeThreads&) = delete;

 private:
  int torchThreads_ = 0;
  int blasThreads_ = 0;
};

// A model loaded for training. One job at a time; nothing is shared.
class TrainingModel {
 public:
  // The model and its tokenizer.json from `directory`, both read strictly;
  // the engine's loading errors pass on.
  static std::unique_ptr<TrainingModel> load(const std::filesystem::path& directory);
  virtual ~TrainingModel() = default;

  // Whether the architecture takes adapters here.
  virtual bool supportsAdapters() const = 0;
  virtual void applyLoRA(const LoRASettings& settings) = 0;
  // Trains on whole texts (tokenized with the tokenizer's own special tokens
  // and an end-of-text token appended); returns when the iterations are done
  // or `progress` answers stop.
  virtual void train(const std::vector<std::string>& training, const std::vector<std::string>& validation,
                     const AdamSettings& adam, const LoopSettings& loop, const TrainingProgress& progress) = 0;
  virtual void saveAdapter(const std::filesystem::path& file) const = 0;
};

}  // namespace tolvane::finetune
