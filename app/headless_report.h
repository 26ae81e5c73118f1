// What `tolvane --headless` prints while it runs: one line for each change of
// the provider's state (with the device and the reason, when there is one,
// and while it tries again why it went offline and when the next try is),
// one when a job starts and one when it ends (task id, kind, outcome,
// duration). Pure: fed the engine's status and the finished-job records it
// handed over since the last call.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/device_state.h"
#include "app/job_record.h"

namespace tolvane {

class HeadlessReport {
 public:
  std::vector<std::string> lines(const DeviceState::Status& status, const std::vector<JobRecord>& finished);

 private:
  std::optional<std::string> lastState_;
  // Jobs seen running, by task id (their kind).
  std::map<std::string, std::string> running_;
  // Jobs that left the running list and whose record has not come yet: (task id, kind), oldest first.
  std::deque<std::pair<std::string, std::string>> ended_;
};

}  // namespace tolvane
