#include "platform/exec/worker_pool.h"

#include <boost/asio/thread_pool.hpp>

namespace tolvane::exec {

asio::any_io_executor workerPool() {
  // A few threads: the blocking work here is short-lived loads and copies,
  // and each caller waits for its own.
  static auto* const pool = new asio::thread_pool(4);
  return pool->get_executor();
}

}  // namespace tolvane::exec
