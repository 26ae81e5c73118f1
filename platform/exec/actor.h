#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/exec/asio.h"

namespace tolvane::exec {

using Strand = asio::strand<asio::any_io_executor>;

// Base of an actor: an object whose state is touched only on its own strand.
// Its public methods are coroutines that run their body through `isolated`,
// so a caller on any executor awaits the result without blocking a thread and
// chains of calls between actors (A -> B -> A) cannot deadlock. Never hold a
// mutex across a co_await.
class Actor {
 public:
  explicit Actor(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))) {}
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  [[nodiscard]] const Strand& strand() const noexcept { return strand_; }
  // True on a thread that is running this actor's strand.
  [[nodiscard]] bool isCurrent() const noexcept { return strand_.running_in_this_thread(); }

 protected:
  // Runs `body` on the actor's strand and resumes the caller on its own
  // executor with the result or the exception. Cancellation of the caller
  // reaches the body.
  template <class T>
  asio::awaitable<T> isolated(asio::awaitable<T> body) const {
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
    } else {
      std::optional<T> result;
      co_await asio::co_spawn(strand_, store(std::move(body), result), asio::use_awaitable);
      co_return std::move(*result);
    }
  }

 private:
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> body, std::optional<T>& result) {
    result.emplace(co_await std::move(body));
  }

  Strand strand_;
};

}  // namespace tolvane::exec
