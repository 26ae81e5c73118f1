/*
 * Runs a chat task inside this process and returns a chat-completion document. The request is
 * parsed first, then a model is taken from the cache or downloaded and loaded with retries, and
 * the generation runs on the model threads while the runner's coroutine waits. Tokens pass through
 * two filters: one takes tool-call markup out of the decoded text, the next looks for stop
 * sequences and paces what goes to the token stream. The engine keeps state between calls, so a
 * generation works on it inside the model's perform() and resets it first. Progress climbs through
 * fixed bands: loading up to 0.5, generating up to 0.95, then the response.
 */
#include "app/Runners/mlx_inference_runner.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "app/Execution/chat_sampling_params.h"
#include "app/Execution/chat_tool_calls.h"
#include "app/Models/catalog_hub_downloader.h"
#include "app/Models/model_cache_notice.h"
#include "app/Models/model_download_retry.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "app/token_stream.h"
#include "engine/c_api/nerrin.h"
#include "platform/exec/cancellation_error.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace InProcessModelThreads {
// Two threads: a load and a generation, or two runners' generations.
asio::any_io_executor executor() {
  // Created on first use and never deleted, so no destructor joins these threads while the process
  // exits.
  static auto* const pool = new asio::thread_pool(2);
  return pool->get_executor();
}
}  // namespace InProcessModelThreads

namespace InProcessBufferCache {
namespace {
// Atomic, so threads can set and read it without a lock.
std::atomic<std::int64_t> limitBytes{0};
}
void setLimit(std::int64_t bytes) { limitBytes = bytes; }
std::int64_t limit() { return limitBytes; }
// Asks the C library to hand free heap pages back to the system; memory still in use is not
// touched.
void clear() { ::malloc_trim(0); }
}  // namespace InProcessBufferCache

namespace {

constexpr std::uintmax_t kMaxModelConfigBytes = 4u << 20;
constexpr double kDefaultTemperature = 0.7;
constexpr std::int64_t kDefaultMaxTokens = 512;
constexpr std::int64_t kMaxTokenCeiling = 8192;
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

// A configuration file of the model folder, bounded; an absent one is {}.
nlohmann::json modelConfigFile(const fs::path& file) {
  // The error_code overloads report trouble without throwing, so a missing file is a normal case
  // here.
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return nlohmann::json::object();
  // On failure file_size returns the largest uintmax_t, so a file whose size can't be read is
  // refused just like one over the limit.
  if (fs::file_size(file, error) > kMaxModelConfigBytes || error)
    throw std::runtime_error(file.filename().string() + " is larger than 4 MiB");
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, broken JSON comes back as a discarded value, which is no object and so
  // ends as {} below.
  nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// Accepts both shapes of the field, a single id or an array of ids, and appends to what `out`
// already holds.
void addEndTokens(const nlohmann::json& config, std::vector<std::int32_t>& out) {
  const auto found = config.find("eos_token_id");
  if (found == config.end()) return;
  const auto add = [&out](const nlohmann::json& value) {
    // Ids outside 0 to INT32_MAX and values that are not integers are skipped, since narrowing
    // them could turn them into some other token's id.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= INT32_MAX)
      out.push_back(static_cast<std::int32_t>(value.get<std::int64_t>()));
  };
  if (found->is_array())
    for (const nlohmann::json& value : *found) add(value);
  else add(*found);
}

std::string engineError() { return nerrin_last_error(); }

}  // namespace

// ---- The model container.

std::shared_ptr<InProcessLanguageModel> InProcessLanguageModel::load(const fs::path& folder,
                                                                     const LoadOptions& options) {
  // The tokenizer comes before the engine, so a folder without a usable one fails before any
  // weights are loaded.
  TokenizerBridge tokenizer = MLXLoader::tokenizerLoader()(folder);
  std::vector<std::int32_t> endTokens;
  addEndTokens(modelConfigFile(folder / "config.json"), endTokens);
  addEndTokens(modelConfigFile(folder / "generation_config.json"), endTokens);
  // The tokenizer's own end token joins the ids of the two configuration files, as any of the
  // three may name one that the others lack.
  if (tokenizer.eosToken())
    if (const auto id = tokenizer.convertTokenToId(*tokenizer.eosToken())) endTokens.push_back(*id);
  // streamGeneration looks tokens up with a binary search, which needs this order. Ids 7, 2 and 2
  // from three sources become 2, 7.
  std::sort(endTokens.begin(), endTokens.end());
  endTokens.erase(std::unique(endTokens.begin(), endTokens.end()), endTokens.end());

  const nerrin_load_options engineOptions{options.backend.c_str(), options.maxContext, 0, options.threads};
  nerrin_model* model = nullptr;
  if (nerrin_model_load(folder.c_str(), &engineOptions, &model) != 0) throw std::runtime_error(engineError());
  // From here the object owns the engine handle, and its destructor frees it.
  return std::shared_ptr<InProcessLanguageModel>(
      new InProcessLanguageModel(model, std::move(tokenizer), std::move(endTokens)));
}

// Runs when the last shared_ptr goes, so a caller that still holds the model keeps its engine
// alive.
InProcessLanguageModel::~InProcessLanguageModel() { nerrin_model_free(model_); }

namespace {

// ---- The runtime's streaming generation: text chunks (tool-call markup taken
// out), the calls, then one completion summary, unless the reader stops.

struct StreamEvent {
  // The kind tells which members carry data: `text` for text, `call` for toolCall, and the two
  // counts with the length flag for completion.
  enum class Kind { text, toolCall, completion };
  Kind kind = Kind::text;
  std::string text;
  lm::ToolCall call;
  std::int64_t promptTokens = 0;
  std::int64_t generatedTokens = 0;
  bool stoppedAtLength = false;
};

// `onEvent` returns false to stop reading; nothing more is produced then.
void streamGeneration(InProcessLanguageModel& model, const std::vector<std::int32_t>& prompt,
                      const lm::GenerationParameters& parameters, const exec::CancelToken& cancel,
                      const std::function<bool(const StreamEvent&)>& onEvent) {
  nerrin_model* engine = model.engine();
  const std::int32_t vocabulary = nerrin_model_vocab_size(engine);
  if (prompt.empty()) throw std::runtime_error("the prompt has no tokens");
  if (vocabulary <= 0) throw std::runtime_error("the model has no vocabulary");
  // One row of scores, one per vocabulary entry. The prefill fills it for the first token, and
  // each decode overwrites it for the next.
  std::vector<float> logits(static_cast<std::size_t>(vocabulary));
  // The same engine serves one generation after another, so it is reset before the new prompt goes
  // in.
  nerrin_model_reset(engine);
  if (nerrin_prefill(engine, prompt.data(), static_cast<std::int32_t>(prompt.size()), logits.data()) != 0)
    throw std::runtime_error(engineError());

  nerrin_sampling sampling{parameters.temperature, parameters.topP, static_cast<std::int32_t>(parameters.topK), 0.0f,
                           0};
  if (parameters.seed) {
    sampling.seed = *parameters.seed;
  } else {
    // Without a seed of the request's own, each generation draws a fresh one.
    std::random_device device;
    // random_device yields 32 bits a call, so two draws make up the 64-bit seed.
    sampling.seed = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  // At temperature 0 or below the sampler gets no settings at all, so the seed has no effect then.
  const nerrin_sampling* draw = parameters.temperature > 0 ? &sampling : nullptr;

  const std::unique_ptr<lm::ToolCallProcessor> calls = lm::makeJsonToolCallProcessor();
  // Index of the first call not yet passed on. One chunk may complete several calls, and this
  // count makes each of them go out once.
  std::size_t callsTaken = 0;
  // Sends the text of a piece first and then the calls it completed. A false result means the
  // reader has stopped, and the caller must return at once.
  const auto visible = [&](const std::string& piece) {
    if (const std::optional<std::string> shown = calls->processChunk(piece); shown && !shown->empty())
      if (!onEvent({StreamEvent::Kind::text, *shown})) return false;
    for (; callsTaken < calls->toolCalls().size(); ++callsTaken)
      if (!onEvent({StreamEvent::Kind::toolCall, {}, calls->toolCalls()[callsTaken]})) return false;
    return true;
  };

  const std::vector<std::int32_t>& endTokens = model.endTokens();
  std::vector<std::int32_t> generated;
  std::size_t shownBytes = 0;
  bool atLength = false;
  for (;;) {
    // Markup held back yields no event for a while: the token loop watches too.
    if (cancel.isCancelled()) return;
    // Checked before sampling: with a limit of 3, three tokens are kept and the fourth round ends
    // here with the length flag set. A limit of 0 ends before the first token.
    if (static_cast<std::int64_t>(generated.size()) >= parameters.maxTokens) {
      atLength = true;
      break;
    }
    std::int32_t token = 0;
    if (nerrin_sample(logits.data(), vocabulary, draw, static_cast<std::int32_t>(generated.size()), &token) != 0)
      throw std::runtime_error(engineError());
    // The end token leaves the loop before it is stored, so it appears neither in the text nor in
    // the token count.
    if (std::binary_search(endTokens.begin(), endTokens.end(), token)) break;
    generated.push_back(token);
    // The decoded text grows at its end; a last character still incomplete
    // is held until its next bytes come.
    const std::string text = model.tokenizer().decode(generated, true);
    // If a two-byte character is split over two tokens, the decode after the first ends in the
    // replacement character and nothing is shown. After the second token the whole character goes
    // out as one piece.
    if (text.size() > shownBytes && !text.ends_with(kReplacementCharacter)) {
      const std::string piece = text.substr(shownBytes);
      shownBytes = text.size();
      if (!visible(piece)) return;
    }
    // The scores are needed only if another token follows, so the last one allowed is not fed to
    // the engine: with a limit of 3, decode runs after tokens 1 and 2.
    if (static_cast<std::int64_t>(generated.size()) < parameters.maxTokens &&
        nerrin_decode(engine, token, logits.data()) != 0)
      throw std::runtime_error(engineError());
  }
  const std::string text = model.tokenizer().decode(generated, true);
  // Text still held back goes out now, even if it ends in a replacement character, because no
  // further bytes will come.
  if (text.size() > shownBytes && !visible(text.substr(shownBytes))) return;
  // The processor may still hold text that looked like the start of markup; it must go out before
  // the summary, which is the last event.
  if (const std::string rest = calls->endOfStream(); !rest.empty())
    if (!onEvent({StreamEvent::Kind::text, rest})) return;
  // The result is ignored, as nothing follows. Every earlier return skips this event, which is how
  // generate() learns that the stream was cut short.
  onEvent({StreamEvent::Kind::completion,
           {},
           {},
           static_cast<std::int64_t>(prompt.size()),
           static_cast<std::int64_t>(generated.size()),
           atLength});
}

// `text` ends before the first stop sequence found. The counts come from the completion event or,
// if `sawCompletionInfo` stayed false, from generate() itself.
struct GenerationOutcome {
  std::string text;
  std::vector<lm::ToolCall> toolCalls;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  bool sawCompletionInfo = false;
  bool hitStopSequence = false;
  bool hitTokenLimit = false;
};

// Characters are user-perceived ones (grapheme clusters), as the stop
// sequences' bounds count them.
std::size_t characterCount(const std::string& text) { return unicode::graphemeCount(text); }
// Turns a count of characters into a byte offset, so that a cut never lands inside a character.
std::size_t byteOffsetOf(const std::string& text, std::size_t characters) {
  return unicode::truncateGraphemes(text, characters).size();
}

struct GenerationRun {
  // The reference members are borrowed, so what they point to must live until generate() returns.
  const std::vector<std::int32_t>& prompt;
  const lm::GenerationParameters& parameters;
  const std::vector<std::string>& stops;
  // Serves only as the divisor of the progress share and must be positive; the real limit is in
  // `parameters`.
  std::int64_t tokenLimit;
  const exec::TaskContext& context;
  std::function<void(double, std::string)> report;
};

GenerationOutcome generate(InProcessLanguageModel& model, const GenerationRun& run) {
  GenerationOutcome outcome;
  // `outcome.text` keeps everything for the search and the result, while `pending` holds just the
  // part not yet streamed.
  std::string pending;
  std::size_t emittedCharacters = 0;
  std::int64_t chunks = 0;
  std::int64_t chunksSinceReport = 0;
  exec::Clock& clock = run.context.clock();
  auto lastEmission = clock.monotonicNow();
  std::size_t holdBack = 0;
  for (const std::string& stop : run.stops) holdBack = std::max(holdBack, characterCount(stop));
  // An unfinished stop sequence can cover at most its length less one at the end of the text. With
  // stops of 3 and 2 characters, the last 2 are held back.
  holdBack = holdBack > 0 ? holdBack - 1 : 0;
  const auto emit = [&](const std::string& text) {
    if (!text.empty()) TokenStream::emit(run.context, text);
  };

  streamGeneration(model, run.prompt, run.parameters, run.context.token(), [&](const StreamEvent& event) {
    if (run.context.isCancelled()) return false;
    switch (event.kind) {
      case StreamEvent::Kind::text: {
        outcome.text += event.text;
        pending += event.text;
        ++chunks;
        ++chunksSinceReport;
        std::optional<std::size_t> earliest;
        // The search runs over the whole text, so a stop sequence split across chunks is found
        // too. The leftmost match wins, whatever the order of the stops.
        for (const std::string& stop : run.stops)
          if (const std::size_t at = outcome.text.find(stop); at != std::string::npos)
            earliest = std::min(earliest.value_or(at), at);
        if (earliest) {
          // Say the stop is "END", "Hello" is already streamed and the text is now "Hello END".
          // The match at 6 cuts it to "Hello ", and only the space after the fifth character is
          // still sent.
          outcome.text.resize(*earliest);
          outcome.hitStopSequence = true;
          const std::size_t total = characterCount(outcome.text);
          // The bound by `total` keeps the offset inside the shortened text should fewer
          // characters remain than were counted as sent.
          emit(outcome.text.substr(byteOffsetOf(outcome.text, std::min(total, emittedCharacters))));
          // Otherwise the emit after the stream would send the stop sequence and whatever followed
          // it.
          pending.clear();
          return false;
        }
        const std::size_t pendingCharacters = characterCount(pending);
        // Sends at most once in 0.08 s; text arriving sooner waits in `pending` and goes out with
        // a later chunk or at the end.
        if (pendingCharacters > holdBack &&
            std::chrono::duration<double>(clock.monotonicNow() - lastEmission).count() >= 0.08) {
          // With 10 characters pending and 2 held back, the first 8 are sent and the 2 stay in
          // `pending`.
          const std::size_t cut = byteOffsetOf(pending, pendingCharacters - holdBack);
          emit(pending.substr(0, cut));
          pending.erase(0, cut);
          emittedCharacters += pendingCharacters - holdBack;
          lastEmission = clock.monotonicNow();
        }
        if (chunksSinceReport == MLXInferenceRunner::kChunksPerReport) {
          // Chunks stand in for tokens here, so the share is an estimate and is capped at 1. For
          // example, 64 chunks against a limit of 512 give 0.125, reported as about 0.556.
          const double share = std::min(static_cast<double>(chunks) / static_cast<double>(run.tokenLimit), 1.0);
          run.report(0.5 + 0.45 * share, "Generated " + std::to_string(chunks) + " chunks\u2026");
          chunksSinceReport = 0;
        }
        return true;
      }
      case StreamEvent::Kind::completion:
        outcome.sawCompletionInfo = true;
        outcome.promptTokens = event.promptTokens;
        outcome.completionTokens = event.generatedTokens;
        outcome.hitTokenLimit = event.stoppedAtLength;
        return true;
      case StreamEvent::Kind::toolCall:
        outcome.toolCalls.push_back(event.call);
        return true;
    }
    return true;
  });
  // Sends what the hold-back and the pacing kept; after a stop sequence nothing is left.
  emit(pending);
  if (!outcome.sawCompletionInfo) {
    outcome.promptTokens = static_cast<std::int64_t>(run.prompt.size());
    // A stream cut short brought no counts, so the shortened text is encoded again. Tokens sampled
    // for the dropped part are therefore not counted.
    outcome.completionTokens = static_cast<std::int64_t>(model.tokenizer().encode(outcome.text, false).size());
  }
  return outcome;
}

std::vector<TokenizerBridge::Message> templateMessages(const std::vector<lm::ChatMessage>& messages) {
  std::vector<TokenizerBridge::Message> out;
  for (const lm::ChatMessage& message : messages) {
    std::vector<TokenizerBridge::ToolCallTurn> calls;
    for (const lm::ToolCall& call : message.toolCalls) calls.push_back({call.id, call.name, call.argumentsJSON});
    out.push_back({message.role, message.content, std::move(calls), message.toolCallID.value_or("")});
  }
  return out;
}

// Crosses from the payload's JSON type to the one the chat helpers take by way of text.
nlohmann::json plainJSON(const json::Json& payload) { return nlohmann::json::parse(payload.dump()); }

// The JSON pattern also brings in the two configuration files from which the end tokens are read.
std::vector<std::string> downloadPatterns() { return {"*.safetensors", "*.json", "*.jinja"}; }

}  // namespace

// ---- The runner.

std::string failureText(const std::exception_ptr& failure) {
  // Throwing it again is the way to reach the message inside an exception_ptr; `failure` must hold
  // an exception.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::function<void(double, std::string)> progressOn(const exec::Strand& strand, WorkloadRunner::Progress progress) {
  return [strand, progress = std::move(progress)](double fraction, std::string message) {
    // The caller may be on a model thread, while `progress` belongs to the strand. The post
    // returns at once, and the strand keeps the reports in order.
    asio::post(strand, [progress, fraction, message = std::move(message)] { progress(fraction, message); });
  };
}

RunnerResult inProcessResult(const TaskAssignment& task, const nlohmann::json& document, const std::string& engine,
                             double durationSeconds, std::map<std::string, double> metering,
                             const WorkloadRunner::Progress& progress) {
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing it, so a damaged text
    // becomes an error and not a silently changed result.
    text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    throw RunnerError::executionFailed("Result not UTF-8 encodable");
  }
  progress(1.0, std::nullopt);
  return RunnerResult::inlineResult(task.id, durationSeconds, engine, std::move(text), std::move(metering));
}

MLXInferenceRunner::MLXInferenceRunner(asio::any_io_executor executor, InProcessModelEnvironment environment)
    : WorkloadRunnerOf(std::move(executor)), environment_(std::move(environment)) {}

MLXModelConfiguration MLXInferenceRunner::modelConfiguration(const TaskAssignment& task, const json::Json& payload,
                                                             const InProcessModelEnvironment& environment) {
  static const std::string kDefaultPrompt = "What is the difference between a fruit and a vegetable?";
  std::optional<std::string> hint;
  // A payload that is no object, or a "model" that is not a string, just leaves the hint empty.
  if (payload.is_object())
    if (const auto model = payload.find("model"); model != payload.end() && model->is_string())
      hint = model->get<std::string>();
  // An environment with its own lookup replaces the standard resolution entirely, default prompt
  // included.
  if (environment.configuration) return environment.configuration(task.requirements.modelId, hint);
  return MLXModelResolution::configuration(task.requirements.modelId, hint, MLXModelKind::llm, kDefaultPrompt);
}

std::pair<double, std::string> MLXInferenceRunner::downloadProgress(const std::string& name, double fraction) {
  // NaN is caught first because clamp would let it through, and converting it to int is undefined.
  // A fraction of 0.5 gives 0.275 and "50%"; values outside 0 to 1 stop at 0.05 and 0.5.
  const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  return {0.05 + 0.45 * f, "warming: Downloading " + name + ": " + std::to_string(static_cast<int>(f * 100)) + "%"};
}

std::string MLXInferenceRunner::retryMessage(const std::string& name, int nextAttempt) {
  return "warming: Connection interrupted \u2014 retrying " + name + " (" + std::to_string(nextAttempt) + "/" +
         std::to_string(kLoadAttempts) + ")\u2026";
}

asio::awaitable<std::shared_ptr<void>> MLXInferenceRunner::loadWithRetries(
    MLXModelConfiguration configuration, const InProcessModelEnvironment& environment, exec::TaskContext context,
    Progress progress, std::function<std::shared_ptr<void>(const fs::path&)> load) {
  // `environment` is only a reference and is used again on every attempt, so it must outlive this
  // coroutine. The loaded model travels as shared_ptr<void>, which lets the retry logic ignore its
  // type.
  const std::string name = configuration.identifier;
  progress(0.05, "warming: Loading " + name + " (first load downloads from the HF hub)\u2026");
  exec::Clock& clock = context.clock();
  for (int attempt = 1;; ++attempt) {
    // Kept outside the handler because co_await is not allowed inside a catch block, and the retry
    // has to wait.
    std::exception_ptr failure;
    std::shared_ptr<void> loaded;
    try {
      std::function<void(double)> report = [progress, name](double fraction) {
        const auto [at, message] = downloadProgress(name, fraction);
        progress(at, message);
      };
      // Awaitables are made first and awaited by name: temporaries inside a
      // co_await expression are not safe with this compiler.
      asio::awaitable<fs::path> fetching =
          environment.download
              ? environment.download(context, configuration, std::move(report))
              : MLXLoader::downloader().download(context, configuration.identifier, configuration.revision,
                                                 downloadPatterns(), false, std::move(report));
      const fs::path folder = co_await std::move(fetching);
      // The blocking load goes to the model threads, so the runner's own executor stays free
      // meanwhile.
      std::function<std::shared_ptr<void>()> work = [folder, load] { return load(folder); };
      asio::awaitable<std::shared_ptr<void>> loading = InProcessModelThreads::run(std::move(work));
      loaded = co_await std::move(loading);
    } catch (...) {
      failure = std::current_exception();
    }
    if (loaded) {
      ModelCacheNotice::shared().post();
      co_return loaded;
    }
    // Gives up on the last attempt, on a failure that a retry would not mend, or after a cancel.
    // All of these reach the caller as a failed model load with the underlying message.
    if (attempt == kLoadAttempts || !ModelDownloadRetry::isTransient(failure) || context.isCancelled())
      throw RunnerError::modelLoadFailed(name + ": " + failureText(failure));
    progress(0.05, retryMessage(name, attempt + 1));
    asio::awaitable<exec::SleepResult> sleeping =
        clock.sleepUntil(clock.monotonicNow() + std::chrono::seconds(attempt), context.token());
    const exec::SleepResult slept = co_await std::move(sleeping);
    // A cancel during the wait ends in the same kind of error, with the cancellation's text as its
    // reason.
    if (slept == exec::SleepResult::interrupted)
      throw RunnerError::modelLoadFailed(name + ": " + exec::CancellationError().what());
  }
}

asio::awaitable<std::shared_ptr<InProcessLanguageModel>> MLXInferenceRunner::container(
    MLXModelContainerCache& cache, MLXModelConfiguration configuration, const InProcessModelEnvironment& environment,
    exec::TaskContext context, Progress progress) {
  // Copied, because `configuration` is moved away below while the name is still needed as the
  // cache key.
  const std::string name = configuration.identifier;
  if (std::shared_ptr<InProcessLanguageModel> resident = cache.find(name)) {
    // Reports 0.5, where a finished download would also end, so later progress doesn't run
    // backwards.
    progress(0.5, "Model " + name + " already resident");
    co_return resident;
  }
  // The load options are copied into the closure, which runs later on a model thread.
  std::function<std::shared_ptr<void>(const fs::path&)> load = [options = environment.load](const fs::path& folder) {
    return std::static_pointer_cast<void>(InProcessLanguageModel::load(folder, options));
  };
  asio::awaitable<std::shared_ptr<void>> loading =
      loadWithRetries(std::move(configuration), environment, std::move(context), std::move(progress), std::move(load));
  std::shared_ptr<InProcessLanguageModel> loaded =
      std::static_pointer_cast<InProcessLanguageModel>(co_await std::move(loading));
  // Reached only after a successful load, so a failed one leaves no entry behind and the next task
  // tries afresh.
  cache.insert(name, loaded);
  co_return loaded;
}

asio::awaitable<void> InProcessModelRunner::doTeardown() {
  asio::awaitable<void> forgetting = KeptTaskRunner::doTeardown();
  co_await std::move(forgetting);
  InProcessBufferCache::setLimit(0);
  // The trim comes last, so that heap memory freed during the teardown before it can go back to
  // the system too.
  InProcessBufferCache::clear();
  co_return;
}

// The task id is not looked at: a cancel does the full teardown.
asio::awaitable<void> InProcessModelRunner::doCancel(std::string) {
  asio::awaitable<void> tearing = doTeardown();
  co_await std::move(tearing);
}

asio::awaitable<RunnerResult> MLXInferenceRunner::doExecute(Progress progress) {
  const TaskAssignment task = preparedTask();
  // The platform's own foundation model does not exist here.
  if (task.requirements.modelId && *task.requirements.modelId == kFoundationModelID)
    throw RunnerError::executionFailed("The on-device foundation model is not served on Linux");
  const exec::TaskContext context = executionContext();
  exec::Clock& clock = context.clock();
  const auto started = clock.monotonicNow();
  // Set anew for each task, because a teardown puts it back to 0.
  InProcessBufferCache::setLimit(kJobCacheLimitBytes);
  progress(0.02, std::string("Parsing request\u2026"));

  const json::Json payload = MediaRunnerIO::payload(task);
  const nlohmann::json request = plainJSON(payload);
  std::vector<lm::ChatMessage> messages;
  // A malformed message list is the request's fault and is reported as a failed execution before
  // any model is fetched.
  try {
    messages = lm::chatMessages(request);
  } catch (const std::exception& e) {
    throw RunnerError::executionFailed(e.what());
  }
  const lm::GenerationParameters parameters =
      lm::generateParameters(request, kDefaultMaxTokens, kMaxTokenCeiling, kDefaultTemperature);
  const std::vector<std::string> stops = lm::stopSequences(request);
  const std::optional<std::vector<nlohmann::json>> tools = lm::toolSpecs(request);

  const MLXModelConfiguration configuration = modelConfiguration(task, payload, environment_);
  const std::string name = configuration.identifier;
  asio::awaitable<std::shared_ptr<InProcessLanguageModel>> loading =
      container(containers_, configuration, environment_, context, progress);
  const std::shared_ptr<InProcessLanguageModel> model = co_await std::move(loading);
  // Falls back to the default for a limit of 0 or less, which keeps the divisor of the progress
  // share positive.
  const std::int64_t tokenLimit = parameters.maxTokens > 0 ? parameters.maxTokens : kDefaultMaxTokens;
  progress(0.5, "Generating with " + name + "\u2026");

  const std::function<void(double, std::string)> report = progressOn(strand(), progress);
  const std::string toolsJSON = tools ? nlohmann::json(*tools).dump() : std::string();
  // Captures this coroutine's locals by reference while running on another thread. That holds
  // because the frame waits for the result below before any of them go away.
  std::function<GenerationOutcome()> generation = [&] {
    return model->perform([&](InProcessLanguageModel& held) {
      // Rendering the template needs the model's tokenizer, so it happens in here too. `prompt`
      // outlives the generate() call that borrows it.
      const std::vector<std::int32_t> prompt =
          held.tokenizer().applyChatTemplate(templateMessages(messages), toolsJSON, {{"enable_thinking", false}});
      return generate(held, GenerationRun{prompt, parameters, stops, tokenLimit, context, report});
    });
  };
  asio::awaitable<GenerationOutcome> generating = InProcessModelThreads::generation(
      std::move(generation), "MLX generation failed (" + name + "): ", strand());
  const GenerationOutcome outcome = co_await std::move(generating);
  // A cancelled generation returns a partial outcome and does not throw, so without this check it
  // would be delivered as a finished answer.
  if (context.isCancelled()) throw RunnerError::cancelled();
  progress(0.97, std::string("Building response\u2026"));

  const nlohmann::json calls = lm::openAIToolCalls(outcome.toolCalls, task.id);
  // Tool calls come first, even if the limit was reached as well. Otherwise 40 tokens under a
  // limit of 512 give "stop", while reaching the limit gives "length".
  const char* finish = !calls.empty()                                                      ? "tool_calls"
                       : (outcome.completionTokens < tokenLimit && !outcome.hitTokenLimit) ? "stop"
                                                                                           : "length";
  nlohmann::json message = {{"role", "assistant"}};
  // The content is null only when there are calls and no text; an empty answer without calls stays
  // an empty string.
  message["content"] = !calls.empty() && outcome.text.empty() ? nlohmann::json(nullptr) : nlohmann::json(outcome.text);
  if (!calls.empty()) message["tool_calls"] = calls;
  // "thinking" reports the same choice that was passed to the chat template as `enable_thinking`.
  const nlohmann::json document = {
      {"object", "chat.completion"},
      {"model", name},
      {"choices", nlohmann::json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
      {"engine", "mlx"},
      {"thinking", "disabled"},
      {"usage", {{"tokens_in", outcome.promptTokens}, {"tokens_out", outcome.completionTokens}}}};
  // Measured from before the request was parsed, so download, load and retry waits all count.
  const double seconds = std::chrono::duration<double>(clock.monotonicNow() - started).count();
  RunnerResult result = inProcessResult(task, document, kWorkloadID, seconds,
                                        {{"tokens_in", static_cast<double>(outcome.promptTokens)},
                                         {"tokens_out", static_cast<double>(outcome.completionTokens)}},
                                        progress);
  co_return result;
}

}  // namespace tolvane
