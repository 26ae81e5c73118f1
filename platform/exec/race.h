#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/event.h"

namespace tolvane::exec {

// What a side of a race yields: its value, or std::monostate for a void side.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class Awaitable>
struct AwaitableValue;
template <class T, class Executor>
struct AwaitableValue<asio::awaitable<T, Executor>> {
  using type = T;
};

template <class Factory>
using FactoryValue = typename AwaitableValue<std::invoke_result_t<Factory&, CancelToken&>>::type;

// Shared by the race and both sides; it keeps the factories (and what their
// coroutines capture) and the tokens alive until the last side has ended.
template <class Outcome, class FactoryA, class FactoryB>
struct RaceState {
  RaceState(CancelToken token, FactoryA a, FactoryB b)
      : factoryA(std::move(a)), factoryB(std::move(b)), tokens{token.child(), token.child()} {}

  FactoryA factoryA;
  FactoryB factoryB;
  CancelToken tokens[2];
  std::mutex mutex;
  bool settled = false;
  std::size_t winner = 0;
  std::optional<Outcome> value;
  std::exception_ptr error;
  Event done;
  asio::cancellation_signal signals[2];

  // The first delivery decides; later ones are dropped.
  void deliver(std::size_t side, std::optional<Outcome> v, std::exception_ptr e) {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = true;
      winner = side;
      value = std::move(v);
      error = e;
    }
    done.set();
  }
};

template <std::size_t Index, class Outcome, class State, class T>
asio::awaitable<void> runRaceSide(std::shared_ptr<State> state, asio::awaitable<T> operation) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(operation);
    state->deliver(Index, Outcome(std::in_place_index<Index>), nullptr);
  } else {
    T result = co_await std::move(operation);
    state->deliver(Index, Outcome(std::in_place_index<Index>, std::move(result)), nullptr);
  }
}

}  // namespace detail

// Runs two operations at once on the caller's executor; the first to finish
// (with a value or an error) decides the race, and the other is cancelled: its
// token (a child of `token`) is cancelled and its pending Asio operation is
// aborted. The race returns at once and never waits for the loser, so a loser
// that ignores cancellation cannot hold it up; what the loser yields later is
// dropped. Each factory receives the token of its side; the factories live
// until both sides have ended, so their coroutines may use their captures.
// Cancelling `token` cancels both sides (the race then ends with whatever the
// first of them delivers); cancelling the caller through Asio cancels both
// sides and throws CancellationError.
template <class FactoryA, class FactoryB>
asio::awaitable<std::variant<RaceValue<detail::FactoryValue<FactoryA>>, RaceValue<detail::FactoryValue<FactoryB>>>>
race(CancelToken token, FactoryA factoryA, FactoryB factoryB) {
  using A = detail::FactoryValue<FactoryA>;
  using B = detail::FactoryValue<FactoryB>;
  using Outcome = std::variant<RaceValue<A>, RaceValue<B>>;
  using State = detail::RaceState<Outcome, FactoryA, FactoryB>;

  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(std::move(token), std::move(factoryA), std::move(factoryB));
  auto onError = [state](std::size_t side) {
    return [state, side](std::exception_ptr error) {
      if (error) state->deliver(side, std::nullopt, error);
    };
  };
  asio::co_spawn(executor, detail::runRaceSide<0, Outcome>(state, state->factoryA(state->tokens[0])),
                 asio::bind_cancellation_slot(state->signals[0].slot(), onError(0)));
  asio::co_spawn(executor, detail::runRaceSide<1, Outcome>(state, state->factoryB(state->tokens[1])),
                 asio::bind_cancellation_slot(state->signals[1].slot(), onError(1)));

  const Event::WaitResult waited = co_await state->done.wait();
  auto cancelSide = [&](std::size_t side) {
    state->tokens[side].cancel();
    // We run on the sides' executor, where their signals must be emitted.
    state->signals[side].emit(asio::cancellation_type::terminal);
  };
  if (waited != Event::WaitResult::set) {
    cancelSide(0);
    cancelSide(1);
    throw CancellationError();
  }
  std::size_t winner;
  std::exception_ptr error;
  std::optional<Outcome> value;
  {
    std::lock_guard lock(state->mutex);
    winner = state->winner;
    error = state->error;
    value = std::move(state->value);
  }
  cancelSide(1 - winner);
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

// The race of two ready-made awaitables; the loser is cancelled through Asio.
template <class A, class B>
asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(asio::awaitable<A> a, asio::awaitable<B> b) {
  co_return co_await race(
      CancelToken(), [&a](CancelToken&) { return std::move(a); }, [&b](CancelToken&) { return std::move(b); });
}

}  // namespace tolvane::exec
