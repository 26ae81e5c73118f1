#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/exec/asio.h"

namespace tolvane::exec {

namespace detail {

// What an operation run from the calling thread ends with.
template <class T>
struct Completion {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;

  T take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }
};

template <class T>
void spawnInto(asio::io_context& context, asio::awaitable<T> operation, Completion<T>& completion) {
  auto body = [](asio::awaitable<T> op, Completion<T>& out) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.result.emplace(true);
    } else {
      out.result.emplace(co_await std::move(op));
    }
  };
  asio::co_spawn(context, body(std::move(operation), completion), [&completion](std::exception_ptr e) {
    completion.error = e;
    completion.done = true;
  });
}

}  // namespace detail

// Runs `operation` on `context` from the calling thread (the main thread of a
// self-test switch or a test) until it finishes, and returns its result or
// rethrows its exception. Other work on the context runs meanwhile. Throws
// std::logic_error when the context runs out of work first (a lost wake-up).
template <class T>
T runUntilComplete(asio::io_context& context, asio::awaitable<T> operation) {
  detail::Completion<T> completion;
  detail::spawnInto(context, std::move(operation), completion);
  context.restart();
  while (!completion.done) {
    if (context.run_one() == 0) throw std::logic_error("the operation can never complete: no work is left");
  }
  return completion.take();
}

// runUntilComplete, then runs `context` until no work is left on it, for a
// context that ends with the operation: an answer handed back from another
// thread's executor holds work on the context for a moment after it arrives,
// and destroying the context under it is a use after free. Returns once the
// context is idle; it may be destroyed or used again.
template <class T>
T runToEnd(asio::io_context& context, asio::awaitable<T> operation) {
  if constexpr (std::is_void_v<T>) {
    runUntilComplete(context, std::move(operation));
    context.restart();
    context.run();
  } else {
    T result = runUntilComplete(context, std::move(operation));
    context.restart();
    context.run();
    return result;
  }
}

}  // namespace tolvane::exec
