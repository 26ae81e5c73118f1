#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/exec/actor.h"
#include "platform/posix/uuid.h"

namespace tolvane {

// Maps a running task's id to the action that stops it. A registration's
// token keeps an older job's clean-up from removing a newer job's action.
class TaskCancellationRegistry : public exec::Actor {
 public:
  using Action = std::function<asio::awaitable<void>()>;

  explicit TaskCancellationRegistry(asio::any_io_executor executor) : exec::Actor(std::move(executor)) {}

  asio::awaitable<Uuid> registerCancel(std::string taskId, Action cancel);
  // Runs the registered action and waits for it; the entry stays registered.
  asio::awaitable<void> cancel(std::string taskId);
  // With a token, removes the entry only when it is the one registered with it.
  asio::awaitable<void> remove(std::string taskId, std::optional<Uuid> token);
  asio::awaitable<bool> contains(std::string taskId);

 private:
  struct Registration {
    Uuid token;
    Action cancel;
  };
  std::map<std::string, Registration> actions_;
};

}  // namespace tolvane
