// The gate between work that reads model files (jobs, downloads, managed-model
// look-ups) and work that deletes them (pane deletions, retirement, reset).
// Nobody waits: a lease that cannot be granted at once is refused.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

class ModelCacheAccess : public std::enable_shared_from_this<ModelCacheAccess> {
 public:
  class AccessError : public DomainError {
   public:
    AccessError();
  };

  // The claim itself: dropping the last reference releases it.
  class Lease {
   public:
    Lease(std::shared_ptr<ModelCacheAccess> owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    std::shared_ptr<ModelCacheAccess> owner_;
    std::string id_;
  };

  static std::shared_ptr<ModelCacheAccess> make();
  static ModelCacheAccess& shared();

  // Refused while a removal lease is open.
  std::shared_ptr<Lease> beginUse();
  // Refused while any use lease or another removal lease is open.
  std::shared_ptr<Lease> beginRemoval();

  std::size_t openUses() const;
  bool removing() const;

 private:
  ModelCacheAccess() = default;
  void release(const std::string& id);
  mutable std::mutex lock_;
  std::set<std::string> users_;
  std::optional<std::string> removal_;
};

// The owner's per-model "Don't auto-download" choice, mirrored from the
// routine settings for code outside the user interface.
class ModelAutoDownloadPolicy {
 public:
  static ModelAutoDownloadPolicy& shared();
  void replaceDisabledIDs(std::set<std::string> ids);
  bool isDisabled(const std::string& id) const;
  // The ids not disabled, in input order, duplicates kept.
  std::vector<std::string> advertisedModelIDs(const std::vector<std::string>& ids) const;

 private:
  mutable std::mutex lock_;
  std::set<std::string> disabledIDs_;
};

}  // namespace tolvane
