/*
 * Gives the rows of a batch one shared model and keeps account of the memory they reserve. A row
 * is authorised, asks for the model, which the first such row starts loading on the pool, then
 * reserves its tokens and releases them when done; end() closes the batch and clears its state for
 * the next. The mutex lock_ guards the batch's fields and is not held while verifying or waiting
 * for a load, so slow work does not block the other rows.
 */
#include "compute-service/LanguageModel/chat_batch_host.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <system_error>

#include "app/Execution/chat_contract.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/log/logger.h"
#include "platform/posix/uuid.h"

namespace tolvane::lm {
namespace {

const log::Logger& hostLog() {
  static const log::Logger logger("com.tolvane.compute-service", "chat-batch-host");
  return logger;
}

}  // namespace

// The batch's one load: run once on the worker pool, its model or its error
// kept for every row that asks.
struct ChatBatchHost::Load {
  std::mutex lock;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any finished;
  bool done = false;
  std::optional<BatchLoadedModel> model;
  std::exception_ptr error;

  // Called once per load. The result is stored before done is set, all under the lock, so a waiter
  // that sees done also sees the model or the error; the notification comes after unlocking so
  // woken rows do not run into a held lock.
  void finish(std::optional<BatchLoadedModel> loaded, std::exception_ptr failure) {
    {
      std::lock_guard guard(lock);
      model = std::move(loaded);
      error = std::move(failure);
      done = true;
    }
    finished.notify_all();
  }

  // Throws exec::CancellationError when `cancel` fires first.
  BatchLoadedModel wait(std::stop_token cancel) {
    std::unique_lock guard(lock);
    // The wait returns the predicate's value, so a row cancelled after the load has finished still
    // gets its result. A default token never fires, which makes wait({}) last until finish().
    if (!finished.wait(guard, cancel, [this] { return done; })) throw exec::CancellationError();
    if (error) std::rethrow_exception(error);
    return *model;
  }
};

ChatBatchHost::ChatBatchHost(ChatBatchHostDependencies dependencies, MemoryAdmission admission,
                             ResidentModelStore& resident)
    : deps_(std::move(dependencies)), admission_(std::move(admission)), resident_(resident) {}

ChatBatchHost::~ChatBatchHost() {
  // A load still running reaches into this host.
  std::shared_ptr<Load> running;
  {
    std::lock_guard guard(lock_);
    running = loading_;
  }
  if (running) {
    try {
      // Waits without lock_ and drops the load's error, since a destructor must not throw. After
      // finish() the pool task no longer touches the host.
      running->wait({});
    } catch (...) {
    }
  }
}

ModelSnapshotDescriptor ChatBatchHost::authorize(const std::string& modelID, const std::string& signedManifestJSON) {
  const std::string digest = crypto::sha256Hex(signedManifestJSON);
  // Taken before verification, so the time spent verifying counts towards the entry's age.
  const std::chrono::nanoseconds now = deps_.clock->bootNow().time_since_epoch();
  {
    std::lock_guard guard(lock_);
    if (manifestDescriptor_ && manifestDigest_ == digest && manifestModelID_ == modelID &&
        now - manifestVerifiedAt_ < kManifestCache)
      return *manifestDescriptor_;
  }
  // Runs without the lock, so rows that miss the cache together each verify, and the last to
  // finish sets the cached entry.
  ModelSnapshotDescriptor descriptor = deps_.verify(signedManifestJSON, modelID);
  std::lock_guard guard(lock_);
  manifestDigest_ = digest;
  manifestDescriptor_ = descriptor;
  manifestModelID_ = modelID;
  manifestVerifiedAt_ = now;
  return descriptor;
}

BatchLoadedModel ChatBatchHost::model(const std::string& modelID, const ModelSnapshotDescriptor& descriptor,
                                      std::stop_token cancel) {
  const std::optional<std::string> key = ResidentModelStore::key("mlx_llm", modelID, descriptor.treeSHA256);
  if (!key) contracts::raise(XPCMLXLLMContractError::invalidManifest);
  std::shared_ptr<Load> loading;
  {
    std::lock_guard guard(lock_);
    // The check and the creation share one lock hold, so of several rows arriving together exactly
    // one posts the load and the rest join it.
    if (!loading_) {
      residentKey_ = key;
      loading_ = std::make_shared<Load>();
      // On the pool, owned by no row: a row that gives up waiting does not
      // stop the load the other rows wait for.
      asio::post(deps_.workers, [this, load = loading_, k = *key, modelID, descriptor] {
        // Both paths must reach finish(), otherwise the waiting rows, end() and the destructor
        // would block for good.
        try {
          load->finish(loadOnce(k, modelID, descriptor), nullptr);
        } catch (...) {
          load->finish(std::nullopt, std::current_exception());
        }
      });
    } else if (residentKey_ != key) {
      contracts::raise(XPCMLXLLMContractError::invalidManifest);
    }
    loading = loading_;
  }
  BatchLoadedModel loaded = loading->wait(std::move(cancel));  // rethrows the memoised load error
  std::lock_guard guard(lock_);
  // end() may have closed the batch while this row waited. The key is then gone or another
  // model's, and the container must not be recorded for it.
  if (residentKey_ == key) loadedContainer_ = loaded.container;
  return loaded;
}

BatchLoadedModel ChatBatchHost::loadOnce(const std::string& key, const std::string& modelID,
                                         ModelSnapshotDescriptor descriptor) {
  if (std::shared_ptr<EngineModel> kept = resident_.take<EngineModel>(key)) return {kept, true, 0, 0};
  // Emptied before the new weights are read, so the store does not hold the old model during the
  // load.
  resident_.evict();
  try {
    const auto materializeStart = deps_.clock->wallNow();
    const std::filesystem::path directory = deps_.materialize(descriptor);
    const std::int64_t materializeMs = milliseconds(materializeStart, deps_.clock->wallNow());
    const auto loadStart = deps_.clock->wallNow();
    std::shared_ptr<EngineModel> container;
    try {
      container = deps_.load(modelID, directory);
    } catch (...) {
      // The error_code overload does not throw on a file system error, so a failed clean-up does
      // not replace the load error rethrown below.
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
      throw;
    }
    const std::int64_t loadMs = milliseconds(loadStart, deps_.clock->wallNow());
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);  // the weights live in memory from here on
    return {std::move(container), false, materializeMs, loadMs};
  } catch (const std::exception& e) {
    // Logged once here; every row of the batch receives the memoised error.
    hostLog().error("Loading the batch model {} failed: {}", modelID, e.what());
    throw;
  }
}

std::string ChatBatchHost::reserve(const std::string& modelID, std::int64_t tokens) {
  std::lock_guard guard(lock_);
  // The new row is checked together with the rows already reserved. The lock covers both check and
  // insertion, so two rows cannot claim the same last room, and a refusal throws before anything
  // is stored.
  std::vector<std::int64_t> rows{tokens};
  for (const auto& [id, count] : reservedTokens_) rows.push_back(count);
  std::optional<EngineMemoryFigures> figures;
  if (loadedContainer_) figures = loadedContainer_->memoryFigures();
  admission_.checkBatchGeneration(modelID, rows, figures ? &*figures : nullptr);
  std::string id = Uuid::random().lowercase();
  reservedTokens_[id] = tokens;
  return id;
}

void ChatBatchHost::release(const std::string& reservation) {
  std::lock_guard guard(lock_);
  // Erasing an unknown id does nothing, so a release that comes after end() is harmless to the
  // count.
  reservedTokens_.erase(reservation);
}

std::size_t ChatBatchHost::reservationCount() const {
  std::lock_guard guard(lock_);
  return reservedTokens_.size();
}

void ChatBatchHost::end(bool keepModel) {
  std::optional<std::string> key;
  std::shared_ptr<EngineModel> container;
  // Waited for after the lock: a running load uses the resident store.
  std::shared_ptr<Load> dropped;
  {
    std::lock_guard guard(lock_);
    // The state is moved out in one lock hold, so a later model() call finds no load and starts a
    // new one.
    key = std::exchange(residentKey_, std::nullopt);
    container = std::exchange(loadedContainer_, nullptr);
    dropped = std::exchange(loading_, {});
    manifestDigest_.reset();
    manifestDescriptor_.reset();
    manifestModelID_.reset();
    manifestVerifiedAt_ = {};
    reservedTokens_.clear();
    while (rows_.count() > 0) rows_.decrement();
  }
  if (dropped) {
    try {
      dropped->wait({});
    } catch (...) {
      // Its rows had the error.
    }
  }
  // The container is set only after a row has received the model. A failed load, or one no row
  // collected, therefore ends in evict() even with keepModel.
  if (keepModel && container && key) {
    resident_.keep(std::move(container), key, [] {});
  } else {
    resident_.evict();
  }
}

std::int64_t ChatBatchHost::milliseconds(std::chrono::system_clock::time_point start,
                                         std::chrono::system_clock::time_point now) {
  // Rounds half away from zero, so 1.5 ms gives 2. A wall clock set back during the measurement
  // gives 0, and the upper bound is 24 hours.
  const double ms = std::chrono::duration<double, std::milli>(now - start).count();
  return static_cast<std::int64_t>(std::clamp(std::round(ms), 0.0, 86'400'000.0));
}

}  // namespace tolvane::lm
