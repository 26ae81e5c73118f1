/*
 * Grants leases on the model files and takes them back, with one mutex over a set of use ids and
 * an optional removal id. Each begin function tests and records its claim under the same lock, so
 * no rival claim can slip in between, and the lease's destructor hands the id to release(). The
 * auto-download policy is separate and has its own lock and set.
 */
#include "app/Models/model_cache_access.h"

#include "platform/posix/uuid.h"

namespace tolvane {

ModelCacheAccess::AccessError::AccessError()
    : DomainError(error_domain::kModelCacheAccess, 0,
                  "Models are in use by a job, download, or cleanup. Wait for it to finish and try again.") {}

ModelCacheAccess::Lease::~Lease() { owner_->release(id_); }

// The constructor is private, which rules out std::make_shared. The gate must still be owned by a
// shared_ptr, or shared_from_this() in the begin functions would throw.
std::shared_ptr<ModelCacheAccess> ModelCacheAccess::make() {
  return std::shared_ptr<ModelCacheAccess>(new ModelCacheAccess());
}

ModelCacheAccess& ModelCacheAccess::shared() {
  static const std::shared_ptr<ModelCacheAccess> instance = make();
  return *instance;
}

std::shared_ptr<ModelCacheAccess::Lease> ModelCacheAccess::beginUse() {
  std::string id = Uuid::random().uppercase();
  {
    std::lock_guard guard(lock_);
    if (removal_) throw AccessError();
    users_.insert(id);
  }
  return std::make_shared<Lease>(shared_from_this(), std::move(id));
}

std::shared_ptr<ModelCacheAccess::Lease> ModelCacheAccess::beginRemoval() {
  std::string id = Uuid::random().uppercase();
  {
    std::lock_guard guard(lock_);
    if (removal_ || !users_.empty()) throw AccessError();
    removal_ = id;
  }
  return std::make_shared<Lease>(shared_from_this(), std::move(id));
}

// Serves both kinds of lease without being told which. A removal id is not in users_, so the erase
// does nothing, and a use id does not equal removal_, so an open removal stays.
void ModelCacheAccess::release(const std::string& id) {
  std::lock_guard guard(lock_);
  users_.erase(id);
  if (removal_ == id) removal_.reset();
}

std::size_t ModelCacheAccess::openUses() const {
  std::lock_guard guard(lock_);
  return users_.size();
}

bool ModelCacheAccess::removing() const {
  std::lock_guard guard(lock_);
  return removal_.has_value();
}

ModelAutoDownloadPolicy& ModelAutoDownloadPolicy::shared() {
  static ModelAutoDownloadPolicy instance;
  return instance;
}

void ModelAutoDownloadPolicy::replaceDisabledIDs(std::set<std::string> ids) {
  std::lock_guard guard(lock_);
  disabledIDs_ = std::move(ids);
}

bool ModelAutoDownloadPolicy::isDisabled(const std::string& id) const {
  std::lock_guard guard(lock_);
  return disabledIDs_.count(id) != 0;
}

std::vector<std::string> ModelAutoDownloadPolicy::advertisedModelIDs(const std::vector<std::string>& ids) const {
  std::lock_guard guard(lock_);
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (disabledIDs_.count(id) == 0) kept.push_back(id);
  }
  return kept;
}

}  // namespace tolvane
