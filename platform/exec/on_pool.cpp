#include "platform/exec/on_pool.h"

#include "platform/exec/actor.h"

namespace tolvane::exec {

CallerWork::CallerWork(const asio::any_io_executor& caller) {
  // A strand's work is its inner executor's: counted there, the strand's own
  // state is not held.
  if (const auto* strand = caller.target<Strand>())
    work_ = asio::prefer(strand->get_inner_executor(), asio::execution::outstanding_work.tracked);
  else work_ = asio::prefer(caller, asio::execution::outstanding_work.tracked);
}

void CallerWork::release() { work_ = asio::any_io_executor(); }

asio::any_io_executor CallerWork::context() const {
  return asio::prefer(work_, asio::execution::outstanding_work.untracked);
}

}  // namespace tolvane::exec
