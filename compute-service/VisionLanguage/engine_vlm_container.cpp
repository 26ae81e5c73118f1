/*
 * Answers a chat message with images on an engine model. prepare() measures the text, divides the
 * remaining context among the images, resizes each to fit its part and has the model build one
 * token sequence. generate() takes that prepared prompt back, opens a token iterator on it and
 * wraps it in a generation, whose next() pulls tokens on demand and turns them into text events
 * and a final completion. The model is shared by the container and its generations, so either may
 * be released first.
 */
#include "compute-service/VisionLanguage/engine_vlm_container.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <stdexcept>

#include "compute-service/LanguageModel/batch_row_decoder.h"
#include "compute-service/LanguageModelWorkers/engine_chat_container.h"

namespace tolvane::vlm {
namespace {

// Carries the engine's prompt from prepare() to generate() behind the base type. The token count
// is that of the whole sequence, image tokens included.
class EngineImagePrompt final : public VLMPreparedPrompt {
 public:
  explicit EngineImagePrompt(lm::ImagePrompt prompt) : prompt(std::move(prompt)) {}
  std::int64_t tokenCount() const override { return static_cast<std::int64_t>(prompt.tokens.size()); }
  lm::ImagePrompt prompt;
};

// The row's tokens as text chunks, ended by an end-of-sequence token or the
// token limit, then the completion record.
class EngineVLMGeneration final : public lm::ChatGeneration {
 public:
  EngineVLMGeneration(std::shared_ptr<lm::EngineModel> model, std::unique_ptr<lm::TokenIterator> iterator,
                      std::int64_t promptTokens)
      : model_(std::move(model)),
        iterator_(std::move(iterator)),
        detokenizer_(model_->tokenizer().makeDetokenizer()),
        stopIDs_(lm::rowStopTokenIDs(model_->tokenizer(), model_->configuration())),
        promptTokens_(promptTokens) {}

  // One step may queue nothing, when the detokenizer has no text to give yet, or several events,
  // so steps repeat until something is queued. Once the completion record has been taken, further
  // calls return nullopt.
  std::optional<lm::GenerationEvent> next() override {
    while (events_.empty() && !ended_) step();
    if (events_.empty()) return std::nullopt;
    lm::GenerationEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  void step() {
    const std::optional<lm::TokenID> token = iterator_->next();
    // An iterator that runs dry without a stop token counts as having reached a limit.
    if (!token) return finish(iterator_->generatedCount(), "length");
    // The stop token is neither shown nor counted: if it is the fifth token generated, the
    // completion reports 4.
    if (stopIDs_.count(*token) != 0) return finish(iterator_->generatedCount() - 1, "stop");
    detokenizer_->append(*token);
    if (std::optional<std::string> text = detokenizer_->next(); text && !text->empty())
      events_.push_back({lm::GenerationEvent::Kind::text, std::move(*text), {}, 0, 0, {}});
    const std::optional<std::int64_t> max = iterator_->maxTokens();
    // Ending right after the last allowed token spares another call to the iterator. The token's
    // text is already queued, so it still comes before the completion.
    if (max && iterator_->generatedCount() >= *max) finish(iterator_->generatedCount(), "length");
  }

  void finish(std::int64_t generated, const char* reason) {
    // Text still held back by the detokenizer goes out first, because the completion must be the
    // last event.
    if (std::string tail = detokenizer_->finish(); !tail.empty())
      events_.push_back({lm::GenerationEvent::Kind::text, std::move(tail), {}, 0, 0, {}});
    // The clamp keeps the stop case, which passes the count less one, from reporting a negative
    // number.
    events_.push_back({lm::GenerationEvent::Kind::completion, {}, {}, promptTokens_, std::max<std::int64_t>(generated, 0),
                       reason});
    ended_ = true;
  }

  // Must stay the first member: detokenizer_ and stopIDs_ are initialised from it, after the
  // constructor's argument has been moved away. Being destroyed last, it also keeps the model
  // alive until the iterator and detokenizer are gone.
  std::shared_ptr<lm::EngineModel> model_;
  std::unique_ptr<lm::TokenIterator> iterator_;
  std::unique_ptr<lm::StreamingDetokenizer> detokenizer_;
  std::set<lm::TokenID> stopIDs_;
  std::int64_t promptTokens_;
  std::deque<lm::GenerationEvent> events_;
  bool ended_ = false;
};

}  // namespace

compute::NerrinImage nerrinImageOf(const RgbImage& image) {
  compute::NerrinImage source;
  source.width = static_cast<double>(image.width);
  source.height = static_cast<double>(image.height);
  source.pixelWidth = static_cast<std::int32_t>(image.width);
  source.pixelHeight = static_cast<std::int32_t>(image.height);
  // The count comes from the buffer rather than from width x height, so the loop never reads past
  // the bytes present.
  const std::size_t pixels = image.rgb.size() / 3;
  source.rgba.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    source.rgba[i * 4] = image.rgb[i * 3];
    source.rgba[i * 4 + 1] = image.rgb[i * 3 + 1];
    source.rgba[i * 4 + 2] = image.rgb[i * 3 + 2];
    source.rgba[i * 4 + 3] = 255;
  }
  return source;
}

lm::ChatImage resampledImage(const RgbImage& image, std::int32_t width, std::int32_t height) {
  // Decoded pictures are opaque: shrinking needs no alpha, only the byte
  // reduction (a 3-megapixel photo through float RGBA cost most of a second).
  if (width <= image.width && height <= image.height) return {width, height, reduceImage(image, width, height).rgb};
  // Taken as soon as one side grows, even if the other shrinks; an unchanged size goes through the
  // reduction above.
  return {width, height, compute::renderRgbOverWhite(nerrinImageOf(image), width, height)};
}

EngineVLMContainer::EngineVLMContainer(std::shared_ptr<lm::EngineModel> model) : model_(std::move(model)) {
  // Tests the member, since the argument has been moved from by now.
  if (!model_->acceptsImages()) throw std::runtime_error("The model directory has no image tower.");
}

std::shared_ptr<EngineVLMContainer> EngineVLMContainer::load(const std::filesystem::path& directory) {
  // One job at a time uses the model: one row is enough.
  return std::make_shared<EngineVLMContainer>(lm::EngineModel::load(directory.string(), {.maxRows = 1, .images = true}));
}

// Proposes a size, asks the model for its token cost and shrinks until the cost fits. The model
// may adjust each proposed size, so the cost is measured anew every round rather than computed
// from the scale.
std::pair<std::int32_t, std::int32_t> EngineVLMContainer::fittedSize(const RgbImage& image, std::int64_t share) const {
  auto target = model_->imageTargetSize(static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height));
  for (int attempt = 0;; ++attempt) {
    const std::int64_t tokens = model_->imageTokens(target.first, target.second);
    if (tokens <= share) return target;
    // At most 16 reductions are tried, and 1 x 1 cannot shrink further; either way the error names
    // the cost last measured.
    if (attempt >= 16 || (target.first == 1 && target.second == 1))
      throw lm::LanguageModelError(lm::LanguageModelError::Kind::contextExceeded,
                                   "nerrin: an image needs " + std::to_string(tokens) + " tokens where the context leaves " +
                                       std::to_string(share));
    // Tokens go with the area: both sides of the tower's size shrink by the
    // square root of the overshoot, and at least by a tenth so the loop
    // always moves.
    const double scale = std::min(0.9, std::sqrt(static_cast<double>(share) / static_cast<double>(tokens)));
    // At 400 tokens for a share of 100 the scale is sqrt(0.25) = 0.5, so 1000 x 800 becomes 500 x
    // 400. At 110 for 100 the root is about 0.95 and the cap of 0.9 applies. The lower bound of 1
    // keeps truncation from producing an empty side.
    target = model_->imageTargetSize(std::max<std::int32_t>(1, static_cast<std::int32_t>(target.first * scale)),
                                     std::max<std::int32_t>(1, static_cast<std::int32_t>(target.second * scale)));
  }
}

std::unique_ptr<VLMPreparedPrompt> EngineVLMContainer::prepare(const VLMChatInput& input) {
  // Counted before any image is encoded: what the text and the answer's
  // part leave, shared by the images.
  const std::int64_t context = model_->contextWindow();
  // The text as the chat template lays it out alone (the images' frames add
  // a marker or two each).
  const auto textTokens = static_cast<std::int64_t>(model_->prepare({{input.role, input.prompt}}).size());
  // With a context of 256 and 12 text tokens, 256 - 64 - 12 = 180 remain, or 90 for each of two
  // images. The split is even: what a small image does not use is not passed on to the others.
  const std::int64_t left = context - context / kAnswerShareDivisor - textTokens;
  const std::int64_t share = input.images.empty() ? left : left / static_cast<std::int64_t>(input.images.size());
  // Applies without images too, when the text alone eats into the part kept for the answer. It
  // also guarantees fittedSize() a share of at least 1.
  if (share < 1)
    throw lm::LanguageModelError(lm::LanguageModelError::Kind::contextExceeded,
                                 "nerrin: the prompt leaves no room for its images in the model's context");
  std::vector<lm::ChatImage> images;
  images.reserve(input.images.size());
  for (const RgbImage& image : input.images) {
    const auto [width, height] = fittedSize(image, share);
    images.push_back(resampledImage(image, width, height));
  }
  std::map<std::string, bool> flags;
  // Only boolean template values reach the model; values of other types are dropped.
  for (const auto& [name, value] : input.templateContext.items())
    if (value.is_boolean()) flags[name] = value.get<bool>();
  // The explicit layouts fix the order of text and images; otherwise the
  // model's chat template places them.
  const bool textFirst = input.contentParts && !input.contentParts->empty() &&
                         input.contentParts->front().value("type", "") == "text";
  // Missing or empty content parts leave textFirst false, the same as a layout that opens with an
  // image.
  return std::make_unique<EngineImagePrompt>(
      model_->prepareWithImages(input.role, input.prompt, images, flags, textFirst));
}

std::unique_ptr<lm::ChatGeneration> EngineVLMContainer::generate(const VLMPreparedPrompt& prompt,
                                                                 const lm::GenerationParameters& parameters) {
  // The reference cast throws std::bad_cast for a prompt that did not come from this container's
  // prepare().
  const auto& prepared = dynamic_cast<const EngineImagePrompt&>(prompt).prompt;
  std::unique_ptr<lm::TokenIterator> iterator =
      model_->makeIterator(prepared, lm::engineSampling(parameters), parameters.maxTokens);
  return std::make_unique<EngineVLMGeneration>(model_, std::move(iterator),
                                               static_cast<std::int64_t>(prepared.tokens.size()));
}

// Counts the bare text, without the tokens the chat template adds in prepare().
std::int64_t EngineVLMContainer::tokenCount(const std::string& text) const {
  return static_cast<std::int64_t>(model_->encodeText(text).size());
}

}  // namespace tolvane::vlm
