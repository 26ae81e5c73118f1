// Fuzzes the link's stored files as they are read back after a restart: the
// terminal outbox's list (its stored bytes as the outbox loads them, then the
// operations a restarted link runs on it), the list of admitted assignments
// with the outcomes waiting for room, and the record of accepted router
// nonces. A list either loads or fails with JsonError or the outbox's own
// Failure; a nonce record either loads or is set aside, never anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/Capability/admitted_assignments.h"
#include "app/Capability/terminal_delivery_outbox.h"
#include "app/Security/nonce_record.h"
#include "platform/exec/unix_milliseconds.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const exec::WallTime now = exec::wallTimeFromUnixMilliseconds(1.8e12);
  const TerminalDeliveryOutbox::Bytes bytes(data, data + size);
  try {
    TerminalDeliveryOutbox::Persistence persistence;
    persistence.load = [&] { return std::optional(bytes); };
    persistence.save = [](const TerminalDeliveryOutbox::Bytes&) {};
    persistence.purge = [] {};
    TerminalDeliveryOutbox outbox(persistence, now);
    const auto held = outbox.entries();
    TerminalDeliveryOutbox::decode(TerminalDeliveryOutbox::encode(held));
    outbox.framesForRetry(now);
    outbox.merge(TerminalDeliveryOutbox::decode(bytes), now);
    if (!held.empty()) {
      outbox.acknowledge(held.front().taskId, held.front().deliveryGeneration, "committed", true);
      outbox.cancel(held.back().taskId, true);
    }
    outbox.expire(now + std::chrono::hours(1));
  } catch (const json::JsonError&) {
  } catch (const TerminalDeliveryOutbox::Failure&) {
  }

  try {
    AdmittedAssignments::decode(AdmittedAssignments::encode(AdmittedAssignments::decode(bytes)));
  } catch (const json::JsonError&) {
  } catch (const TerminalDeliveryOutbox::Failure&) {
  }

  try {
    NonceRecord::decode(std::string_view(reinterpret_cast<const char*>(data), size), now, std::chrono::minutes(6));
  } catch (const std::exception&) {
    // Set aside by load: what matters is that nothing worse happens.
  }
  return 0;
}
