#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/exec/asio.h"

namespace tolvane::exec {

// Work counted on a caller's context while its job runs on another pool,
// holding the context itself and none of its strands: a strand's last
// reference, let go on a pool thread after the caller's context has ended,
// would reach into that context.
class CallerWork {
 public:
  explicit CallerWork(const asio::any_io_executor& caller);
  // Called on the caller's context: from here on it may run out of work.
  void release();
  // The context's own executor, untracked.
  asio::any_io_executor context() const;

 private:
  asio::any_io_executor work_;  // tracked
};

namespace detail {
// What a job hands back: its value, or nothing for a job run for its effect.
template <class Result>
struct PoolOutcome {
  using Signature = void(std::exception_ptr, Result);
  static_assert(std::is_default_constructible_v<Result>, "a failed job still hands back a Result");
  Result value{};
  template <class Work>
  void take(Work& work) {
    value = work();
  }
  template <class Handler>
  void hand(Handler& handler, std::exception_ptr failure) {
    std::move(handler)(failure, std::move(value));
  }
};

template <>
struct PoolOutcome<void> {
  using Signature = void(std::exception_ptr);
  template <class Work>
  void take(Work& work) {
    work();
  }
  template <class Handler>
  void hand(Handler& handler, std::exception_ptr failure) {
    std::move(handler)(failure);
  }
};
}  // namespace detail

// `work` run on `pool` (never inline, even when the pool is the caller's own
// context); its result or its exception comes back to the caller. By the
// time the caller resumes, what `work` held is gone and the pool keeps
// nothing of the caller's: the caller may end its context as soon as it has
// the result. (asio's co_spawn onto the pool lets go of its copy of the
// caller's strand and of its work there, after it has handed the result
// back.)
template <class Work, class Result = std::invoke_result_t<Work&>>
asio::awaitable<Result> onPool(asio::any_io_executor pool, Work work) {
  using Outcome = detail::PoolOutcome<Result>;
  const auto start = [](auto handler, asio::any_io_executor target, Work job) {
    asio::any_io_executor back = asio::get_associated_executor(handler);
    CallerWork hold(back);
    asio::post(target, [handler = std::move(handler), job = std::optional<Work>(std::move(job)), back = std::move(back),
                        hold = std::move(hold)]() mutable {
      std::exception_ptr failure;
      Outcome outcome;
      try {
        outcome.take(*job);
      } catch (...) {
        failure = std::current_exception();
      }
      job.reset();
      // Posted to the caller's context itself (an untracked executor held by
      // value, whose end touches nothing), then onto the caller's strand from
      // there: the strand and the counted work move along and end on the
      // caller's side.
      const asio::any_io_executor context = hold.context();
      asio::post(context, [back = std::move(back), handler = std::move(handler), hold = std::move(hold), failure,
                           outcome = std::move(outcome)]() mutable {
        asio::post(back, [handler = std::move(handler), hold = std::move(hold), failure,
                          outcome = std::move(outcome)]() mutable {
          hold.release();
          outcome.hand(handler, failure);
        });
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename Outcome::Signature>(
      start, asio::use_awaitable, std::move(pool), std::move(work));
}

}  // namespace tolvane::exec
