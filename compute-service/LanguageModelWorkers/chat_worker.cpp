/*
 * Runs one chat completion and turns it into an OpenAI-style JSON result with token counts and
 * timings. The payload is parsed into messages, parameters, stops and tools, then the prompt is
 * prepared and its output limited to the room the model leaves. runChat takes a resident model or
 * loads one, and reads the generation's events through collect. executeChatBatchRow shares the
 * host's model with other rows and takes turns at its step lock. Both paths end in
 * chatResultDocument and the response's own validation.
 */
#include "compute-service/LanguageModelWorkers/chat_worker.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/streamed_text_gate.h"
#include "compute-service/LanguageModel/batch_row_decoder.h"
#include "compute-service/LanguageModel/chat_batch_host.h"
#include "compute-service/LanguageModel/fair_step_lock.h"
#include "compute-service/LanguageModelWorkers/engine_chat_container.h"
#include "compute-service/resident_model_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/unicode/unicode.h"

namespace tolvane::lm {
namespace {

constexpr std::int64_t kDayMilliseconds = 86'400'000;

std::string_view invalidCompletionText(InvalidCompletion::Kind kind) {
  switch (kind) {
    case InvalidCompletion::Kind::missingInfo: return "generation_incomplete: producer ended without completion metadata";
    case InvalidCompletion::Kind::eventAfterCompletion: return "generation_incomplete: event after completion metadata";
    case InvalidCompletion::Kind::producerCancelled: return "generation_incomplete: producer was cancelled";
  }
  // Reached only for a value outside the enumerators. As the switch has no default label, a
  // compiler can warn when a new kind lacks its text.
  return "generation_incomplete";
}

// The payload as a JSON object: a parse error passes unchanged, any other
// value is the contract's invalidPayload.
nlohmann::json payloadObject(const std::string& payloadJSON) {
  nlohmann::json payload = nlohmann::json::parse(payloadJSON);
  if (!payload.is_object()) contracts::raise(XPCMLXLLMContractError::invalidPayload);
  return payload;
}

// What a job takes from its payload: the messages, the generation
// parameters (the effective maximum is theirs), stop sequences and tools.
struct ChatInput {
  std::vector<ChatMessage> messages;
  GenerationParameters parameters;
  std::vector<std::string> stops;
  std::optional<std::vector<nlohmann::json>> tools;
};

ChatInput readChatInput(const std::string& payloadJSON) {
  const nlohmann::json payload = payloadObject(payloadJSON);
  // A braced list is evaluated left to right, so when several parts of a payload are bad, the
  // error comes from the first helper here that throws.
  return {chatMessages(payload),
          generateParameters(payload, kChatDefaultMaxTokens, kChatMaxTokenCeiling, kChatDefaultTemperature),
          stopSequences(payload), toolSpecs(payload)};
}

// The generation's outcome as the collection loop leaves it.
struct Collected {
  std::string text;
  std::vector<ToolCall> toolCalls;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  bool sawCompletionInfo = false;
  bool hitTokenLimit = false;
  std::int64_t firstTokenMs = 0;
  std::int64_t decodeMs = 0;
};

// Returns where the first stop sequence begins, whichever one it is. npos is the largest size_t,
// so a stop that isn't found never wins the min, and an empty stop list gives npos.
std::size_t earliestStop(const std::string& text, const std::vector<std::string>& stops) {
  std::size_t best = std::string::npos;
  for (const std::string& s : stops) best = std::min(best, text.find(s));
  return best;
}

// Reads the generation's events: text is streamed through the stop-sequence
// gate, tool calls collected, and the completion record checked.
Collected collect(ChatGeneration& generation, const std::vector<std::string>& stops, const TextCallback& onText,
                  const exec::Clock& clock, exec::MonotonicTime generationStart, std::int64_t preparedPromptTokens,
                  const ChatModelContainer& container, const std::stop_token& cancel) {
  Collected out;
  StreamedTextGate gate(stops);
  std::optional<exec::MonotonicTime> firstToken;
  bool completed = false;
  bool cutByStop = false;
  while (std::optional<GenerationEvent> event = generation.next()) {
    // Checked before the event is looked at, so a cancelled job ends as CancellationError even if
    // the producer reports "cancelled" itself. The check needs an event to arrive; it can't
    // interrupt next().
    if (cancel.stop_requested()) throw exec::CancellationError();
    if (completed) throw InvalidCompletion(InvalidCompletion::Kind::eventAfterCompletion);
    if (event->kind == GenerationEvent::Kind::text) {
      if (!firstToken) firstToken = clock.monotonicNow();
      out.text += event->text;
      // The whole text so far is searched, not just the chunk, because a stop may span two chunks:
      // with stop "bc", "ab" followed by "cd" gives "abcd" and is cut at 1, leaving "a". Leaving
      // the loop here means the completion record is never read.
      if (const std::size_t cut = earliestStop(out.text, stops); cut != std::string::npos) {
        out.text.resize(cut);
        cutByStop = true;
        break;
      }
      if (onText)
        if (const std::optional<std::string> piece = gate.release(out.text)) onText(*piece);
    } else if (event->kind == GenerationEvent::Kind::toolCall) {
      if (!firstToken) firstToken = clock.monotonicNow();
      out.toolCalls.push_back(event->call);
    } else {
      if (event->stopReason == "cancelled") throw InvalidCompletion(InvalidCompletion::Kind::producerCancelled);
      out.promptTokens = event->promptTokens;
      out.completionTokens = event->generationTokens;
      out.sawCompletionInfo = true;
      out.hitTokenLimit = event->stopReason == "length";
      // The loop goes on after the completion record to make sure the stream really ends; one more
      // event of any kind is an error.
      completed = true;
    }
  }
  // Catches a cancellation that came while the last next() was ending the stream, or after a stop
  // sequence cut the text.
  if (cancel.stop_requested()) throw exec::CancellationError();
  if (!cutByStop && !out.sawCompletionInfo) throw InvalidCompletion(InvalidCompletion::Kind::missingInfo);
  // The final text, already cut at a stop, goes through the gate once more so that the callback
  // also gets what had not been released.
  if (onText) {
    const std::string rest = gate.remainder(out.text);
    if (!rest.empty()) onText(rest);
  }
  // Only a stop cut gets here without a completion record. The counts are then worked out locally:
  // the prepared prompt's size, and the cut text tokenized again, which may differ from the number
  // of tokens generated.
  if (!out.sawCompletionInfo) {
    out.promptTokens = preparedPromptTokens;
    out.completionTokens = container.tokenCount(out.text);
  }
  const exec::MonotonicTime now = clock.monotonicNow();
  // With no text or tool call at all, the first token counts as now: the whole time goes to
  // firstTokenMs and decodeMs is 0.
  const exec::MonotonicTime first = firstToken.value_or(now);
  out.firstTokenMs = jobMilliseconds(first - generationStart);
  out.decodeMs = jobMilliseconds(now - first);
  return out;
}

double secondsSince(exec::MonotonicTime start, const exec::Clock& clock) {
  return std::chrono::duration<double>(clock.monotonicNow() - start).count();
}

}  // namespace

// The hooks are captured by value because the store may run this long after the job and its
// environment are gone.
std::function<void()> residentEvictionHook(const RuntimeCacheHooks& cache) {
  return [cache] {
    cache.setCacheLimit(0);
    cache.clearCache();
  };
}

// The enumerator's position becomes the error's numeric code (missingInfo 0, eventAfterCompletion
// 1, producerCancelled 2), so reordering Kind changes the codes callers see.
InvalidCompletion::InvalidCompletion(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), std::string(invalidCompletionText(kind))), kind_(kind) {}

std::int64_t jobMilliseconds(std::chrono::steady_clock::duration elapsed) {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  // Clamped as a double first, since llround has no defined result for values that don't fit. The
  // inner limits lie one beyond the real ones: 90,000,000 ms becomes 86,400,001 and then
  // 86,400,000, while -5 ms becomes -1 and then 0. Within range, 1499.5 rounds to 1500.
  return std::clamp<std::int64_t>(std::llround(std::clamp(ms, -1.0, static_cast<double>(kDayMilliseconds) + 1.0)), 0,
                                  kDayMilliseconds);
}

namespace {

// ---- The result document, in the documented key order.
struct CompletionFunction {
  std::string name;
  std::string arguments;
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("name", r.name);
      io.required("arguments", r.arguments);
    });
  }
};
struct CompletionToolCall {
  std::string id;
  std::string type;
  CompletionFunction function;
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("id", r.id);
      io.required("type", r.type);
      io.required("function", r.function);
    });
  }
};
// A message of tool calls alone has a null content.
struct CompletionMessage {
  std::string role = "assistant";
  std::optional<std::string> content;
  std::optional<std::vector<CompletionToolCall>> toolCalls;
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("role", r.role);
      io.nullable("content", r.content);
      io.optional("tool_calls", r.toolCalls);
    });
  }
};
struct CompletionChoice {
  int index = 0;
  CompletionMessage message;
  std::string finishReason;
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("index", r.index);
      io.required("message", r.message);
      io.required("finish_reason", r.finishReason);
    });
  }
};
struct CompletionUsage {
  std::int64_t tokensIn = 0;
  std::int64_t tokensOut = 0;
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("tokens_in", r.tokensIn);
      io.required("tokens_out", r.tokensOut);
    });
  }
};
struct CompletionExecution {
  std::string backend;
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) { io.required("backend", r.backend); });
  }
};
struct CompletionDocument {
  std::string object = "chat.completion";
  std::string model;
  std::vector<CompletionChoice> choices;
  std::string engine = kChatEngineLabel;
  std::string thinking = "disabled";
  CompletionUsage usage;
  std::optional<CompletionExecution> execution;
};
// CompletionDocument has no toJson of its own; chatResultDocument passes this mapper to encode
// directly. The order of the calls is the key order of the document, so a new field's place here
// matters.
constexpr auto mapCompletionDocument = [](auto& io, auto& r) {
  io.required("object", r.object);
  io.required("model", r.model);
  io.required("choices", r.choices);
  io.required("engine", r.engine);
  io.required("thinking", r.thinking);
  io.required("usage", r.usage);
  io.optional("execution", r.execution);
};

}  // namespace

std::string chatResultDocument(const ChatAnswer& answer, const std::string& modelID, const std::string& taskID) {
  CompletionMessage message;
  // Null content is only for an answer made of tool calls alone. An empty answer without tool
  // calls keeps an empty string.
  if (answer.text.empty() && !answer.toolCalls.empty()) message.content = std::nullopt;
  else message.content = answer.text;
  if (!answer.toolCalls.empty()) {
    message.toolCalls.emplace();
    // The arguments are read as a string, so openAIToolCalls must deliver them already serialized,
    // not as a nested object.
    for (const nlohmann::json& c : openAIToolCalls(answer.toolCalls, taskID)) {
      const nlohmann::json& function = c.at("function");
      message.toolCalls->push_back(
          {c.at("id").get<std::string>(),
           c.at("type").get<std::string>(),
           {function.at("name").get<std::string>(), function.at("arguments").get<std::string>()}});
    }
  }
  CompletionDocument completion;
  completion.model = modelID;
  completion.choices.push_back({0, std::move(message), answer.finishReason});
  completion.usage = {answer.promptTokens, answer.completionTokens};
  if (!answer.backend.empty()) completion.execution = CompletionExecution{answer.backend};
  const json::Json document = record_mapping::encode(completion, mapCompletionDocument);
  // Invalid UTF-8 in the answer fails the serialisation itself.
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::type_error&) {
    contracts::raise(XPCMLXLLMContractError::resultTooLarge);
  }
  // The limit applies to the serialized bytes of the whole document, so escaping, tool calls and
  // the surrounding keys count too. A document of exactly the limit still passes.
  if (text.size() > XPCMLXLLMResponse::kResultMaxBytes) contracts::raise(XPCMLXLLMContractError::resultTooLarge);
  return text;
}

XPCMLXLLMResponse executeChat(const XPCMLXLLMRequest& request, const TextCallback& onText,
                              const ChatWorkerEnvironment& env, std::stop_token cancel) {
  return runChat(request, onText, env, std::move(cancel)).response;
}

// Works in a fixed order: validate, verify the snapshot, parse the payload, get the model, prepare
// the prompt, pass admission, generate, keep the model, build the response. A bad request or
// payload therefore fails before the resident model is evicted or a new one loaded.
ChatRun runChat(const XPCMLXLLMRequest& request, const TextCallback& onText, const ChatWorkerEnvironment& env,
                std::stop_token cancel) {
  request.validate();
  const exec::MonotonicTime start = env.clock.monotonicNow();
  const ModelSnapshotDescriptor descriptor = env.verify(request);
  const std::optional<std::string> key = ResidentModelStore::key(kChatWorkload, request.modelID, descriptor.treeSHA256);
  const ChatInput input = readChatInput(request.payloadJSON);
  const std::vector<ChatMessage>& messages = input.messages;
  const GenerationParameters& parameters = input.parameters;
  const std::vector<std::string>& stops = input.stops;
  const std::optional<std::vector<nlohmann::json>>& tools = input.tools;

  // Declared before the container and the generation, so it is destroyed after both: the job lets
  // go of its model references before the cache is emptied and the private copy deleted.
  JobCleanup cleanup(env.cache);
  std::shared_ptr<ChatModelContainer> container = env.resident.take<ChatModelContainer>(key);
  // An engine model is kept as itself, the form a chat batch keeps too, so
  // a job after a batch (or a batch after a job) reuses it.
  if (!container) {
    if (std::shared_ptr<EngineModel> engine = env.resident.take<EngineModel>(key))
      container = std::make_shared<EngineChatContainer>(std::move(engine));
  }
  const bool residentHit = container != nullptr;
  std::int64_t materializeMs = 0, loadMs = 0;
  if (!container) {
    // The store lets go of its model before the new one is copied and loaded, so that the two need
    // not be in memory together.
    env.resident.evict();
    const exec::MonotonicTime copyStart = env.clock.monotonicNow();
    const std::filesystem::path copy = env.materialize(descriptor);
    // Registered before the load, so a load that throws still has its copy removed.
    cleanup.removeLater(copy);
    materializeMs = jobMilliseconds(env.clock.monotonicNow() - copyStart);
    const exec::MonotonicTime loadStart = env.clock.monotonicNow();
    container = env.load(request.modelID, copy);
    loadMs = jobMilliseconds(env.clock.monotonicNow() - loadStart);
  }
  // Must come after the eviction above, because a departing model's hook sets the cache limit to 0
  // and would undo this one.
  env.cache.setCacheLimit(kJobCacheLimitBytes);

  const std::vector<TokenID> prompt = container->prepare(messages, tools);
  const auto promptTokens = static_cast<std::int64_t>(prompt.size());
  // The answer gets what the context leaves after the prompt, and ends with
  // "length" there; a prompt that leaves nothing is refused before any model work.
  GenerationParameters bounded = parameters;
  bounded.maxTokens = container->outputRoom(promptTokens, parameters.maxTokens);
  const std::int64_t maxTokens = bounded.maxTokens;
  const std::optional<EngineMemoryFigures> figures = container->memoryFigures();
  // Admission is asked about the bounded maximum, not the requested one, and before generate
  // starts. A null pointer tells it that the container has no memory figures of its own.
  env.admission.checkGeneration(request.modelID, promptTokens, maxTokens, figures ? &*figures : nullptr);
  const exec::MonotonicTime generationStart = env.clock.monotonicNow();
  std::unique_ptr<ChatGeneration> generation = container->generate(prompt, bounded);
  const Collected outcome = collect(*generation, stops, onText, env.clock, generationStart, promptTokens, *container, cancel);
  // Ends the generation before the model goes into the store, so the kept model has no generation
  // of this job still attached.
  generation.reset();

  // Only a newly loaded model is put in the store, and only after its generation succeeded; an
  // exception earlier in the job skips this step. The key is the one looked up at the start, so
  // the next job with the same model and tree hash finds it.
  if (!residentHit) {
    if (const auto* engine = dynamic_cast<const EngineChatContainer*>(container.get()))
      env.resident.keep(engine->sharedModel(), key, residentEvictionHook(env.cache));
    else
      env.resident.keep(container, key, residentEvictionHook(env.cache));
  }

  ChatAnswer answer{outcome.text, outcome.toolCalls, outcome.promptTokens, outcome.completionTokens, "stop",
                    container->backend()};
  // Tool calls take precedence over the limit. Reaching the maximum counts as "length" even if the
  // producer said "stop": 48 tokens with a maximum of 48 give "length", 47 give "stop" unless the
  // limit flag is set.
  if (!outcome.toolCalls.empty()) answer.finishReason = "tool_calls";
  else if (outcome.completionTokens >= maxTokens || outcome.hitTokenLimit) answer.finishReason = "length";
  XPCMLXLLMResponse response;
  response.inlineResultJSON = chatResultDocument(answer, request.modelID, request.taskID);
  response.durationSeconds = secondsSince(start, env.clock);
  response.taskID = request.taskID;
  response.modelID = request.modelID;
  response.promptTokens = outcome.promptTokens;
  response.completionTokens = outcome.completionTokens;
  XPCMLXLLMTimings timings;
  timings.materializeMs = materializeMs;
  timings.loadMs = loadMs;
  timings.firstTokenMs = outcome.firstTokenMs;
  timings.decodeMs = outcome.decodeMs;
  // The day constant serves here as a plain upper bound on a token count.
  timings.decodeTokens = std::min(outcome.completionTokens, kDayMilliseconds);
  timings.residentHit = residentHit;
  response.timings = timings;
  response.validate();
  return {std::move(response), std::move(answer.backend)};
}

XPCMLXLLMResponse executeChatBatchRow(const XPCMLXLLMRequest& request, const ModelSnapshotDescriptor& descriptor,
                                      const TextCallback& onText, ChatBatchHost& host, const exec::Clock& clock,
                                      std::stop_token cancel) {
  request.validate();
  const exec::MonotonicTime start = clock.monotonicNow();
  const ChatInput input = readChatInput(request.payloadJSON);
  const std::vector<ChatMessage>& messages = input.messages;
  const GenerationParameters& parameters = input.parameters;
  const std::vector<std::string>& stops = input.stops;
  const std::optional<std::vector<nlohmann::json>>& tools = input.tools;

  // A cancelled row leaves every wait at once: for the load, and for its
  // turn at the step lock (at prepare and at every step).
  const BatchLoadedModel loaded = host.model(request.modelID, descriptor, cancel);
  // A thin wrapper made for this row, used to prepare the prompt. The model itself is shared, and
  // `loaded` keeps it alive for the reference below.
  EngineChatContainer container(loaded.container);
  EngineModel& model = *loaded.container;
  // The reservation goes on every exit once it is made.
  struct Release {
    ChatBatchHost& host;
    // Stays empty until reserve returns, so a failure before that releases nothing. The guard is
    // declared before the pending row and the row, and is therefore destroyed after them: the
    // reservation is given back last.
    std::optional<std::string> id;
    ~Release() {
      if (id) host.release(*id);
    }
  } release{host, std::nullopt};
  std::vector<TokenID> prompt;
  std::int64_t room = 0;
  exec::MonotonicTime rowStart;
  std::optional<PendingRow> pending;
  {
    // The prompt is queued before the turn is given up: rows whose requests
    // wait for the turn together all queue theirs before any of them starts,
    // and the first to start prefills them in one pass (each prefill on its
    // own would hold up every decoding row once more). A row cancelled while
    // it waits for its start drops its queued prompt and its slot.
    StepHold hold(host.stepLock(), cancel);
    prompt = container.prepare(messages, tools);
    room = model.outputRoom(static_cast<std::int64_t>(prompt.size()), parameters.maxTokens);
    // Reserves the most the row can grow to, prompt plus output: a prompt of 200 tokens with room
    // for 512 reserves 712.
    release.id = host.reserve(request.modelID, static_cast<std::int64_t>(prompt.size()) + room);
    // Taken after the prompt is prepared but before it is queued, so the first-token time includes
    // the wait for the second turn and the start of the row.
    rowStart = clock.monotonicNow();
    pending.emplace(model.queueRow(prompt, engineSampling(parameters), room));
  }
  const auto promptTokens = static_cast<std::int64_t>(prompt.size());
  BatchRow row;
  {
    // A second, separate turn at the lock. Merging it with the first would let a row start before
    // the others waiting had queued their prompts, and the shared prefill would be lost.
    StepHold hold(host.stepLock(), cancel);
    row.iterator = model.startRow(std::move(*pending));
  }
  host.rows().increment();
  // Live-row count back and the row's sequence freed whether decoding
  // succeeds or fails. The model guards its own rows, so a cancelled row
  // lets go of its sequence without waiting for a turn at the step lock.
  struct EndRow {
    ChatBatchHost& host;
    BatchRow& row;
    ~EndRow() {
      host.rows().decrement();
      row.iterator.reset();
    }
  };
  RowOutcome outcome;
  {
    const EngineModel::ThreadPlacement placement = model.keepBesideWorkers();
    // Declared after the placement, so the row ends while the placement still holds. The closing
    // brace also ends it before the timings and the document are made, so a finished row doesn't
    // count as live during that work.
    EndRow endRow{host, row};
    // No turn is held here. The decoder gets the step lock itself and takes it step by step, which
    // lets other rows run in between.
    outcome = decodeBatchRow(RowDecodeRequest{row, model.tokenizer(), model.configuration(),
                                              rowStopTokenIDs(model.tokenizer(), model.configuration()),
                                              makeJsonToolCallProcessor(), stops, host.stepLock(), host.rows(), clock,
                                              onText, cancel});
  }

  const exec::MonotonicTime now = clock.monotonicNow();
  // Read right after the monotonic clock so that both describe the same moment. A first token
  // stamped 300 ms before this becomes `now` minus 300 ms. If the wall clock was set back, the
  // difference would be negative; it is raised to zero so the first token can't lie in the future.
  const exec::WallTime wallNow = clock.wallNow();
  // The outcome stamps its first token on the wall clock; measured back from now.
  const exec::MonotonicTime firstToken =
      outcome.firstTokenAt ? now - std::max(wallNow - *outcome.firstTokenAt, exec::WallTime::duration::zero()) : now;
  XPCMLXLLMTimings timings;
  // A wall clock that jumped forward can place the first token before rowStart; jobMilliseconds
  // turns that negative span into 0.
  timings.firstTokenMs = jobMilliseconds(firstToken - rowStart);
  timings.decodeMs = jobMilliseconds(now - firstToken);
  timings.decodeTokens = std::min(outcome.completionTokens, kDayMilliseconds);
  timings.residentHit = loaded.residentHit;
  // A row that found the model loaded reports 0 for both, whatever times the load record carries.
  timings.materializeMs = loaded.residentHit ? 0 : loaded.materializeMs;
  timings.loadMs = loaded.residentHit ? 0 : loaded.loadMs;
  // At least one sample avoids dividing by zero, and a sum no smaller than the samples keeps the
  // average at one row or more. A sum of 10 over 4 samples is 2.5 rows, reported as 250; no
  // samples at all give 100.
  const std::int64_t samples = std::max<std::int64_t>(outcome.rowsSamples, 1);
  const std::int64_t sum = std::max(outcome.rowsSum, samples);
  timings.batchRowsAvgX100 =
      std::clamp<std::int64_t>(std::llround(100.0 * static_cast<double>(sum) / static_cast<double>(samples)), 100, 800);
  timings.batchRowsMax = std::clamp<std::int64_t>(outcome.rowsMax, 1, 8);

  // "length" is the starting assumption. It becomes "stop" only if the row stopped by itself with
  // room left: with room for 48, a stop at token 48 is still "length".
  ChatAnswer answer{outcome.text, outcome.toolCalls, promptTokens, outcome.completionTokens, "length", model.backend()};
  if (!outcome.toolCalls.empty()) answer.finishReason = "tool_calls";
  else if (outcome.completionTokens < room && outcome.stopReason == StopReason::stop) answer.finishReason = "stop";
  XPCMLXLLMResponse response;
  response.inlineResultJSON = chatResultDocument(answer, request.modelID, request.taskID);
  response.taskID = request.taskID;
  response.modelID = request.modelID;
  response.durationSeconds = secondsSince(start, clock);
  response.promptTokens = promptTokens;
  response.completionTokens = outcome.completionTokens;
  response.timings = timings;
  response.validate();
  return response;
}

}  // namespace tolvane::lm
