/*
 * Answers a prompt about pictures with a vision-language model run inside this process.
 * doExecute() checks the payload, decodes the pictures, finds or loads the model, and hands a
 * generation job to the model threads. That job scales each picture to the size the engine reports
 * and calls generate(), which sends a JSON start document with the raw pixels and reads the
 * engine's documents from a DocumentQueue until the receipt ends the request. Loaded models stay
 * in containers_ under their identifier, so a later task of the same runner skips the load. A
 * cancel reaches the engine as a control document.
 */
#include "app/Runners/mlx_vlm_runner.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/Execution/chat_sampling_params.h"
#include "app/Execution/engine_service_documents.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/mlx_vlm_runner_rules.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/vision_runner_io.h"
#include "engine/c_api/nerrin.h"
#include "platform/crypto/sha256.h"
#include "platform/posix/uuid.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The one model of each request service, named the same on both sides.
constexpr char kServedModelID[] = "inprocess-vlm";
constexpr char kServedAdapterID[] = "base";
constexpr std::int64_t kContextTokens = 32'768;
constexpr std::int64_t kRequestDeadlineMs = 600'000;
constexpr std::int64_t kMaxDocumentBytes = 131'072;

// Identity strings the engine's documents require; only this process reads them.
const std::string& runtimeRevision() {
  static const std::string revision = crypto::sha256Hex("tolvane in-process vision-language runtime");
  return revision;
}
const std::string& servedRevision() {
  // The first 40 of the digest's 64 hex digits.
  static const std::string revision = runtimeRevision().substr(0, 40);
  return revision;
}
const std::string& servedDigest() {
  static const std::string digest = "sha256:" + runtimeRevision();
  return digest;
}

// Wall time, not monotonic time, because the documents carry Unix timestamps.
std::int64_t unixMilliseconds(const exec::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
}

// `ctx` is the raw clock pointer given to the service at creation; the model shares ownership of
// the clock so that it stays valid for these calls.
extern "C" std::int64_t visionServiceClock(void* ctx) { return unixMilliseconds(*static_cast<const exec::Clock*>(ctx)); }

std::int64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure; 256 MiB stands in then.
  return pages > 0 && size > 0 ? static_cast<std::int64_t>(pages) * size : 268'435'456;
}

// The engine's documents of one request, handed from its threads to the waiter.
struct DocumentQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::string> documents;
  bool receipt = false;
};

extern "C" void receiveVisionDocument(void* ctx, const char* json, std::size_t len) {
  auto* queue = static_cast<DocumentQueue*>(ctx);
  // A null or oversized document is queued as an empty string, which generate() cannot parse and
  // so treats as malformed, rather than being dropped unseen.
  std::string document =
      json != nullptr && len <= static_cast<std::size_t>(kMaxDocumentBytes) ? std::string(json, len) : std::string();
  const std::lock_guard hold(queue->lock);
  if (document.find("\"message_type\":\"receipt\"") != std::string::npos) queue->receipt = true;
  queue->documents.push_back(std::move(document));
  // Notified under the lock: the waiter cannot take the receipt and destroy the queue until this
  // callback has finished touching it.
  queue->ready.notify_all();
}

std::string engineError() { return nerrin_last_error(); }

// A missing key or a value that is not an integer, such as "12" or 3.0, reads as 0.
std::int64_t integerAt(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

}  // namespace

// ---- The engine's request service.

std::shared_ptr<InProcessVisionModel> InProcessVisionModel::load(const fs::path& folder,
                                                                 const InProcessLanguageModel::LoadOptions& options,
                                                                 std::shared_ptr<exec::Clock> clock) {
  if (!clock) throw std::invalid_argument("InProcessVisionModel: a clock is required");
  namespace documents = engine_documents;
  const documents::ModelConfig model{
      {kServedModelID, servedRevision(), servedDigest(), kServedAdapterID}, folder.string(), false, {}, true};
  // A maxContext of 0 or below selects the 32,768-token default.
  const documents::ServiceConfig served{{model},
                                        options.backend,
                                        options.maxContext > 0 ? options.maxContext : kContextTokens,
                                        options.threads,
                                        0,
                                        runtimeRevision(),
                                        {}};
  const json::Json config = documents::encode(served);
  const std::string text = config.dump();
  nerrin_service* service = nullptr;
  // A non-zero return means failure, and the engine's last error becomes the exception text.
  if (nerrin_service_create_with_clock(text.data(), text.size(), visionServiceClock, clock.get(), &service) != 0)
    throw std::runtime_error(engineError());
  return std::shared_ptr<InProcessVisionModel>(new InProcessVisionModel(service, std::move(clock)));
}

// Freed in the destructor body, before the members go, so the clock is still alive if the service
// reads it while shutting down.
InProcessVisionModel::~InProcessVisionModel() { nerrin_service_free(service_); }

// Asks the engine which width and height it wants for an image of this size, and how many tokens
// the image takes. The four identity strings must match those the service was created with in
// load().
InProcessVisionModel::Geometry InProcessVisionModel::geometry(std::int32_t width, std::int32_t height) const {
  Geometry g;
  if (nerrin_service_image_geometry(service_, kServedModelID, servedRevision().c_str(), servedDigest().c_str(),
                                    kServedAdapterID, width, height, &g.width, &g.height, &g.tokens) != 0)
    throw std::runtime_error(engineError());
  return g;
}

// The engine's start document for one prompt; the images' bytes go back to back into `attachment`.
static json::Json startDocument(const std::string& requestID, std::int64_t now, const std::string& prompt,
                                const std::vector<InProcessVisionModel::Image>& images, std::int64_t maxTokens,
                                double temperature, double topP, std::optional<std::int64_t> seed,
                                std::vector<std::uint8_t>& attachment) {
  engine_documents::StartRequest start;
  // One id serves as both request and task; the cancel document in generate() names the same id as
  // its target.
  start.requestId = requestID;
  start.taskId = requestID;
  start.operation = "vlm.generate";
  start.runtimeRevision = runtimeRevision();
  start.createdAtUnixMs = now;
  // The engine gets ten minutes, counted from the creation time so that both stamps come from one
  // clock reading.
  start.deadlineUnixMs = now + kRequestDeadlineMs;
  start.model = {{kServedModelID, servedRevision(), servedDigest(), kServedAdapterID}, "as-stored"};
  start.messages = {{"user", prompt}};
  start.sampling = {temperature, topP, seed, {}};
  start.objective.contextTokens = kContextTokens;
  start.objective.maxOutputTokens = maxTokens;
  start.memory.maxRuntimeMemoryBytes = std::max<std::int64_t>(physicalMemoryBytes(), 268'435'456);
  // The images travel back to back in one attachment, described in order.
  start.images.emplace();
  for (const InProcessVisionModel::Image& image : images) {
    // Each entry gives the byte count of its image, which marks where the next one starts: two 2x2
    // images take 12 bytes each, so the second begins at offset 12.
    start.images->push_back({"rgb8", image.width, image.height, image.rgb.size()});
    attachment.insert(attachment.end(), image.rgb.begin(), image.rgb.end());
  }
  return engine_documents::encode(start);
}

// Runs one request to its receipt and blocks the calling thread meanwhile. `onTokens` gets the
// running token total and returns false to stop the request. A stop asked for here comes back as
// an Answer with `cancelled` set; other failures throw.
InProcessVisionModel::Answer InProcessVisionModel::generate(const std::string& prompt, const std::vector<Image>& images,
                                                            std::int64_t maxTokens, double temperature, double topP,
                                                            std::optional<std::int64_t> seed,
                                                            const exec::CancelToken& cancel,
                                                            const std::function<bool(std::int64_t)>& onTokens) {
  // Held until the receipt is handled, so calls on one model run one after another.
  const std::lock_guard exclusive(exclusive_);
  const std::string requestID = Uuid::random().lowercase();
  const std::int64_t now = unixMilliseconds(*clock_);
  // The request's top-p must be above 0: a draw of no tokens is greedy.
  if (!(topP > 0)) {
    temperature = 0;
    topP = 1;
  }
  std::vector<std::uint8_t> attachment;
  const json::Json start =
      startDocument(requestID, now, prompt, images, maxTokens, temperature, topP, seed, attachment);
  // Invalid UTF-8 in the prompt is replaced instead of making dump() throw.
  const std::string text = start.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  DocumentQueue queue;
  if (nerrin_service_start_rgb(service_, text.data(), text.size(), attachment.data(), attachment.size(),
                               receiveVisionDocument, &queue) != 0)
    throw std::runtime_error(engineError());

  // Every way out waits for the receipt: the queue must outlive the request.
  bool cancelSent = false;
  const auto cancelRequest = [&] {
    // Several places in the loop below may ask for the cancel, some of them repeatedly; the engine
    // is sent one control document.
    if (cancelSent) return;
    cancelSent = true;
    const nlohmann::json control = {
        {"schema_version", 1}, {"message_type", "control"},      {"control_id", Uuid::random().lowercase()},
        {"action", "cancel"},  {"target_request_id", requestID}, {"issued_at_unix_ms", unixMilliseconds(*clock_)}};
    const std::string document = control.dump();
    (void)nerrin_service_control(service_, document.data(), document.size());
  };
  std::int64_t generated = 0;
  std::optional<nlohmann::json> receipt;
  std::string failure;
  while (!receipt) {
    std::string document;
    {
      std::unique_lock hold(queue.lock);
      // The wait is cut into 50 ms slices so that a cancel is noticed even while the engine sends
      // nothing.
      queue.ready.wait_for(hold, std::chrono::milliseconds(50), [&] { return !queue.documents.empty(); });
      if (queue.documents.empty()) {
        // Unlocked before the control call, so the engine's callback can still deliver documents
        // while it runs.
        hold.unlock();
        if (cancel.isCancelled()) cancelRequest();
        continue;
      }
      document = std::move(queue.documents.front());
      queue.documents.pop_front();
    }
    // Parsing without exceptions gives a discarded value for bad text, and that is not an object.
    const nlohmann::json parsed = nlohmann::json::parse(document, nullptr, false);
    if (!parsed.is_object()) {
      // The failure is kept and thrown after the receipt. Leaving here would destroy the queue
      // while the engine may still write to it.
      failure = "the engine sent a malformed document";
      cancelRequest();
      continue;
    }
    if (parsed.value("message_type", "") == "receipt") {
      receipt = parsed;
      break;
    }
    if (parsed.value("kind", "") != "text_delta") continue;
    const std::int64_t delta = integerAt(parsed, "generated_tokens_delta");
    // Text without new tokens does not reach `onTokens`. Deltas of 1 and 3 report totals of 1 and
    // then 4.
    if (delta <= 0) continue;
    generated += delta;
    // Once the token is cancelled, `onTokens` is no longer called, but documents are still drained
    // until the receipt.
    if (cancel.isCancelled() || !onTokens(generated)) cancelRequest();
  }
  const std::string status = receipt->value("status", "");
  Answer answer;
  const auto usage = receipt->find("usage");
  if (usage != receipt->end() && usage->is_object()) {
    // These counts come from the receipt, not from the deltas summed above, and stay integers of 0
    // when a field is absent.
    answer.promptTokens = integerAt(*usage, "prompt_tokens");
    answer.generatedTokens = integerAt(*usage, "completion_tokens");
  }
  // A malformed document fails the request even if the receipt says it completed.
  if (!failure.empty()) throw std::runtime_error(failure);
  // A request that completed before the cancel took effect still returns its text; a missing
  // output_text gives an empty answer.
  if (status == "completed") {
    const auto output = receipt->find("output_text");
    answer.text = output != receipt->end() && output->is_string() ? output->get<std::string>() : std::string();
    return answer;
  }
  // Cancelled is an expected end when this side asked for it; otherwise it falls through to the
  // error below.
  if (cancelSent && status == "cancelled") {
    answer.cancelled = true;
    return answer;
  }
  std::string message = "the engine's request ended " + status;
  if (const auto f = receipt->find("failure"); f != receipt->end() && f->is_object())
    message += ": " + f->value("message", std::string());
  throw std::runtime_error(message);
}

// Resizes by area averaging in two passes, first across each row and then down each column. Going
// from 3 samples to 2, each target covers 1.5 sources: the first takes samples 0 and 1 with
// weights 2/3 and 1/3, the second takes samples 1 and 2 with 1/3 and 2/3.
InProcessVisionModel::Image scaledImage(const InProcessVisionModel::Image& image, std::int32_t width,
                                        std::int32_t height) {
  // Each target sample averages the source span it covers, rows then columns.
  struct Span {
    std::int32_t first = 0;
    std::vector<double> weights;
  };
  const auto spans = [](std::int32_t source, std::int32_t target) {
    std::vector<Span> out(static_cast<std::size_t>(target));
    const double scale = static_cast<double>(source) / target;
    for (std::int32_t t = 0; t < target; ++t) {
      const double lo = t * scale;
      const double hi = (t + 1) * scale;
      Span& span = out[static_cast<std::size_t>(t)];
      span.first = static_cast<std::int32_t>(std::floor(lo));
      // The last source sample the span touches. The cap at source - 1 keeps a rounding error in
      // `hi` from reaching past the edge.
      const std::int32_t last = std::min(source - 1, static_cast<std::int32_t>(std::ceil(hi)) - 1);
      double total = 0;
      for (std::int32_t s = span.first; s <= last; ++s) {
        // The length of the overlap between source sample [s, s + 1) and the target's span.
        const double w = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
        span.weights.push_back(w);
        total += w;
      }
      // Weights are scaled to add up to 1, so brightness is kept. When enlarging 2 samples to 4, a
      // span lies inside one source sample, whose weight of 0.5 becomes 1.
      for (double& w : span.weights) w /= total;
    }
    return out;
  };
  const std::vector<Span> xs = spans(image.width, width);
  const std::vector<Span> ys = spans(image.height, height);
  // Holds the new width at the old height. Doubles keep the fractions, so rounding happens once,
  // in the second pass.
  std::vector<double> rows(static_cast<std::size_t>(width) * image.height * 3, 0.0);
  for (std::int32_t y = 0; y < image.height; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      const Span& span = xs[static_cast<std::size_t>(x)];
      // The size_t cast comes first so the index is computed in the wider type and cannot overflow
      // 32 bits.
      double* out = &rows[(static_cast<std::size_t>(y) * width + x) * 3];
      for (std::size_t k = 0; k < span.weights.size(); ++k)
        for (int c = 0; c < 3; ++c)
          out[c] += image.rgb[(static_cast<std::size_t>(y) * image.width + span.first + k) * 3 + c] * span.weights[k];
    }
  InProcessVisionModel::Image scaled{width, height,
                                     std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (std::int32_t y = 0; y < height; ++y) {
    const Span& span = ys[static_cast<std::size_t>(y)];
    for (std::int32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (std::size_t k = 0; k < span.weights.size(); ++k)
          sum += rows[((span.first + k) * static_cast<std::size_t>(width) + x) * 3 + c] * span.weights[k];
        // Clamped because the weighted sum may drift slightly outside 0 to 255, then rounded to
        // nearest: 127.5 becomes 128.
        scaled.rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::lround(std::clamp(sum, 0.0, 255.0)));
      }
  }
  return scaled;
}

// ---- The runner.

MLXVLMRunner::MLXVLMRunner(asio::any_io_executor executor, InProcessModelEnvironment environment,
                           std::shared_ptr<const TrustedDownload> download)
    : InProcessModelRunner(std::move(executor)), environment_(std::move(environment)), download_(std::move(download)) {}

// Reads the token limit that progress is measured against, kept within 16 to 8192: 3 gives 16,
// 100.9 gives 100 and 1e300 gives 8192. A missing, non-numeric or non-finite value takes the
// default.
std::int64_t MLXVLMRunner::tokenLimit(const json::Json& payload) {
  std::int64_t limit = kDefaultTokenLimit;
  if (payload.is_object())
    if (const auto found = payload.find("max_tokens"); found != payload.end() && found->is_number()) {
      const double value = found->get<double>();
      // Clamped before the cast, since converting a double outside the integer's range is
      // undefined behaviour.
      limit = std::isfinite(value) ? static_cast<std::int64_t>(std::clamp(value, -1e15, 1e15)) : kDefaultTokenLimit;
    }
  return std::clamp<std::int64_t>(limit, 16, 8192);
}

asio::awaitable<RunnerResult> MLXVLMRunner::doExecute(Progress progress) {
  const TaskAssignment task = preparedTask();
  const exec::TaskContext context = executionContext();
  exec::Clock& clock = context.clock();
  const auto started = clock.monotonicNow();
  InProcessBufferCache::setLimit(MLXInferenceRunner::kJobCacheLimitBytes);
  progress(0.02, std::string("Parsing request\u2026"));

  const json::Json payload = MediaRunnerIO::payload(task);
  const auto promptEntry = payload.is_object() ? payload.find("prompt") : payload.end();
  // Checked before any picture is loaded. Past this point the payload is known to be an object,
  // which the later find() calls rely on. The prompt is trimmed for this test alone and goes to
  // the engine as it was sent.
  if (promptEntry == payload.end() || !promptEntry->is_string() ||
      unicode::trimWhitespace(promptEntry->get<std::string>()).empty())
    throw RunnerError::executionFailed("mlx_vlm requires 'prompt' (string) in the payload");
  const std::string prompt = promptEntry->get<std::string>();
  const std::int64_t limit = tokenLimit(payload);

  progress(0.03, std::string("Loading images\u2026"));
  // The download given at construction is used if there is one, otherwise the shared instance.
  const TrustedDownload& download = download_ ? *download_ : TrustedDownload::shared();
  asio::awaitable<std::vector<vlm::RgbImage>> decoding = VisionRunnerIO::images(task, download, context.token());
  const std::vector<vlm::RgbImage> pictures = co_await std::move(decoding);
  if (pictures.empty())
    throw RunnerError::executionFailed(
        "input_rejected: No image data found in input \u2014 provide images_b64 / image_b64 / image_url");
  if (pictures.size() > vlm_runner::kMaxImages)
    throw RunnerError::executionFailed("input_rejected: MLX VLM accepts at most " +
                                       std::to_string(vlm_runner::kMaxImages) + " images per task");

  std::optional<std::string> hint;
  if (const auto model = payload.find("model"); model != payload.end() && model->is_string())
    hint = model->get<std::string>();
  // The environment's own resolver goes first; without one, the assignment's model id and the
  // payload's hint are resolved among the vision-language models.
  const MLXModelConfiguration configuration =
      environment_.configuration ? environment_.configuration(task.requirements.modelId, hint)
                                 : MLXModelResolution::configuration(task.requirements.modelId, hint, MLXModelKind::vlm,
                                                                     "Describe the image in English");
  const std::string name = configuration.identifier;
  std::shared_ptr<InProcessVisionModel> model;
  // Keyed by the resolved identifier, so two requests that name the same model differently share
  // one loaded copy.
  if (const auto resident = containers_.find(name); resident != containers_.end()) {
    model = resident->second;
    progress(0.5, "Model " + name + " already resident");
  } else {
    // The loader returns a type-erased pointer to fit the shared retry helper. It captures the
    // options and the clock by value, so it does not depend on this coroutine's locals.
    std::function<std::shared_ptr<void>(const fs::path&)> load = [options = environment_.load,
                                                                  clock = context.sharedClock()](const fs::path& folder) {
      return std::static_pointer_cast<void>(InProcessVisionModel::load(folder, options, clock));
    };
    asio::awaitable<std::shared_ptr<void>> loading =
        MLXInferenceRunner::loadWithRetries(configuration, environment_, context, progress, std::move(load));
    // The cast back is valid because the loader above creates exactly this type.
    model = std::static_pointer_cast<InProcessVisionModel>(co_await std::move(loading));
    // Reached after a successful load; one that throws leaves no entry, so the next task tries
    // again.
    containers_[name] = model;
  }
  progress(0.5, "Generating with " + name + "\u2026");

  // Dumped and parsed again to turn the payload into the plain JSON type that the parameter reader
  // takes.
  const nlohmann::json plain = nlohmann::json::parse(payload.dump());
  const lm::GenerationParameters parameters = lm::generateParameters(plain, 512, 8192, 0.7);
  const std::optional<std::int64_t> maxPixels = vlm_runner::readControls(payload).maxPixels;
  // The token callback runs within the generation job, so its progress reports are passed through
  // the runner's strand.
  const std::function<void(double, std::string)> report = progressOn(strand(), progress);
  // Captures locals by reference, so they must stay alive until the co_await on this job has
  // returned.
  std::function<InProcessVisionModel::Answer()> generation = [&]() {
    std::vector<InProcessVisionModel::Image> inputs;
    inputs.reserve(pictures.size());
    for (const vlm::RgbImage& picture : pictures) {
      const InProcessVisionModel::Image image{static_cast<std::int32_t>(picture.width),
                                              static_cast<std::int32_t>(picture.height), picture.rgb};
      // The tower's size for this image, within the job's pixel budget.
      InProcessVisionModel::Geometry target = model->geometry(image.width, image.height);
      if (maxPixels && static_cast<std::int64_t>(target.width) * target.height > *maxPixels) {
        // The square root spreads the cut over both sides, as area grows with the product of the
        // two. A target of 800x600 (480,000 pixels) with a budget of 120,000 gives 0.5, so a
        // 1600x1200 picture is sized again as if it were 800x600.
        const double shrink =
            std::sqrt(static_cast<double>(*maxPixels) / (static_cast<double>(target.width) * target.height));
        // The engine chooses a size again from the reduced dimensions; at least 1 keeps the short
        // side of a very thin picture from becoming 0.
        target = model->geometry(std::max(1, static_cast<std::int32_t>(image.width * shrink)),
                                 std::max(1, static_cast<std::int32_t>(image.height * shrink)));
      }
      // Scaled from the full picture in one step, so a reduced target does not add a second loss.
      inputs.push_back(scaledImage(image, target.width, target.height));
    }
    return model->generate(
        prompt, inputs, parameters.maxTokens, parameters.temperature, parameters.topP,
        parameters.seed ? std::optional<std::int64_t>(static_cast<std::int64_t>(*parameters.seed)) : std::nullopt,
        context.token(), [&](std::int64_t n) {
          // Returning false makes generate() send the cancel to the engine.
          if (context.isCancelled()) return false;
          // Reports when the total is a multiple of 16. Generation fills 0.5 to 0.95 of the bar:
          // 256 tokens of a limit of 512 give 0.725, and the ratio is capped at 1.
          if (n % 16 == 0)
            report(0.5 + 0.45 * std::min(static_cast<double>(n) / static_cast<double>(limit), 1.0),
                   "Generated " + std::to_string(n) + " tokens\u2026");
          return true;
        });
  };
  asio::awaitable<InProcessVisionModel::Answer> generating = InProcessModelThreads::generation(
      std::move(generation), "MLX VLM generation failed (" + name + "): ", strand());
  const InProcessVisionModel::Answer answer = co_await std::move(generating);
  // The context is checked too, so a cancel that arrives after the engine completed still ends the
  // task as cancelled.
  if (context.isCancelled() || answer.cancelled) throw RunnerError::cancelled();
  progress(0.97, std::string("Building response\u2026"));

  const std::int64_t images = static_cast<std::int64_t>(pictures.size());
  const nlohmann::json document = {
      {"object", "vlm.result"},
      {"model", name},
      {"answer", answer.text},
      {"engine", "mlx"},
      {"usage", {{"images", images}, {"tokens_in", answer.promptTokens}, {"tokens_out", answer.generatedTokens}}}};
  // Covers the whole job since `started`, including image loading and any model load, on the
  // monotonic clock so that wall-clock changes do not distort it.
  const double seconds = std::chrono::duration<double>(clock.monotonicNow() - started).count();
  RunnerResult result = inProcessResult(task, document, kWorkloadID, seconds,
                                        {{"images", static_cast<double>(images)},
                                         {"tokens_in", static_cast<double>(answer.promptTokens)},
                                         {"tokens_out", static_cast<double>(answer.generatedTokens)}},
                                        progress);
  co_return result;
}

}  // namespace tolvane
