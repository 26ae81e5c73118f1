#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/exec/asio.h"

namespace tolvane::exec {

// Runs `operation` on `context` from the calling thread (the main thread of a
// self-test switch or a test) until it finishes, and returns its result or
// rethrows its exception. Other work on the context runs meanwhile. Throws
// std::logic_error when the context runs out of work first (a lost wake-up).
template <class T>
T runUntilComplete(asio::io_context& context, asio::awaitable<T> operation) {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  auto body = [](asio::awaitable<T> op, decltype(result)& out) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.emplace(true);
    } else {
      out.emplace(co_await std::move(op));
    }
  };
  asio::co_spawn(context, body(std::move(operation), result), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  context.restart();
  while (!done) {
    if (context.run_one() == 0) throw std::logic_error("the operation can never complete: no work is left");
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tolvane::exec
