/*
 * Keeps one stop action per task ID in a map, passing each operation's work as a coroutine to the
 * actor's isolated(). registerCancel() returns the token that remove() later compares.
 */
#include "app/Runners/task_cancellation_registry.h"

namespace tolvane {

asio::awaitable<Uuid> TaskCancellationRegistry::registerCancel(std::string taskId, Action cancel) {
  // Takes its values as parameters because those are kept in the coroutine frame, while captures
  // would live only as long as the closure.
  auto body = [](TaskCancellationRegistry* self, std::string taskId, Action cancel) -> asio::awaitable<Uuid> {
    const Uuid token = Uuid::random();
    // Registering an ID again replaces the earlier action without running it, and the earlier
    // token stops matching.
    self->actions_[taskId] = Registration{token, std::move(cancel)};
    co_return token;
  };
  co_return co_await isolated(body(this, std::move(taskId), std::move(cancel)));
}

asio::awaitable<void> TaskCancellationRegistry::cancel(std::string taskId) {
  auto body = [](TaskCancellationRegistry* self, std::string taskId) -> asio::awaitable<void> {
    auto it = self->actions_.find(taskId);
    if (it == self->actions_.end()) co_return;
    // Copied: a remove() may run while the action waits.
    Action action = it->second.cancel;
    co_await action();
  };
  co_await isolated(body(this, std::move(taskId)));
}

asio::awaitable<void> TaskCancellationRegistry::remove(std::string taskId, std::optional<Uuid> token) {
  auto body = [](TaskCancellationRegistry* self, std::string taskId, std::optional<Uuid> token) -> asio::awaitable<void> {
    auto it = self->actions_.find(taskId);
    // Without a token the entry goes whichever registration it is. A token mismatch or an unknown
    // ID is silently ignored.
    if (it != self->actions_.end() && (!token || it->second.token == *token)) self->actions_.erase(it);
    co_return;
  };
  co_await isolated(body(this, std::move(taskId), token));
}

asio::awaitable<bool> TaskCancellationRegistry::contains(std::string taskId) {
  auto body = [](TaskCancellationRegistry* self, std::string taskId) -> asio::awaitable<bool> {
    co_return self->actions_.count(taskId) != 0;
  };
  co_return co_await isolated(body(this, std::move(taskId)));
}

}  // namespace tolvane
