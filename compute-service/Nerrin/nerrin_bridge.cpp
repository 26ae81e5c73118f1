/*
 * Runs one text or image generation through the engine library and turns its stream of JSON
 * documents into a checked completion. generate loads the library, creates a service on a
 * materialized model directory, starts the request and then reads documents that the engine's
 * callback puts on a shared stream: numbered events first, a receipt last. Resources owns what was
 * acquired and releases it on every way out. runNerrinGeneration decides what a failure means:
 * nullopt while no text has reached the caller, an exception once some has, and cancellation ahead
 * of both.
 */
#include "compute-service/Nerrin/nerrin_bridge.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "app/Execution/engine_service_documents.h"
#include "app/bundle_identity.h"
#include "compute-service/Nerrin/nerrin_document_stream.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"
#include "platform/log/logger.h"
#include "platform/posix/remove_tree.h"
#include "platform/posix/uuid.h"

namespace tolvane::compute {
namespace {

using json::Json;

const log::Logger& logger() {
  static const log::Logger instance(kAppBundleIdentifier, "NerrinProviderPilot");
  return instance;
}

[[noreturn]] void fail(PilotErrorKind kind) { throw PilotError(kind); }

void checkCancelled(const exec::CancelToken& cancel) {
  if (cancel.isCancelled()) throw exec::CancellationError();
}

// Wall time, because the creation time and deadline go to the engine as Unix milliseconds.
std::int64_t unixMs(const exec::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
}

// The first `count` characters (code points) of UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted and the cut
    // falls on a character boundary. With count 2, "né!" is cut before "!" and keeps three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// Nullopt for a missing key, a floating-point number or a value above INT64_MAX. Callers compare
// the optional directly, so a missing field fails the check just as a wrong number does. The
// argument must be an object.
std::optional<std::int64_t> integerOf(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !(it->is_number_integer() || it->is_number_unsigned())) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

// Points into the document instead of copying, so the result is valid only while that document
// lives.
const std::string* stringOf(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The engine's callback: copies and hands on, never blocks.
extern "C" void receiveNerrinDocument(void* ctx, const char* json, std::size_t len) {
  if (ctx == nullptr) return;
  auto* stream = static_cast<NerrinDocumentStream*>(ctx);
  // A null, empty or oversized document ends the stream. The reading loop then sees it as finished
  // and refuses the request.
  if (json == nullptr || len == 0 || len > kNerrinMaxDocumentBytes) {
    stream->finish();
    return;
  }
  stream->push(std::string(json, len));
}

namespace documents = engine_documents;

// What the provider path hands the engine besides the request's own values:
// greedy decoding, the interactive objective and the memory limits.
documents::StartRequest startRequest() {
  documents::StartRequest start;
  start.sampling.seed = 0;
  start.objective.targetTtftMs = 750;
  start.objective.minDecodeTokensPerSecond = 25;
  // 6 GiB of runtime memory, and 3 GiB of resident weights on the next line.
  start.memory.maxRuntimeMemoryBytes = 6'442'450'944LL;
  start.memory.maxResidentWeightBytes = 3'221'225'472LL;
  return start;
}

// Tears down in the one safe order: stream finished, service freed (joining
// the engine's worker), model directory removed, library closed.
struct Resources {
  std::unique_ptr<NerrinLibrary> library;
  std::optional<std::filesystem::path> directory;
  std::unique_ptr<NerrinDocumentStream> stream;
  NerrinService* service = nullptr;

  // Each member is tested because generate can leave at any point with only some of them set. The
  // stream must outlive the service, whose callback holds a raw pointer to it, and the library
  // must outlive the call to its own free function. A failed directory removal is ignored.
  ~Resources() {
    if (stream) stream->finish();
    if (service != nullptr) library->free()(service);
    stream.reset();
    if (directory) (void)posix::removeTree(*directory);
    library.reset();
  }
};

// Returns nullopt when the library lacks something the request needs and throws on other failures.
// delivered is a reference so that the caller can still read it after an exception.
std::optional<NerrinCompletion> generate(const NerrinBridgeEnvironment& env, const NerrinGenerationRequest& request,
                                         const exec::CancelToken& cancel,
                                         const std::function<void(const std::string&)>& onText, bool& delivered) {
  checkCancelled(cancel);
  Resources held;
  held.library = std::make_unique<NerrinLibrary>(env.libraryPath);
  const NerrinLibrary& library = *held.library;
  const bool withImage = request.image.has_value();
  // This and the next test come before the eviction, so a request the library cannot serve leaves
  // the resident model alone.
  if (request.policy.mlxChatPolicy && !library.supportsMlxChatPolicy()) return std::nullopt;
  if (withImage && (library.imageGeometry() == nullptr || library.startRgb() == nullptr)) return std::nullopt;
  // Also protects the stream size further down, where a negative limit cast to size_t would become
  // huge.
  if (request.maxTokens < 1) fail(PilotErrorKind::refused);

  if (env.evictResidentModel) env.evictResidentModel();
  // From here on held owns the directory, and every exit removes it.
  held.directory = env.materializeSnapshot();

  // Used three times: in the service config, in the request, and as the upper bound for the token
  // counts in the receipt.
  const std::int64_t context = withImage ? 8192 : 2048;
  const documents::ModelIdentity identity{request.modelId, request.policy.revision,
                                         "sha256:" + request.policy.artifactSha256, request.policy.adapterId};
  const std::string& digest = identity.artifactDigest;
  documents::ModelConfig model{identity, held.directory->string(), {}, {}, {}};
  // Without the chat policy both settings stay unset rather than false.
  if (request.policy.mlxChatPolicy) {
    model.enableThinking = false;
    model.matchMlxEos = true;
  }
  if (withImage) model.acceptsRgbImages = true;
  // 8-bit inputs to the quantized products: the engine's faster path, within
  // its reference tolerances, on whichever backend "auto" picks.
  const documents::ServiceConfig config{{model}, kNerrinRequestedBackend, context, {}, {}, library.revision(), true};
  const std::string configText = json::dump(documents::encode(config));

  NerrinService* service = nullptr;
  int created = library.create()(configText.data(), configText.size(), &service);
  // Stored before the result is checked, so a service that comes back together with an error code
  // is still freed.
  held.service = service;
  if (service == nullptr || created != 0) fail(PilotErrorKind::refused);
  // Creation takes no cancel token, so a cancellation during it is noticed only here.
  checkCancelled(cancel);

  std::optional<NerrinRaster> raster;
  // Needs the live service, so it cannot move ahead of the creation.
  if (withImage) raster = rasterizeForNerrin(*request.image, request.modelId, request.policy, digest, library, service);
  checkCancelled(cancel);

  // Fresh for each run; every document must repeat it exactly, so one from another request is
  // rejected.
  const std::string requestId = Uuid::random().uppercase();
  const std::int64_t createdAt = unixMs(*env.clock);
  // Two minutes with an image, one minute without. The same value goes into the request and ends
  // the waiting below.
  const std::int64_t deadline = createdAt + (withImage ? 120'000 : 60'000);
  documents::StartRequest start = startRequest();
  start.requestId = requestId;
  start.taskId = request.taskId;
  start.operation = withImage ? "vlm.generate" : "llm.generate";
  start.runtimeRevision = library.revision();
  start.createdAtUnixMs = createdAt;
  start.deadlineUnixMs = deadline;
  start.model = {identity, "mlx-4bit-group64"};
  for (const NerrinChatMessage& message : request.messages) start.messages.push_back({message.role, message.content});
  start.objective.contextTokens = context;
  start.objective.maxOutputTokens = request.maxTokens;
  if (raster) start.image = documents::ImageAttachment{"rgb8", raster->width, raster->height, raster->rgb.size()};
  const std::string startText = json::dump(documents::encode(start));

  // Must exist before the start call, since the engine may deliver documents before that call
  // returns. A limit of 256 tokens gives 264.
  held.stream = std::make_unique<NerrinDocumentStream>(static_cast<std::size_t>(request.maxTokens) + 8);
  NerrinDocumentStream& stream = *held.stream;
  int started = raster ? library.startRgb()(service, startText.data(), startText.size(), raster->rgb.data(),
                                            raster->rgb.size(), receiveNerrinDocument, &stream)
                       : library.start()(service, startText.data(), startText.size(), receiveNerrinDocument, &stream);
  if (started != 0) fail(PilotErrorKind::refused);

  // The sequence number the next event must carry. After events 0, 1 and 2 it is 3, and the
  // receipt must state 3 as its terminal sequence, so a lost, repeated or reordered event is
  // caught.
  std::int64_t expected = 0;
  std::string streamed;
  std::string document;
  for (;;) {
    checkCancelled(cancel);
    // Waits at most 100 ms at a time, so cancellation and the deadline are looked at regularly
    // even when the engine is silent.
    auto got = stream.pop(document, std::chrono::milliseconds(100));
    if (got == NerrinDocumentStream::Pop::timedOut) {
      // The engine keeps the request's deadline too; past it no receipt is
      // coming that could still be used.
      if (unixMs(*env.clock) <= deadline) continue;
      got = NerrinDocumentStream::Pop::finished;
    }
    if (got == NerrinDocumentStream::Pop::finished) {
      // Checked first, so a stream that ended during a cancellation is reported as cancelled and
      // not as refused.
      checkCancelled(cancel);
      fail(PilotErrorKind::refused);
    }
    // A parse error is not a PilotError; it leaves through the general handler of
    // runNerrinGeneration.
    const Json doc = json::parse(document);
    if (!doc.is_object() || integerOf(doc, "schema_version") != 1) fail(PilotErrorKind::malformedEnvelope);
    const std::string* id = stringOf(doc, "request_id");
    const std::string* type = stringOf(doc, "message_type");
    if (id == nullptr || *id != requestId || type == nullptr) fail(PilotErrorKind::malformedEnvelope);
    if (*type == "event") {
      if (integerOf(doc, "sequence") != expected) fail(PilotErrorKind::malformedEnvelope);
      ++expected;
      const std::string* kind = stringOf(doc, "kind");
      // Other kinds of event have already been counted in the sequence and are otherwise passed
      // over.
      if (kind == nullptr || *kind != "text_delta") continue;
      const std::string* delta = stringOf(doc, "text_delta");
      // The limit is on the total of bytes streamed so far, tested before appending.
      if (delta == nullptr || delta->empty() || streamed.size() + delta->size() > kNerrinMaxStreamedTextBytes) {
        fail(PilotErrorKind::malformedEnvelope);
      }
      streamed += *delta;
      // Without a callback delivered stays false, so even a late failure still ends in nullopt.
      if (onText) {
        onText(*delta);
        delivered = true;
      }
      continue;
    }
    if (*type != "receipt") fail(PilotErrorKind::malformedEnvelope);

    const std::string* status = stringOf(doc, "status");
    if (integerOf(doc, "terminal_sequence") != expected || status == nullptr || *status != "completed") {
      // Once text is out the caller gets an exception and no fallback, so the message would be
      // untrue.
      if (!delivered) {
        std::string code = "unknown";
        auto failure = doc.find("failure");
        if (failure != doc.end() && failure->is_object()) {
          // Text from the engine is cut to 48 characters before it goes into the log.
          if (const std::string* c = stringOf(*failure, "code")) code = firstCharacters(*c, 48);
        }
        logger().info("Fallback to MLX before output for {}: {}", request.modelId, code);
      }
      fail(PilotErrorKind::refused);
    }
    const std::string* output = stringOf(doc, "output_text");
    // The final text must begin with what was streamed: after "Hel", "Hello" passes and "Halo"
    // does not. It may be longer; the rest then reaches the caller only through the result.
    if (output == nullptr || output->empty() || output->compare(0, streamed.size(), streamed) != 0) {
      fail(PilotErrorKind::malformedEnvelope);
    }
    auto usage = doc.find("usage");
    if (usage == doc.end() || !usage->is_object()) fail(PilotErrorKind::malformedEnvelope);
    auto prompt = integerOf(*usage, "prompt_tokens");
    auto completion = integerOf(*usage, "completion_tokens");
    auto total = integerOf(*usage, "total_tokens");
    // For example 10 prompt and 5 completion tokens need a total of 15. Both parts are
    // range-checked before they are added.
    if (!prompt || !completion || !total || *prompt < 1 || *prompt > context || *completion < 1 ||
        *completion > request.maxTokens || *total != *prompt + *completion || *total > context) {
      fail(PilotErrorKind::malformedEnvelope);
    }
    auto execution = doc.find("execution");
    const std::string* backend =
        execution != doc.end() && execution->is_object() ? stringOf(*execution, "backend") : nullptr;
    // The config asks for a backend; the receipt names the one that ran, and only a known name is
    // accepted.
    if (backend == nullptr || !isNerrinBackend(*backend)) fail(PilotErrorKind::malformedEnvelope);
    const std::string* finish = stringOf(doc, "finish_reason");
    if (finish == nullptr || (*finish != "stop" && *finish != "length")) fail(PilotErrorKind::malformedEnvelope);

    NerrinCompletion result;
    result.text = *output;
    result.promptTokens = *prompt;
    result.completionTokens = *completion;
    result.stoppedAtLength = *finish == "length";
    result.backend = *backend;
    auto metrics = doc.find("metrics");
    // Timing is optional: if it is missing or unusable, firstTokenMs stays unset and the
    // completion still counts.
    if (metrics != doc.end() && metrics->is_object()) {
      auto ttft = metrics->find("ttft_ms");
      auto queue = metrics->find("queue_ms");
      if (ttft != metrics->end() && ttft->is_number() && queue != metrics->end() && queue->is_number()) {
        result.firstTokenMs = nerrinFirstTokenMs(ttft->get<double>(), queue->get<double>());
      }
    }
    // The result holds its own copies, so it stays valid when held frees the service and closes
    // the library on return.
    return result;
  }
}

}  // namespace

// Time to the first token without the time in the queue: 812.6 and 12.2 give 800.4, rounded to
// 800. Nullopt if the queue time is negative or longer than the total.
std::optional<std::int64_t> nerrinFirstTokenMs(double ttftMs, double queueMs) {
  // Tested first because comparisons with NaN are false and would let it through to the cast.
  if (!std::isfinite(ttftMs) || !std::isfinite(queueMs) || queueMs < 0) return std::nullopt;
  // The upper bound is one day in milliseconds, which also keeps the cast within range.
  if (ttftMs < queueMs || ttftMs - queueMs > 86'400'000.0) return std::nullopt;
  return static_cast<std::int64_t>(std::round(ttftMs - queueMs));
}

std::optional<NerrinCompletion> runNerrinGeneration(const NerrinBridgeEnvironment& env,
                                                    const NerrinGenerationRequest& request,
                                                    const exec::CancelToken& cancel,
                                                    const std::function<void(const std::string&)>& onText) {
  // Declared outside the try block so that the handlers can read it. By the time a handler runs,
  // unwinding has already freed the service and removed the model directory, so a fallback does
  // not start beside them.
  bool delivered = false;
  try {
    return generate(env, request, cancel, onText, delivered);
  } catch (const exec::CancellationError&) {
    throw;
  } catch (const PilotError& e) {
    // Cancelling can make the engine fail in other ways, so the token is asked first; otherwise a
    // cancelled job would come back as nullopt and be run again elsewhere.
    if (cancel.isCancelled()) throw exec::CancellationError();
    // A library missing or refused (its owner or mode) is said once per job.
    if (e.kind() == PilotErrorKind::libraryUnavailable) logger().error("Engine library unavailable: {}", e.what());
    if (!delivered) return std::nullopt;
    throw;
  } catch (...) {
    // The same rule for everything else thrown on the way, such as a parse error or an exception
    // from the text callback.
    if (cancel.isCancelled()) throw exec::CancellationError();
    if (!delivered) return std::nullopt;
    throw;
  }
}

}  // namespace tolvane::compute
