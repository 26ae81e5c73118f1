#include "platform/exec/worker_pool.h"

#include <boost/asio/thread_pool.hpp>

namespace tolvane::exec {

asio::any_io_executor workerPool() {
  // Two: one long sweep never holds up a short call behind it.
  static auto* const pool = new asio::thread_pool(2);
  return pool->get_executor();
}

}  // namespace tolvane::exec
