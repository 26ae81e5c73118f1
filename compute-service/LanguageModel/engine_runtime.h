// The language-model runtime on the in-house engine core: one loaded model
// directory shared by every row of a batch (each row decodes on its own
// sequence of the model), chat-template rendering, tokens, sampling and the
// engine's stable-prefix detokenizer.
//
// Rows of one round share a decode pass: the first row to step runs one
// batched pass for every row waiting with a token, and the others take their
// logits from it when their turn comes. Callers hold the batch's step lock
// around `makeIterator` and every `TokenIterator::next`, so the order of
// rows is the lock's; the model also guards itself.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compute-service/LanguageModel/language_model_error.h"
#include "compute-service/LanguageModel/model_resource_profile.h"
#include "compute-service/LanguageModel/pooling_and_rerank.h"
#include "compute-service/LanguageModel/runtime.h"

namespace tolvane::lm {

struct EngineLoadOptions {
  // "auto": the GPU on a hardware GPU when the engine's GPU decoder runs the
  // model, else the CPU; "cpu" or "metal" (the GPU, a software device too).
  std::string backend = "auto";
  int maxRows = 8;
  int threads = 0;  // 0: the engine's default
  // Tokens of context per row; 0: the model's own maximum. Either way no more
  // than the KV cache of one row can take in `memoryBytes`.
  int maxContext = 0;
  std::int64_t memoryBytes = 0;  // 0: the machine's physical memory
  // Loads the model's image tower too (models whose config has one).
  bool images = false;
};

// One turn for the chat template, with the tool calls an assistant turn made
// or the call id a tool turn answers.
struct ChatTurn {
  std::string role;
  std::string content;
  std::vector<ToolCall> toolCalls;
  std::string toolCallID;
};

// An RGB8 picture (rows top to bottom, R G B per pixel) at exactly the size
// the model's image tower takes (EngineModel::imageTargetSize).
struct ChatImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

struct EncodedImages;

// A prompt whose image frame was repeated once per image and whose image
// tokens were expanded to each image's count, with the rows the images
// encode to. Made by EngineModel::prepareWithImages.
struct ImagePrompt {
  std::vector<TokenID> tokens;
  std::shared_ptr<const EncodedImages> images;
};

struct Sampling {
  float temperature = 0.0f;
  float topP = 1.0f;
  int topK = 0;
  std::uint64_t seed = 0;
  // Subtracted from the logit of every token of the last kPenaltyWindow
  // tokens once (presence) and once per occurrence (frequency).
  float presencePenalty = 0.0f;
  float frequencyPenalty = 0.0f;
  static constexpr std::size_t kPenaltyWindow = 20;
};

// A row taken with its prompt queued (EngineModel::queueRow); dropped
// unstarted, it frees the row.
class PendingRow {
 public:
  PendingRow(PendingRow&&) noexcept;
  PendingRow& operator=(PendingRow&&) noexcept;
  ~PendingRow();

 private:
  friend class EngineModel;
  struct State;
  explicit PendingRow(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class EngineModel : public std::enable_shared_from_this<EngineModel> {
 public:
  // Throws LanguageModelError: modelLoad naming what could not be loaded,
  // templateSyntax for a chat template that does not parse.
  static std::shared_ptr<EngineModel> load(const std::string& directory, const EngineLoadOptions& options);
  ~EngineModel();

  // Renders the turns through the model's chat template (generation prompt
  // added, thinking off; `toolsJSON`, a JSON array, as its "tools" when not
  // empty) and tokenizes the result. A failing render throws
  // LanguageModelError templateRender.
  std::vector<TokenID> prepare(const std::vector<ChatTurn>& turns, const std::string& toolsJSON = {}) const;

  // Tokens of context each row holds: the prompt and every generated token
  // but the last must fit.
  std::int64_t contextWindow() const;
  // How many tokens a row with a prompt of `promptTokens` may generate at
  // most (`requested` or fewer); throws LanguageModelError contextExceeded
  // when the prompt leaves no room for one.
  std::int64_t outputRoom(std::int64_t promptTokens, std::int64_t requested) const;
  // The weights and the KV bytes per token of context as this engine holds
  // them (its caches grow by doubling, so up to twice the rows in use).
  EngineMemoryFigures memoryFigures() const;

  // Processes the prompt into a free sequence slot of the model; the row
  // generates no more than outputRoom allows. Throws when every slot is taken
  // or the prompt does not fit the context. The same as startRow(queueRow()).
  std::unique_ptr<TokenIterator> makeIterator(const std::vector<TokenID>& prompt, const Sampling& sampling,
                                              std::optional<std::int64_t> maxTokens);
  // The two halves of makeIterator: queueRow takes the slot and queues the
  // prompt (throwing as makeIterator does); startRow prefills every prompt
  // queued by then in one pass, where the decoder can, unless another row's
  // start took this one along already, and throws what this prompt's own
  // prefill threw. Rows queued while another row's step runs thus share
  // their prefill.
  PendingRow queueRow(const std::vector<TokenID>& prompt, const Sampling& sampling,
                      std::optional<std::int64_t> maxTokens);
  std::unique_ptr<TokenIterator> startRow(PendingRow row);

  // ---- Image input (models loaded with EngineLoadOptions::images).
  bool acceptsImages() const;
  // The size (width, height) an image of this size is to be resampled to
  // before it is given to the model. Throws when the model takes no images or
  // the tower refuses the size.
  std::pair<std::int32_t, std::int32_t> imageTargetSize(std::int32_t width, std::int32_t height) const;
  // The tokens an image at its target size takes in the prompt.
  std::int64_t imageTokens(std::int32_t width, std::int32_t height) const;
  // One message of `role` whose content is the images, then `text`, rendered
  // through the chat template (thinking off) with extra template flags. The
  // template's image frame (the image token and the special tokens around
  // it) is repeated once per image, and each image token expanded into the
  // image's own token count; the images are encoded here. With `textFirst`
  // the text's tokens go before the frames (where the template's tokens
  // around the text can be told apart; otherwise the images stay first).
  // Throws when the template writes no single image token, or an image is not
  // at its target size.
  ImagePrompt prepareWithImages(const std::string& role, const std::string& text, const std::vector<ChatImage>& images,
                                const std::map<std::string, bool>& templateFlags, bool textFirst = false) const;
  // As makeIterator, with the images' rows placed at their tokens.
  std::unique_ptr<TokenIterator> makeIterator(const ImagePrompt& prompt, const Sampling& sampling,
                                              std::optional<std::int64_t> maxTokens);

  // The model as a reranker: each prompt is prefilled on a free row and the
  // no/yes logits after its last token are read. The caller has the model to
  // itself for the whole scoring.
  RerankModel reranker();

  const Tokenizer& tokenizer() const;
  // Token ids of `text`, without special tokens.
  std::vector<TokenID> encodeText(std::string_view text) const;
  const ModelConfiguration& configuration() const { return configuration_; }
  // Where the model runs: "cpu", or "metal" for the GPU.
  std::string backend() const;
  std::int64_t weightBytes() const;
  int freeRows() const;
  // Decode passes run so far (each serves every row waiting at the time).
  std::int64_t decodePasses() const;
  // Prefill passes run so far (one prefills every prompt queued at its
  // start, where the decoder can take them together).
  std::int64_t promptPasses() const;

  // Keeps the calling thread, for the placement's life, on the CPUs the
  // engine's pinned workers leave free (nowhere else when they are not
  // pinned): a row's thread wakes for every token, and on a worker's CPU it
  // would hold up every pass. Ends on the thread that made it.
  class ThreadPlacement {
   public:
    explicit ThreadPlacement(const std::vector<int>& cpus);
    ~ThreadPlacement();
    ThreadPlacement(const ThreadPlacement&) = delete;
    ThreadPlacement& operator=(const ThreadPlacement&) = delete;

   private:
    std::vector<int> previous_;  // the thread's CPUs before; empty when it was left alone
  };
  ThreadPlacement keepBesideWorkers() const;

  struct Impl;

 private:
  EngineModel() = default;
  std::unique_ptr<Impl> impl_;
  ModelConfiguration configuration_;
};

}  // namespace tolvane::lm
