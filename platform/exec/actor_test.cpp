#include "platform/exec/actor.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>

#include "platform/exec/run_until_complete.h"

namespace tolvane::exec {
namespace {

class Link;

// The engine admits work and asks the link back for its connection
// generation, the shape of the provider engine <-> coordinator link calls.
class Engine : public Actor {
 public:
  explicit Engine(asio::any_io_executor ex) : Actor(std::move(ex)) {}
  void attach(Link* link) { link_ = link; }
  asio::awaitable<int> admit(int task);

 private:
  asio::awaitable<int> admitIsolated(int task);
  Link* link_ = nullptr;
  int admitted_ = 0;  // touched only on the engine's strand
};

class Link : public Actor {
 public:
  Link(asio::any_io_executor ex, Engine& engine) : Actor(std::move(ex)), engine_(engine) {}

  asio::awaitable<int> assign(int task) { co_return co_await isolated(assignIsolated(task)); }
  asio::awaitable<int> generation() {
    co_return co_await isolated([](Link& self) -> asio::awaitable<int> {
      if (!self.isCurrent()) throw std::logic_error("link state touched off its strand");
      co_return self.generation_;
    }(*this));
  }
  asio::awaitable<void> fail() {
    co_await isolated([]() -> asio::awaitable<void> { throw std::runtime_error("link failed"); }());
  }

 private:
  asio::awaitable<int> assignIsolated(int task) {
    if (!isCurrent()) throw std::logic_error("link state touched off its strand");
    ++generation_;
    // link -> engine -> link, while this strand is in the middle of a call.
    int answer = co_await engine_.admit(task);
    if (!isCurrent()) throw std::logic_error("link resumed off its strand");
    co_return answer;
  }

  Engine& engine_;
  int generation_ = 0;
};

asio::awaitable<int> Engine::admit(int task) { co_return co_await isolated(admitIsolated(task)); }

asio::awaitable<int> Engine::admitIsolated(int task) {
  if (!isCurrent()) throw std::logic_error("engine state touched off its strand");
  ++admitted_;
  int generation = co_await link_->generation();
  if (!isCurrent()) throw std::logic_error("engine resumed off its strand");
  co_return task * 1000 + (generation > 0 ? 1 : 0);
}

TEST(ActorTest, CallChainAcrossTwoActorsCompletes) {
  asio::io_context io;
  Engine engine(io.get_executor());
  Link link(io.get_executor(), engine);
  engine.attach(&link);
  EXPECT_EQ(runUntilComplete(io, link.assign(3)), 3001);
}

TEST(ActorTest, ManyConcurrentChainsOnAThreadPoolDoNotDeadlock) {
  asio::thread_pool pool(4);
  Engine engine(pool.get_executor());
  Link link(pool.get_executor(), engine);
  engine.attach(&link);
  constexpr int kChains = 200;
  auto all = [&]() -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < kChains; ++i) {
      // Start the chains together so that the strands interleave.
      asio::co_spawn(pool, link.assign(i), asio::detached);
      asio::co_spawn(pool, engine.admit(i), asio::detached);
      sum += (co_await link.assign(i)) / 1000;
    }
    co_return sum;
  };
  auto future = asio::co_spawn(pool, all(), asio::use_future);
  // A deadlock would leave the future unready for ever; the bound only keeps
  // a failing run from hanging the suite.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get(), kChains * (kChains - 1) / 2);
  pool.join();
}

TEST(ActorTest, ExceptionCrossesBackToTheCaller) {
  asio::io_context io;
  Engine engine(io.get_executor());
  Link link(io.get_executor(), engine);
  EXPECT_THROW(runUntilComplete(io, link.fail()), std::runtime_error);
}

}  // namespace
}  // namespace tolvane::exec
