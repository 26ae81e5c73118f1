/*
 * Serialises callers with two counters under mutex_: next_ is the ticket to issue, serving_ the
 * one whose turn it is. begin() passes at once if they match, else waits on an event that end() or
 * a cancel sets.
 */
#include "app/Runners/mlx_staging_turns.h"

#include <limits>
#include <stdexcept>

#include "platform/exec/cancellation_error.h"

namespace tolvane {

MLXStagingTurns& MLXStagingTurns::shared() {
  static auto* const turns = new MLXStagingTurns();
  return *turns;
}

asio::awaitable<std::int64_t> MLXStagingTurns::begin(exec::CancelToken token) {
  token.checkCancellation();
  exec::Event wake;
  std::int64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    if (next_ == std::numeric_limits<std::int64_t>::max()) std::terminate();
    ticket = next_++;
    if (ticket == serving_) co_return ticket;
    waiters_.emplace(ticket, wake);
  }
  {
    const auto registration = token.onCancel([wake] { wake.set(); });
    co_await wake.wait();
  }
  bool served = false;
  {
    std::lock_guard lock(mutex_);
    // A cancel sets the same event, so serving_ tells which of the two woke this caller.
    served = serving_ == ticket;
    if (!served) {
      waiters_.erase(ticket);
      abandoned_.insert(ticket);
    }
  }
  if (!served) throw exec::CancellationError();
  if (token.isCancelled()) {
    // Served and cancelled at the same moment: pass the turn straight on.
    end(ticket);
    throw exec::CancellationError();
  }
  co_return ticket;
}

void MLXStagingTurns::end(std::int64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket != serving_) return;
  advanceLocked(ticket + 1);
}

void MLXStagingTurns::advanceLocked(std::int64_t to) {
  // With ticket 1 given up, end(0) sets serving_ to 1, then steps to 2 and wakes its holder.
  serving_ = to;
  while (abandoned_.erase(serving_) != 0) ++serving_;
  const auto waiter = waiters_.find(serving_);
  if (waiter == waiters_.end()) return;  // its holder has not arrived yet and will pass at once
  waiter->second.set();
  waiters_.erase(waiter);
}

std::int64_t MLXStagingTurns::serving() const {
  std::lock_guard lock(mutex_);
  return serving_;
}

}  // namespace tolvane
