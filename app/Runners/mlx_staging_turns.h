// One language-model snapshot stage at a time across the app: a first-come,
// first-served ticket turnstile. Staging two large snapshots side by side
// would split the disk and network between them and finish both late.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/event.h"

namespace tolvane {

class MLXStagingTurns {
 public:
  // The one turnstile of the app's language-model runners.
  static MLXStagingTurns& shared();

  // Waits until this caller's ticket is served and returns it. Tickets are
  // served in the order begin() was called. When `token` is cancelled while
  // the caller waits, the ticket is given up (the turn passes over it) and
  // exec::CancellationError is thrown: a cancelled job never holds up the
  // ones behind it. The caller must end() the returned ticket on every path.
  asio::awaitable<std::int64_t> begin(exec::CancelToken token = {});

  // Hands the turn on; a ticket that is not the one being served is ignored.
  void end(std::int64_t ticket);

  std::int64_t serving() const;

 private:
  // Moves `serving_` past given-up tickets and wakes the next holder. Lock held.
  void advanceLocked(std::int64_t to);

  mutable std::mutex mutex_;
  std::int64_t next_ = 0;
  std::int64_t serving_ = 0;
  std::map<std::int64_t, exec::Event> waiters_;
  std::set<std::int64_t> abandoned_;
};

// Ends a ticket on every way out of a scope.
class MLXStagingTurn {
 public:
  MLXStagingTurn(MLXStagingTurns& turns, std::int64_t ticket) : turns_(turns), ticket_(ticket) {}
  MLXStagingTurn(const MLXStagingTurn&) = delete;
  MLXStagingTurn& operator=(const MLXStagingTurn&) = delete;
  ~MLXStagingTurn() { turns_.end(ticket_); }

 private:
  MLXStagingTurns& turns_;
  std::int64_t ticket_;
};

}  // namespace tolvane
