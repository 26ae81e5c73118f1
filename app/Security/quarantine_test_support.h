// Test support: a quarantine whose records a test reads back, one line each
// as "code|task|host|message" ("-" for an absent part). Its best-effort
// reports still go to `apiBase`.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Security/quarantine.h"

namespace tolvane::testing {

class RecordedQuarantine {
 public:
  RecordedQuarantine(const std::string& apiBase, asio::any_io_executor executor, std::shared_ptr<const exec::Clock> clock)
      : quarantine(std::make_shared<Quarantine>(boost::urls::url(apiBase), std::move(executor), std::move(clock),
                                                [] { return std::optional<std::string>(); })),
        state_(std::make_shared<State>()) {
    quarantine->setSink([state = state_](QuarantineCode code, const auto& taskId, const auto& host, const auto& message) {
      std::lock_guard lock(state->mutex);
      state->lines.push_back(std::string(rawValue(code)) + "|" + taskId.value_or("-") + "|" + host.value_or("-") + "|" +
                             message.value_or("-"));
    });
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

  std::shared_ptr<Quarantine> quarantine;

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
