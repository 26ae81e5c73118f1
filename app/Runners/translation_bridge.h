// The types that would carry a translation from asynchronous code to a host
// object a view watches: the bridge (an actor holding the host), the host's
// queue of pending requests and its current one, a pending request with its
// own once-only completion, and the result. Translation jobs run in the
// compute service; nothing constructs a bridge or attaches a host, so a
// bridge always answers that no host is attached.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/exec/actor.h"
#include "platform/posix/uuid.h"

namespace tolvane {

struct TranslationResult {
  std::string translatedText;
  std::optional<std::string> detectedSourceLanguage;
};

// Delivers a result or an error exactly once; later calls do nothing.
// Dropping it without a call drops the continuation unresumed.
class TranslationCompletion {
 public:
  using Continuation = std::function<void(std::optional<TranslationResult>, std::exception_ptr)>;
  explicit TranslationCompletion(Continuation continuation) : continuation_(std::move(continuation)) {}
  void resume(std::optional<TranslationResult> result, std::exception_ptr error);

 private:
  std::mutex lock_;
  Continuation continuation_;
};

class TranslationHostState {
 public:
  struct Pending {
    Uuid id;
    std::string text;
    std::optional<std::string> source;
    std::string target;
    std::shared_ptr<TranslationCompletion> completion;  // shared by copies
  };
  std::vector<Pending> queue;
  std::optional<Pending> current;
};

class TranslationBridge : public exec::Actor {
 public:
  explicit TranslationBridge(asio::any_io_executor executor) : exec::Actor(std::move(executor)) {}
  // Without a host state (always: nothing attaches one) it fails with
  // RunnerError::executionFailed("No translation host is attached").
  asio::awaitable<TranslationResult> translate(std::string text, std::optional<std::string> source, std::string target);

 private:
  std::shared_ptr<TranslationHostState> hostState_;
};

}  // namespace tolvane
