/*
 * Binds job kind descriptors to the handlers that answer their methods and flattens the result
 * into a job table keyed by method name. Each overload of `served` wraps its kinds in the plain or
 * sealed frame; `kindTable` then takes the names from the descriptors.
 */
#include "compute-service/Handlers/kind_table.h"

#include <stdexcept>
#include <string>

namespace tolvane::handlers {

// The entry keeps the address of `kind`, so the descriptor must outlive it.
ServedKind served(const job_kinds::JobKind& kind, PlainKind plain) {
  return {&kind, plainHandler(std::move(plain)), {}, {}};
}

ServedKind served(const job_kinds::JobKind& kind, PlainKind plain, SealedKind sealed) {
  return {&kind, plainHandler(std::move(plain)), sealedHandler(std::move(sealed)), {}};
}

// `plainAlso` is the third argument but the last member, so the initializer order differs from the
// parameter order.
ServedKind served(const job_kinds::JobKind& kind, PlainKind plain, PlainKind plainAlso, SealedKind sealed) {
  return {&kind, plainHandler(std::move(plain)), sealedHandler(std::move(sealed)), plainHandler(std::move(plainAlso))};
}

ComputeService::JobTable kindTable(const std::vector<ServedKind>& kinds) {
  ComputeService::JobTable table;
  const auto add = [&table](const job_kinds::JobKind& kind, std::string_view method,
                            const ComputeService::JobHandler& handler) {
    // The handler is tested before the name: a kind may have a method that is not served, but not
    // the reverse.
    if (!handler) return;
    if (method.empty()) throw std::logic_error("job kind " + std::string(kind.name) + " has no such method");
    if (!table.emplace(std::string(method), handler).second)
      throw std::logic_error("job method " + std::string(method) + " served twice");
  };
  for (const ServedKind& served : kinds) {
    add(*served.kind, served.kind->plain, served.plain);
    add(*served.kind, served.kind->sealed, served.sealed);
    add(*served.kind, served.kind->plainAlso, served.plainAlso);
  }
  return table;
}

}  // namespace tolvane::handlers
