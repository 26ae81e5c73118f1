#include "app/Runners/translation_bridge.h"

#include "app/Runners/runner_error.h"

namespace tolvane {

void TranslationCompletion::resume(std::optional<TranslationResult> result, std::exception_ptr error) {
  Continuation continuation;
  {
    std::lock_guard guard(lock_);
    continuation = std::exchange(continuation_, nullptr);
  }
  // Resumed outside the lock, so a continuation may reach the completion again.
  if (continuation) continuation(std::move(result), std::move(error));
}

asio::awaitable<TranslationResult> TranslationBridge::translate(std::string text, std::optional<std::string> source,
                                                                std::string target) {
  auto body = [](std::shared_ptr<TranslationHostState> host,
                 TranslationHostState::Pending pending) -> asio::awaitable<TranslationResult> {
    // Nothing attaches a host; with one, the request would join its queue.
    if (!host) throw RunnerError::executionFailed("No translation host is attached");
    host->queue.push_back(std::move(pending));
    throw RunnerError::executionFailed("The translation host does not answer");
    co_return TranslationResult{};
  };
  TranslationHostState::Pending pending{Uuid::random(), std::move(text), std::move(source), std::move(target), nullptr};
  co_return co_await isolated(body(hostState_, std::move(pending)));
}

}  // namespace tolvane
