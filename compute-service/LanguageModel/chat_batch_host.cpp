#include "compute-service/LanguageModel/chat_batch_host.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/Execution/chat_contract.h"
#include "platform/crypto/sha256.h"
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

ChatBatchHost::ChatBatchHost(ChatBatchHostDependencies dependencies, MemoryAdmission admission,
                             ResidentModelStore& resident)
    : deps_(std::move(dependencies)), admission_(std::move(admission)), resident_(resident) {}

ChatBatchHost::~ChatBatchHost() = default;

ModelSnapshotDescriptor ChatBatchHost::authorize(const std::string& modelID, const std::string& signedManifestJSON) {
  const std::string digest = crypto::sha256Hex(signedManifestJSON);
  const std::chrono::nanoseconds now = deps_.clock->bootNow().time_since_epoch();
  {
    std::lock_guard guard(lock_);
    if (manifestDescriptor_ && manifestDigest_ == digest && manifestModelID_ == modelID &&
        now - manifestVerifiedAt_ < kManifestCache)
      return *manifestDescriptor_;
  }
  ModelSnapshotDescriptor descriptor = deps_.verify(signedManifestJSON, modelID);
  std::lock_guard guard(lock_);
  manifestDigest_ = digest;
  manifestDescriptor_ = descriptor;
  manifestModelID_ = modelID;
  manifestVerifiedAt_ = now;
  return descriptor;
}

BatchLoadedModel ChatBatchHost::model(const std::string& modelID, const ModelSnapshotDescriptor& descriptor) {
  const std::optional<std::string> key = ResidentModelStore::key("mlx_llm", modelID, descriptor.treeSHA256);
  if (!key) contracts::raise(XPCMLXLLMContractError::invalidManifest);
  std::shared_future<BatchLoadedModel> loading;
  {
    std::lock_guard guard(lock_);
    if (!loading_.valid()) {
      residentKey_ = key;
      // A task of its own: a row that gives up waiting does not stop the load
      // the other rows wait for.
      loading_ = std::async(std::launch::async, [this, k = *key, modelID, descriptor] {
                   return loadOnce(k, modelID, descriptor);
                 }).share();
    } else if (residentKey_ != key) {
      contracts::raise(XPCMLXLLMContractError::invalidManifest);
    }
    loading = loading_;
  }
  BatchLoadedModel loaded = loading.get();  // rethrows the memoised load error
  std::lock_guard guard(lock_);
  if (residentKey_ == key) loadedContainer_ = loaded.container;
  return loaded;
}

BatchLoadedModel ChatBatchHost::loadOnce(const std::string& key, const std::string& modelID,
                                         ModelSnapshotDescriptor descriptor) {
  if (std::shared_ptr<EngineModel> kept = resident_.take<EngineModel>(key)) return {kept, true, 0, 0};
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
  reservedTokens_.erase(reservation);
}

std::size_t ChatBatchHost::reservationCount() const {
  std::lock_guard guard(lock_);
  return reservedTokens_.size();
}

void ChatBatchHost::end(bool keepModel) {
  std::optional<std::string> key;
  std::shared_ptr<EngineModel> container;
  // Dropped after the lock: the last handle of a running load waits for it.
  std::shared_future<BatchLoadedModel> dropped;
  {
    std::lock_guard guard(lock_);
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
  if (keepModel && container && key) {
    resident_.keep(std::move(container), key, [] {});
  } else {
    resident_.evict();
  }
}

std::int64_t ChatBatchHost::milliseconds(std::chrono::system_clock::time_point start,
                                         std::chrono::system_clock::time_point now) {
  const double ms = std::chrono::duration<double, std::milli>(now - start).count();
  return static_cast<std::int64_t>(std::clamp(std::round(ms), 0.0, 86'400'000.0));
}

}  // namespace tolvane::lm
