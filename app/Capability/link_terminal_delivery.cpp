#include "app/Capability/link_terminal_delivery.h"

#include "app/Capability/provider_authentication.h"


namespace tolvane {

LinkTerminalDelivery::LinkTerminalDelivery(const std::string& accountId, const std::string& deviceId,
                                           const std::optional<std::filesystem::path>& rootDirectory,
                                           const std::string& controlPlane, const KeychainStore& keychain,
                                           const std::shared_ptr<exec::Clock>& clock)
    : opened_(TerminalOutboxStorage::openForLink(accountId, deviceId, rootDirectory, controlPlane, keychain, clock)),
      problem_(opened_.problem) {
  if (!problem_ && opened_.storage && opened_.storage->setAsideFileName())
    problem_ = "stored task outcomes were unreadable and moved aside as " + *opened_.storage->setAsideFileName();
}

std::optional<std::filesystem::path> LinkTerminalDelivery::storageFolder() const {
  if (!opened_.storage || !opened_.storage->directory()) return std::nullopt;
  return opened_.storage->directory()->url();
}

LinkTerminalDelivery::Prepared LinkTerminalDelivery::prepare(const std::string& type, const json::Json& payload,
                                                              const TaskAssignment& assignment) {
  Prepared out;
  auto stored = router_frames::terminalBytes(type, assignment.terminalDeliveryPayload(payload), assignment);
  out.replaced = stored.replaced;
  out.bytes = std::move(stored.bytes);
  if (auto frame = router_frames::parseMessage(router_frames::MessageKind::text, out.bytes))
    out.text = router_frames::serialize(*frame);
  return out;
}

LinkTerminalDelivery::StoreResult LinkTerminalDelivery::store(const std::string& taskId, std::int64_t generation,
                                                              const std::string& bytes, exec::WallTime now) {
  try {
    opened_.outbox.enqueue(taskId, generation, TerminalDeliveryOutbox::Bytes(bytes.begin(), bytes.end()), now);
    return StoreResult::stored;
  } catch (const TerminalDeliveryOutbox::Failure& failure) {
    return failure.kind() == TerminalDeliveryOutbox::Failure::Kind::capacity ? StoreResult::full : StoreResult::failed;
  } catch (const std::exception&) {
    return StoreResult::failed;
  }
}

bool LinkTerminalDelivery::expire(exec::WallTime now) {
  try {
    opened_.outbox.expire(now);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

LinkTerminalDelivery::Persisted LinkTerminalDelivery::persist(const std::string& type, const json::Json& payload,
                                                              const TaskAssignment& assignment, exec::WallTime now) {
  Prepared prepared = prepare(type, payload, assignment);
  Persisted out{prepared.text, prepared.replaced, false};
  if (assignment.terminalDeliveryVersion == 1 &&
      store(assignment.id, assignment.effectiveDeliveryGeneration(), prepared.bytes, now) != StoreResult::stored) {
    out.text.reset();
    out.storeFailed = true;
  }
  return out;
}

std::vector<LinkTerminalDelivery::Resend> LinkTerminalDelivery::framesToResend(exec::WallTime now) {
  // Expiry that cannot be saved still leaves the in-memory list right.
  expire(now);
  std::vector<Resend> out;
  for (const auto& entry : opened_.outbox.framesForRetry(now)) {
    std::string_view bytes(reinterpret_cast<const char*>(entry.frame.data()), entry.frame.size());
    auto frame = router_frames::parseMessage(router_frames::MessageKind::text, bytes);
    if (!frame) continue;
    if (auto text = router_frames::serialize(*frame))
      out.push_back({entry.taskId, entry.deliveryGeneration, entry.expiresAt, std::move(*text)});
  }
  return out;
}

bool LinkTerminalDelivery::contains(const std::string& taskId, std::int64_t generation) const {
  return opened_.outbox.contains(taskId, generation);
}

bool LinkTerminalDelivery::acknowledge(const router_frames::TerminalAck& ack) {
  try {
    opened_.outbox.acknowledge(ack.taskId, ack.deliveryGeneration, ack.outcome, true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool LinkTerminalDelivery::cancel(const std::string& taskId) {
  try {
    opened_.outbox.cancel(taskId, true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool LinkTerminalDelivery::stop(StopReason reason) {
  if (reason != StopReason::signedOut && reason != StopReason::deviceRemoved) return true;
  try {
    opened_.outbox.purge();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<LinkTerminalDelivery::SignInLoss> LinkTerminalDelivery::signInLoss(
    int closeCode, const std::optional<std::vector<std::uint8_t>>& closeReason, std::optional<int> httpStatus) {
  auto message = ProviderAuthentication::signInMessage(closeCode, closeReason, httpStatus);
  if (!message) return std::nullopt;
  // Only the device-removed close answers without a status; a refused token needs one.
  bool removed = ProviderAuthentication::signInMessage(closeCode, closeReason, std::nullopt).has_value();
  return SignInLoss{std::move(*message), removed ? StopReason::deviceRemoved : StopReason::tokenRefused};
}

}  // namespace tolvane
