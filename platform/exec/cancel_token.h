#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "platform/exec/asio.h"

namespace tolvane::exec {

// Cooperative cancellation shared by a task and everything it starts. Copies
// share one state: cancelling any copy cancels them all. Safe from any thread.
class CancelToken {
 public:
  // Keeps a cancellation callback registered; destroying it unregisters the
  // callback and waits for it when it is running on another thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class CancelToken;
    struct Callback;
    explicit Registration(std::unique_ptr<Callback> callback);
    std::unique_ptr<Callback> callback_;
  };

  // Connects Asio operations to the token: operations started with `slot()`
  // (via `asio::bind_cancellation_slot`) are cancelled when the token is. The
  // signal is emitted on `executor`, which must be the one the operations run
  // on (a strand or a single-threaded context). Lives as long as the operations.
  class AsioBinding {
   public:
    AsioBinding(const CancelToken& token, asio::any_io_executor executor);
    AsioBinding(const AsioBinding&) = delete;
    AsioBinding& operator=(const AsioBinding&) = delete;
    ~AsioBinding();
    asio::cancellation_slot slot();

   private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    Registration registration_;
  };

  // A fresh token that is not cancelled.
  CancelToken();

  // Cancels the token and runs the registered callbacks once, on this thread.
  void cancel() const;
  [[nodiscard]] bool isCancelled() const noexcept;

  // Throws CancellationError when the token is cancelled.
  void checkCancellation() const;

  // A token cancelled together with this one, which can also be cancelled on
  // its own without touching this one.
  [[nodiscard]] CancelToken child() const;

  // Runs `callback` when the token is cancelled, at once (on this thread) when
  // it already is. The callback must be short and must not throw.
  [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::exec
