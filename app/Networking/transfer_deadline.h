#pragma once

#include <chrono>

#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/http/session.h"

namespace tolvane {

// Runs one HTTP exchange until it ends, the whole-transfer deadline passes or
// `cancel` fires; the last two stop it at once. Returns false when the
// deadline passed; throws exec::CancellationError when cancelled and the
// exchange's own error otherwise. The one deadline wrapper of every download.
asio::awaitable<bool> runTransferWithDeadline(http::Session& session, http::Request request,
                                              std::chrono::milliseconds timeout, const exec::CancelToken& cancel);

}  // namespace tolvane
