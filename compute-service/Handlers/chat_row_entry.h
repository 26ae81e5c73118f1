// The chat-row entry: a chat request that names a batch group and a row limit
// runs as one row of the process's chat batch, sharing the batch host's model
// with the other rows of the same model snapshot and group.
//
// The entry checks the private scratch and the connection's claim, authorises
// the model snapshot on the batch host, and binds the claim to the batch
// (creating it, or joining it with a provisional claim). A bound row starts
// its task, which owes the one reply; every refusal is answered at once:
//   - scratch or claim unusable: busy;
//   - refused binding: busy;
//   - authorisation failure, or no resident-model key: that error.
// A provisional claim is turned away (the gate keeps a refused provisional
// token provisional for that) before its answer; an exclusive claim, or one
// whose provisional mark has gone meanwhile, is marked started, answered and
// released like any request. A claim that changed between binding and start
// ends the process with status 1.
#pragma once

#include <memory>

#include "app/Execution/chat_contract.h"
#include "compute-service/compute_service.h"

namespace tolvane::lm {
class ChatBatchHost;
}

namespace tolvane::handlers {

// The batch host the chat rows of this process share (verified model store,
// resident model store, generated memory profiles), made on the first call on
// `clock`: the process's clock (the gate's), the one every caller passes.
lm::ChatBatchHost& chatBatchHost(const std::shared_ptr<exec::Clock>& clock);

// The gate's clean-up once the last row of a batch has left: `host` ends (its
// model moves to the resident store when `keepModel`), then the claim
// leftovers go. True when the private scratch was scrubbed.
bool endChatBatch(lm::ChatBatchHost& host, bool keepModel);
// The same on the process's shared host.
bool chatBatchIdleCleanup(const std::shared_ptr<exec::Clock>& clock, bool keepModel);

// `request` is validated and carries both batch fields; the row runs on `host`.
void executeChatRow(const std::shared_ptr<ComputeService>& service, const XPCMLXLLMRequest& request,
                    xpc::ReplyHandle reply, lm::ChatBatchHost& host);

}  // namespace tolvane::handlers
