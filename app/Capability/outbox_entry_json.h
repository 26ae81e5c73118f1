// The stored form of one outbox entry, shared by the outbox's own list and
// the admitted list, where an outcome waits for room in the outbox.
#pragma once

#include "app/Capability/terminal_delivery_outbox.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// {"taskId","deliveryGeneration","expiresAt"(seconds since 1970),"frame"(base64)}
json::Json outboxEntryToJson(const TerminalDeliveryOutbox::Entry& entry);
// Throws json::JsonError for an object that is not an entry.
TerminalDeliveryOutbox::Entry outboxEntryFromJson(const json::Json& item);

}  // namespace tolvane
