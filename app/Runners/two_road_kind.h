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

}  // namespace tolvane
