/*
 * Builds cancellation on std::stop_source: a token is a shared pointer to a State, and callbacks,
 * child links and Asio bindings are stop callbacks registered on that state's source. Cancelling
 * runs them on the cancelling thread. A child's link requests a stop on the child's own source,
 * which carries the cancellation further down the tree, while a binding only posts the emission to
 * its executor.
 */
#include "platform/exec/cancel_token.h"

#include <optional>

#include "platform/exec/cancellation_error.h"

namespace tolvane::exec {

struct CancelToken::State {
  std::stop_source source;
  // Declared after `source`, so the link to the parent is removed first.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
};

struct CancelToken::Registration::Callback {
  Callback(std::stop_token token, std::function<void()> fn) : callback(std::move(token), std::move(fn)) {}
  std::stop_callback<std::function<void()>> callback;
};

CancelToken::Registration::Registration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}
// Defined here, where Callback is complete, because unique_ptr needs the full type to delete it.
CancelToken::Registration::~Registration() = default;

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::isCancelled() const noexcept { return state_->source.stop_requested(); }

void CancelToken::checkCancellation() const {
  if (isCancelled()) throw CancellationError();
}

CancelToken CancelToken::child() const {
  CancelToken child;
  // The link holds the child's state weakly: the parent keeps no child alive.
  std::weak_ptr<State> weak = child.state_;
  // When the parent is already cancelled, the stop callback runs inside emplace, so the child is
  // returned cancelled.
  child.state_->parentLink.emplace(state_->source.get_token(), [weak] {
    if (auto state = weak.lock()) state->source.request_stop();
  });
  return child;
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const {
  return Registration(std::make_unique<Registration::Callback>(state_->source.get_token(), std::move(callback)));
}

struct CancelToken::AsioBinding::Shared {
  explicit Shared(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
};

CancelToken::AsioBinding::AsioBinding(const CancelToken& token, asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>(std::move(executor))) {
  std::weak_ptr<Shared> weak = shared_;
  // shared_ must be set before this call, since an already cancelled token runs the callback
  // inside onCancel. The posted handler owns Shared, so the signal outlives a binding destroyed
  // before the emission runs.
  registration_ = token.onCancel([weak] {
    auto shared = weak.lock();
    if (!shared) return;
    // The signal is not thread-safe: emit it where its operations run.
    asio::post(shared->executor, [shared] { shared->signal.emit(asio::cancellation_type::terminal); });
  });
}

CancelToken::AsioBinding::~AsioBinding() = default;

asio::cancellation_slot CancelToken::AsioBinding::slot() { return shared_->signal.slot(); }

}  // namespace tolvane::exec
