#pragma once

#include <chrono>
#include <memory>

#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/http/session.h"

namespace tolvane {

// Runs one HTTP exchange until it ends, the whole-transfer deadline passes on
// `clock` or `cancel` fires; the last two stop it at once. Returns false when
// the deadline passed; throws exec::CancellationError when cancelled and the
// exchange's own error otherwise. It returns only once the exchange has ended,
// so `session` may go with the caller. The one deadline wrapper of every download.
asio::awaitable<bool> runTransferWithDeadline(http::Session& session, http::Request request,
                                              std::chrono::milliseconds timeout, const exec::CancelToken& cancel,
                                              std::shared_ptr<exec::Clock> clock);

}  // namespace tolvane
