// CPU benchmark job ("cpu_bench"): no input and no options; the result is the
// worker's small JSON document of figures.
#pragma once

#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/task_id_request.h"

namespace tolvane {

enum class XPCCPUBenchContractError {
  malformedRequest,
  invalidTaskID,
  malformedResponse,
};
std::string_view errorDescription(XPCCPUBenchContractError e) noexcept;
std::string_view errorDomain(XPCCPUBenchContractError) noexcept;

using XPCCPUBenchRequest = TaskIDRequest<XPCCPUBenchContractError, 512>;

struct XPCCPUBenchResponse {
  static constexpr std::size_t kMaxResultBytes = 4'096;

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCCPUBenchResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCCPUBenchResponse&, const XPCCPUBenchResponse&) = default;
};

}  // namespace tolvane
