/*
 * Builds a job table in which the methods of family modules stand beside the service's own. Each
 * family gets one slot, shared by the handlers of all its methods, so whichever method is called
 * first opens the module for the others. A call goes from the loading handler to the slot, which
 * gives the table or throws the kept refusal, and then on to the module's handler for that method.
 */
#include "compute-service/JobFamilies/job_family_handlers.h"

#include <mutex>
#include <optional>
#include <variant>

#include "app/bundle_identity.h"
#include "compute-service/JobFamilies/job_family_module.h"
#include "platform/log/logger.h"

namespace tolvane::families {
namespace {

const log::Logger& familyLog() {
  static const log::Logger logger(kComputeServiceBundleIdentifier, "job-families");
  return logger;
}

// One family's module in this process: opened by the first call that needs
// it; the table, or the refusal, is kept for the life of the process.
class FamilySlot {
 public:
  FamilySlot(JobFamilyDeclaration declaration, std::filesystem::path folder)
      : declaration_(std::move(declaration)), folder_(std::move(folder)) {}

  // The module's table; throws the refusal.
  const JobFamilyTable& table() {
    // The lock is held while the module opens, so calls arriving meanwhile wait for that one
    // attempt and share its outcome.
    std::lock_guard lock(mutex_);
    if (!outcome_) {
      try {
        outcome_.emplace(&openJobFamilyModule(folder_, declaration_));
        familyLog().info("job family {} loaded", declaration_.name);
      } catch (const DomainError& refusal) {
        // Only a DomainError is kept. Another exception leaves the outcome empty, and the next
        // call tries again.
        outcome_.emplace(refusal);
        familyLog().error("job family {} refused: {}", declaration_.name, refusal.what());
      }
    }
    // This throws a copy, so the kept refusal serves later calls too.
    if (const auto* refusal = std::get_if<DomainError>(&*outcome_)) throw *refusal;
    return *std::get<const JobFamilyTable*>(*outcome_);
  }

 private:
  const JobFamilyDeclaration declaration_;
  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::optional<std::variant<const JobFamilyTable*, DomainError>> outcome_;
};

ComputeService::JobHandler loadingHandler(std::shared_ptr<FamilySlot> slot, std::string method) {
  return [slot = std::move(slot), method = std::move(method)](const std::shared_ptr<ComputeService>& service,
                                                              xpc::Message args, xpc::ReplyHandle reply) {
    const JobFamilyTable* table = nullptr;
    try {
      table = &slot->table();
    } catch (const DomainError& refusal) {
      return service->claimAndAnswerError(reply, refusal);
    }
    // The loader checked that the module serves exactly the declared methods.
    table->handlers.find(method)->second(service, std::move(args), std::move(reply));
  };
}

}  // namespace

std::shared_ptr<const ComputeService::JobTable> withJobFamilies(std::shared_ptr<const ComputeService::JobTable> table,
                                                                const std::vector<JobFamilyDeclaration>& families,
                                                                const std::filesystem::path& folder) {
  // The table passed in is shared and const, so the methods go into a copy.
  auto combined = std::make_shared<ComputeService::JobTable>(*table);
  for (const auto& family : families) {
    auto slot = std::make_shared<FamilySlot>(family, folder);
    // Assignment replaces an existing entry; if two families declare the same method, the later
    // one wins.
    for (const auto& method : family.methods) (*combined)[method] = loadingHandler(slot, method);
  }
  return combined;
}

}  // namespace tolvane::families
