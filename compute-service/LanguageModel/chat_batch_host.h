// The host of the chat model that the rows of one batch share: manifest
// verification cached for 240 s, one load per batch on the worker pool (its
// result, model or error, memoised for every row), memory reservations for
// the rows' KV caches and the batch's step lock and row counter.
// Verification, materialisation and loading are injected so the host runs on
// the verified model store in the service and on fixtures in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/Security/model_snapshot_descriptor.h"
#include "compute-service/LanguageModel/engine_runtime.h"
#include "compute-service/LanguageModel/fair_step_lock.h"
#include "compute-service/LanguageModel/model_resource_profile.h"
#include "compute-service/resident_model_store.h"
#include "platform/exec/asio.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {
class Clock;
}

namespace tolvane::lm {

struct BatchLoadedModel {
  std::shared_ptr<EngineModel> container;
  bool residentHit = false;
  std::int64_t materializeMs = 0;
  std::int64_t loadMs = 0;
};

struct ChatBatchHostDependencies {
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON, const std::string& modelID)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<std::shared_ptr<EngineModel>(const std::string& modelID, const std::filesystem::path&)> load;
  // Boot time ages the manifest cache (it keeps counting while the machine
  // sleeps); wall time measures materialising and loading.
  std::shared_ptr<exec::Clock> clock;
  // Where the batch's load runs (exec::workerPool() in the service): it
  // blocks while the weights are read, and no row's thread is its owner.
  asio::any_io_executor workers;
};

class ChatBatchHost {
 public:
  static constexpr exec::Duration kManifestCache = std::chrono::seconds(240);

  ChatBatchHost(ChatBatchHostDependencies dependencies, MemoryAdmission admission, ResidentModelStore& resident);
  ~ChatBatchHost();

  ModelSnapshotDescriptor authorize(const std::string& modelID, const std::string& signedManifestJSON);
  // Throws the chat contract's invalidManifest when the model cannot be named
  // or another model occupies the batch; load errors reach every row. A row
  // whose `cancel` fires while the load runs leaves with
  // exec::CancellationError; the load goes on for the others.
  BatchLoadedModel model(const std::string& modelID, const ModelSnapshotDescriptor& descriptor,
                         std::stop_token cancel = {});
  std::string reserve(const std::string& modelID, std::int64_t tokens);
  void release(const std::string& reservation);
  void end(bool keepModel);

  FairStepLock& stepLock() { return stepLock_; }
  BatchRowCounter& rows() { return rows_; }
  std::size_t reservationCount() const;

  // Whole milliseconds since `start`, clamped to 0..86,400,000.
  static std::int64_t milliseconds(std::chrono::system_clock::time_point start,
                                   std::chrono::system_clock::time_point now);

 private:
  struct Load;
  BatchLoadedModel loadOnce(const std::string& key, const std::string& modelID, ModelSnapshotDescriptor descriptor);

  ChatBatchHostDependencies deps_;
  MemoryAdmission admission_;
  ResidentModelStore& resident_;
  FairStepLock stepLock_;
  mutable std::mutex lock_;
  std::optional<std::string> residentKey_;
  std::shared_ptr<Load> loading_;
  std::shared_ptr<EngineModel> loadedContainer_;
  std::optional<std::string> manifestDigest_;
  std::optional<ModelSnapshotDescriptor> manifestDescriptor_;
  std::optional<std::string> manifestModelID_;
  std::chrono::nanoseconds manifestVerifiedAt_{0};  // boot time
  std::map<std::string, std::int64_t> reservedTokens_;
  std::uint64_t nextReservation_ = 0;
  BatchRowCounter rows_;
};

}  // namespace tolvane::lm
