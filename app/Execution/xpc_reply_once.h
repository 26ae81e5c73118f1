#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace tolvane {

// Resumes one waiting caller at most once, whichever of the reply, the
// connection's error handler or a cancellation comes first; the others find
// the holder empty. The caller is resumed outside the lock, so its
// continuation may start the next request at once.
template <class Value>
class XPCReplyOnce {
 public:
  using OnValue = std::function<void(Value)>;
  using OnError = std::function<void(std::exception_ptr)>;

  // A holder for a request that can fail.
  XPCReplyOnce(OnValue onValue, OnError onError) : onValue_(std::move(onValue)), onError_(std::move(onError)) {}
  // A holder whose failures are expressed inside `Value` (for example an optional).
  explicit XPCReplyOnce(OnValue onValue) : onValue_(std::move(onValue)) {}
  XPCReplyOnce(const XPCReplyOnce&) = delete;
  XPCReplyOnce& operator=(const XPCReplyOnce&) = delete;

  // True when this call resumed the caller.
  bool resume(Value value) {
    std::unique_lock lock(mutex_);
    OnValue onValue = std::exchange(onValue_, nullptr);
    onError_ = nullptr;
    lock.unlock();
    if (!onValue) return false;
    onValue(std::move(value));
    return true;
  }

  // A holder made without an error path stays armed: taking it here would
  // leave its caller waiting forever, since it cannot be resumed with an error.
  bool resumeThrowing(std::exception_ptr error) {
    std::unique_lock lock(mutex_);
    if (!onError_) return false;
    OnError onError = std::exchange(onError_, nullptr);
    onValue_ = nullptr;
    lock.unlock();
    onError(std::move(error));
    return true;
  }

 private:
  std::mutex mutex_;
  OnValue onValue_;
  OnError onError_;
};

}  // namespace tolvane
