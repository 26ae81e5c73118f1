// The request of the job kinds that carry nothing but the task id (their
// inputs travel as files beside it): strict decoding with an exact key set
// {"task_id"}, then the common task-id pattern.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

// `Error` names the kind's enumeration, which has `malformedRequest` and
// `invalidTaskID`; `MaxBytes` 0 applies no byte cap.
template <class Error, std::size_t MaxBytes>
struct TaskIDRequest {
  static constexpr std::size_t kMaxRequestBytes = MaxBytes;

  std::string taskID;

  static constexpr auto kMapping = [](auto& io, auto& r) { io.required("task_id", r.taskID); };

  static TaskIDRequest decode(std::string_view data) {
    std::optional<std::size_t> cap;
    if constexpr (MaxBytes != 0) cap = MaxBytes;
    return contracts::decodeStrict<TaskIDRequest>(data, cap, kMapping, Error::malformedRequest);
  }
  void validate() const {
    if (!contracts::isTaskID(taskID)) contracts::raise(Error::invalidTaskID);
  }
  contracts::Json toJson() const { return record_mapping::encode(*this, kMapping); }
  static TaskIDRequest fromJson(const contracts::Json& object) {
    return record_mapping::decode<TaskIDRequest>(object, kMapping);
  }
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const TaskIDRequest&, const TaskIDRequest&) = default;
};

}  // namespace tolvane
