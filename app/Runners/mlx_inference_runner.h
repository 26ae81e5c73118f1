// The in-process runner of "mlx_llm": language-model chat run inside the app
// on the in-house engine (libnerrin's C interface) instead of the compute
// service. The registry never constructs it (the service-side runner serves
// the workload); it is tested directly.
//
// Loaded models stay resident in the runner's container cache between jobs
// and are never evicted. A generation runs on a thread of its own, off the
// runner's strand, and watches the job's cancellation before every token;
// cancel() only forgets the task, as teardown() does.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/Models/mlx_tokenizer_loader.h"
#include "app/Runners/kept_task_runner.h"
#include "app/Runners/kind_runner.h"
#include "app/Runners/model_resolution.h"
#include "app/Runners/runner_error.h"
#include "platform/exec/on_pool.h"
#include "platform/json/strict_json.h"

struct nerrin_model;

namespace tolvane {

// A model loaded by the engine with the tokenizer and chat template of its
// folder. One generation at a time holds it (perform()).
class InProcessLanguageModel {
 public:
  struct LoadOptions {
    std::string backend = "auto";  // "auto", "cpu" or "metal"
    std::int32_t threads = 0;      // 0: the engine's default
    std::int32_t maxContext = 0;   // 0: the model's own
  };

  // Throws std::runtime_error with the engine's or the tokenizer's text.
  static std::shared_ptr<InProcessLanguageModel> load(const std::filesystem::path& folder, const LoadOptions& options);
  ~InProcessLanguageModel();
  InProcessLanguageModel(const InProcessLanguageModel&) = delete;
  InProcessLanguageModel& operator=(const InProcessLanguageModel&) = delete;

  // `work` with the model to itself.
  template <class Work>
  auto perform(Work&& work) {
    const std::lock_guard hold(exclusive_);
    return work(*this);
  }

  nerrin_model* engine() const { return model_; }
  const TokenizerBridge& tokenizer() const { return tokenizer_; }
  // The ids that end a generation: the configuration's end-of-sequence ids
  // and the tokenizer's end token.
  const std::vector<std::int32_t>& endTokens() const { return endTokens_; }

 private:
  InProcessLanguageModel(nerrin_model* model, TokenizerBridge tokenizer, std::vector<std::int32_t> endTokens)
      : model_(model), tokenizer_(std::move(tokenizer)), endTokens_(std::move(endTokens)) {}

  std::mutex exclusive_;
  nerrin_model* model_;
  TokenizerBridge tokenizer_;
  std::vector<std::int32_t> endTokens_;
};

// Loaded models by configuration name. Only grows: nothing is evicted, not by
// teardown nor by cancel. The lock is held for a lookup or an insert, never
// across a load.
template <class Container>
class ModelContainerCache {
 public:
  std::shared_ptr<Container> find(const std::string& name) const {
    const std::lock_guard hold(lock_);
    const auto found = values_.find(name);
    return found == values_.end() ? nullptr : found->second;
  }
  void insert(const std::string& name, std::shared_ptr<Container> container) {
    const std::lock_guard hold(lock_);
    values_[name] = std::move(container);
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Container>> values_;
};
using MLXModelContainerCache = ModelContainerCache<InProcessLanguageModel>;

// How the in-process runners find and load a model.
struct InProcessModelEnvironment {
  // The catalogue's configuration for (requested id, payload hint); throws
  // the catalogue's RunnerError. Null: MLXModelResolution::configuration.
  std::function<MLXModelConfiguration(const std::optional<std::string>& requested,
                                      const std::optional<std::string>& hint)>
      configuration;
  // The model's folder, fetched when it is not complete, with the fraction
  // fetched. Null: MLXLoader::downloader() on the pinned revision.
  std::function<asio::awaitable<std::filesystem::path>(exec::TaskContext, MLXModelConfiguration,
                                                       std::function<void(double)>)>
      download;
  InProcessLanguageModel::LoadOptions load;
};

// What both in-process model runners do around a job: prepare() keeps the
// assignment; teardown() and cancel() (whatever its id) forget it and set the
// buffer cache's limit to 0 and empty it. Loaded models stay.
class InProcessModelRunner : public KeptTaskRunner {
 protected:
  using KeptTaskRunner::KeptTaskRunner;
  asio::awaitable<void> doTeardown() override;
  asio::awaitable<void> doCancel(std::string taskId) override;
  EngineClass fixedEngineClass() const override { return EngineClass::gpu; }
};

class MLXInferenceRunner : public WorkloadRunnerOf<job_kinds::workloads::kMLXLLM, InProcessModelRunner> {
 public:
  static constexpr char kFoundationModelID[] = "apple-foundation-3b";
  static constexpr std::int64_t kJobCacheLimitBytes = 20'971'520;
  static constexpr int kLoadAttempts = 3;
  static constexpr double kEmissionIntervalSeconds = 0.08;
  static constexpr std::int64_t kChunksPerReport = 16;

  explicit MLXInferenceRunner(asio::any_io_executor executor, InProcessModelEnvironment environment = {});

  // The language model a job asks for: the requirement's model id, the
  // payload's "model" text as a hint. Throws the catalogue's RunnerError.
  static MLXModelConfiguration modelConfiguration(const TaskAssignment& task, const json::Json& payload,
                                                  const InProcessModelEnvironment& environment = {});

  // The report of a download at `fraction` (clamped to 0..1; NaN counts 0).
  static std::pair<double, std::string> downloadProgress(const std::string& name, double fraction);
  // The report before load attempt `nextAttempt` (2 or 3).
  static std::string retryMessage(const std::string& name, int nextAttempt);

  // Fetches and loads `configuration` with `load` (run off the caller's
  // strand), at most three times: only transient failures are tried again,
  // 1 s and then 2 s apart. Posts the model-cache notice after a load.
  // Throws RunnerError::modelLoadFailed.
  static asio::awaitable<std::shared_ptr<void>> loadWithRetries(
      MLXModelConfiguration configuration, const InProcessModelEnvironment& environment, exec::TaskContext context,
      Progress progress, std::function<std::shared_ptr<void>(const std::filesystem::path&)> load);
  // The resident model of `cache`, or one loaded by loadWithRetries and kept.
  static asio::awaitable<std::shared_ptr<InProcessLanguageModel>> container(
      MLXModelContainerCache& cache, MLXModelConfiguration configuration, const InProcessModelEnvironment& environment,
      exec::TaskContext context, Progress progress);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;

 private:
  InProcessModelEnvironment environment_;
  MLXModelContainerCache containers_;
};

// The threads the in-process models load and generate on, off the runners'
// strands, so cancel() and other actors stay live meanwhile.
namespace InProcessModelThreads {
asio::any_io_executor executor();

// `work` run there; its result or its exception comes back, and these
// threads keep nothing of the caller's (exec::onPool).
template <class Result>
asio::awaitable<Result> run(std::function<Result()> work) {
  return exec::onPool(executor(), std::move(work));
}
}  // namespace InProcessModelThreads

// The end of an in-process job: `document` as compact JSON (RunnerError
// executionFailed "Result not UTF-8 encodable" when a text in it is not
// UTF-8), the last report, then the inline result with its metering.
RunnerResult inProcessResult(const TaskAssignment& task, const nlohmann::json& document, const std::string& engine,
                             double durationSeconds, std::map<std::string, double> metering,
                             const WorkloadRunner::Progress& progress);
// Reports made on another thread, handed to `progress` on `strand` in order.
std::function<void(double, std::string)> progressOn(const exec::Strand& strand, WorkloadRunner::Progress progress);
// A failure's own text, for the messages that quote it.
std::string failureText(const std::exception_ptr& failure);

namespace InProcessModelThreads {
// A generation run there: its result once the reports it posted to `strand`
// before ending have been handed on, or its failure as RunnerError
// executionFailed "<failed><the failure's text>".
template <class Result>
asio::awaitable<Result> generation(std::function<Result()> work, std::string failed, const exec::Strand& strand) {
  std::exception_ptr failure;
  Result result;
  try {
    asio::awaitable<Result> generating = run(std::move(work));
    result = co_await std::move(generating);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw RunnerError::executionFailed(failed + failureText(failure));
  asio::awaitable<void> settled = asio::post(strand, asio::use_awaitable);
  co_await std::move(settled);
  co_return result;
}
}  // namespace InProcessModelThreads

// The engine keeps no buffer cache of its own: a job's limit is only noted,
// and emptying it hands the heap's freed pages back to the system.
namespace InProcessBufferCache {
void setLimit(std::int64_t bytes);
std::int64_t limit();
void clear();
}  // namespace InProcessBufferCache

}  // namespace tolvane
