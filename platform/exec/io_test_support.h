#pragma once

#include "platform/exec/asio.h"

namespace tolvane::exec::testing {

// Runs every handler that is ready now, also after the context ran out of work.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace tolvane::exec::testing
