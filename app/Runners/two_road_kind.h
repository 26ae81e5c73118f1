// A two-road kind built from the executor and the app alone: the workload's
// record, the engine slot it waits for and the tasks it holds are its type.
#pragma once

#include <string_view>
#include <utility>

#include "app/Runners/kind_runner.h"
#include "app/Runners/runner_steps.h"

namespace tolvane {

// Which tasks a two-road kind holds at prepare, and what its execute answers
// without one.
enum class TwoRoadHolding {
  anyTask,                   // any task the frame holds; notPrepared without one
  ownWorkload,               // only its workload's; notPrepared without one
  ownWorkloadElseCancelled,  // only its workload's; the cancellation error without one
};

// A two-road kind built from the executor and the app alone: the workload's
// record, the engine slot it waits for and what it holds are its type.
template <const job_kinds::Workload& W, EngineClass Engine, TwoRoadHolding Holding, class Base = TwoRoadRunner>
class TwoRoadKind : public KindRunner<W, Base> {
 public:
  TwoRoadKind(asio::any_io_executor executor, XPCRunnerEnvironment environment)
      : KindRunner<W, Base>(std::move(executor), std::move(environment), Engine,
                            Holding == TwoRoadHolding::anyTask ? std::string_view() : std::string_view(W.id),
                            Holding == TwoRoadHolding::ownWorkloadElseCancelled ? TwoRoadRunner::WithoutTask::cancelled
                                                                                : TwoRoadRunner::WithoutTask::notPrepared) {}
};

// A two-road kind whose plain road reads one request record from its task.
// The shape is declared once here; a kind is an alias of it whose .cpp defines
// the three members as explicit specializations, declared in the kind's header
// after the alias so every user of the kind sees them.
template <const job_kinds::Workload& W, class Request, EngineClass Engine, TwoRoadHolding Holding,
          class Base = TwoRoadRunner>
class RequestKind : public TwoRoadKind<W, Engine, Holding, Base> {
 public:
  using TwoRoadKind<W, Engine, Holding, Base>::TwoRoadKind;

  static Request request(const TaskAssignment& task);

 protected:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, WorkloadRunner::Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, WorkloadRunner::Progress progress) override;
};

}  // namespace tolvane
