/*
 * Follows each task's outcome from admission until the outbox holds it or it is sent once without
 * being stored. An assignment is first recorded in the admitted list, and its record is settled
 * when its outcome is stored or given up. An outcome that finds the outbox full waits in memory,
 * joined to its record on disk, and is tried again by storeWaiting. At construction, records left
 * by the previous process become stored failures, waiting outcomes or failures to send after
 * connecting. Once stop has run, the admitted list is no longer changed, apart from the purge that
 * stop itself may do.
 */
#include "app/Capability/link_terminal_delivery.h"

#include <algorithm>

#include "app/Capability/provider_authentication.h"
#include "app/bundle_identity.h"
#include "app/provider_failure_code.h"
#include "platform/log/logger.h"

namespace tolvane {
namespace {

// Built on first use and shared by every link in the process.
const log::Logger& deliveryLog() {
  static const log::Logger instance(std::string(kAppBundleIdentifier) + ".provider", "TerminalDelivery");
  return instance;
}

// The admitted list beside the outbox's file; in memory only when the outbox
// is. A list that cannot be read is dropped (logged): its tasks are then left
// to the router's lease, as if it had never been kept.
AdmittedAssignments openAdmitted(TerminalOutboxStorage* storage) {
  // Loading finds nothing and saving does nothing, so the list works as usual but ends with the
  // process.
  if (!storage) {
    return AdmittedAssignments({[] { return std::optional<AdmittedAssignments::Bytes>(); },
                                [](const AdmittedAssignments::Bytes&) {}, [] {}});
  }
  const std::string name = TerminalOutboxStorage::kAdmittedFileName;
  // The callbacks outlive this function, so they copy the name. The storage pointer is borrowed
  // and has to stay valid as long as the returned list is in use.
  AdmittedAssignments::Persistence persistence{[storage, name] { return storage->loadSealed(name); },
                                               [storage, name](const AdmittedAssignments::Bytes& bytes) {
                                                 storage->saveSealed(name, bytes);
                                               },
                                               [storage, name] { storage->removeSealed(name); }};
  try {
    // Passes a copy, because the save and purge callbacks are needed again below if loading
    // throws.
    return AdmittedAssignments(persistence);
  } catch (const std::exception& error) {
    deliveryLog().error("the stored list of admitted assignments is unreadable ({}); it is dropped", error.what());
  }
  try {
    storage->removeSealed(name);
  } catch (const std::exception& error) {
    deliveryLog().error("the unreadable list of admitted assignments could not be removed: {}", error.what());
  }
  // Loads as empty without touching the file, so construction succeeds even when the removal
  // failed. Saves still go to the same file name, and the next one replaces what is there.
  return AdmittedAssignments({[] { return std::optional<AdmittedAssignments::Bytes>(); }, persistence.save,
                              persistence.purge});
}

}  // namespace

// opened_ has to be initialised first, since both problem_ and admitted_ are built from it.
LinkTerminalDelivery::LinkTerminalDelivery(const std::string& accountId, const std::string& deviceId,
                                           const std::optional<std::filesystem::path>& rootDirectory,
                                           const std::string& controlPlane, const KeychainStore& keychain,
                                           const std::shared_ptr<exec::Clock>& clock)
    : opened_(TerminalOutboxStorage::openForLink(accountId, deviceId, rootDirectory, controlPlane, keychain, clock)),
      problem_(opened_.problem),
      admitted_(openAdmitted(opened_.storage.get())) {
  // A problem met while opening takes precedence; the file that was set aside is reported only
  // when there is none.
  if (!problem_ && opened_.storage && opened_.storage->setAsideFileName())
    problem_ = "stored task outcomes were unreadable and moved aside as " + *opened_.storage->setAsideFileName();
  reportInterrupted(clock->wallNow());
}

// Every assignment left admitted by the previous process ended with it: its
// outcome is owed once, as a failure, unless the outcome was stored before the
// process ended.
void LinkTerminalDelivery::reportInterrupted(exec::WallTime now) {
  // Loops over a copy, because settle removes entries from the admitted list during the loop.
  for (const AdmittedAssignments::Entry& entry : std::vector(admitted_.entries())) {
    // The process ended after the outcome was stored but before its record was settled. Only the
    // settling is left to do; a failure here would contradict the stored outcome.
    if (contains(entry.taskId, entry.generation)) {
      settle(entry.taskId, entry.generation);
      continue;
    }
    if (entry.outcome) {
      // It finished and waits for room: the outcome stands. An expiry more
      // than one lifetime ahead means the wall clock was stepped back, as the
      // outbox clamps it at load.
      TerminalDeliveryOutbox::Entry outcome = *entry.outcome;
      // With a lifetime L, an expiry of now + 3L is cut to now + L, while one of now + L/2 stays
      // as it is.
      outcome.expiresAt = std::min(outcome.expiresAt, now + TerminalDeliveryOutbox::kLifetime);
      // Marked as recorded because it came from the disk, so recordWaiting does not write it
      // again.
      waiting_.push_back({std::move(outcome), true});
      continue;
    }
    // Rebuilds as much of the assignment as the record kept. The recorded generation serves as
    // both attempt and delivery generation, so the failure is addressed to the delivery that was
    // admitted.
    TaskAssignment assignment;
    assignment.id = entry.taskId;
    assignment.attempt = entry.generation;
    assignment.deliveryGeneration = entry.generation;
    assignment.terminalDeliveryVersion = entry.terminalDeliveryVersion;
    // Takes just the payload of the failed frame, since prepare builds the frame around it in the
    // form this assignment expects.
    const json::Json payload = router_frames::failed(entry.taskId, kInterruptedReason,
                                                     toWire(ProviderFailureCode::transientDevice), nullptr)["payload"];
    Prepared prepared = prepare("failed", payload, assignment);
    deliveryLog().error("task {} was running when the provider stopped; it is reported as failed",
                        router_frames::loggableTaskId(entry.taskId));
    if (entry.terminalDeliveryVersion == 1) {
      const StoreResult stored = store(entry.taskId, entry.generation, prepared.bytes, now);
      // Conflicting also settles the record: the outbox already holds another outcome for this
      // delivery, and that one stands. Full, refused and failed fall through to a single send
      // after connecting, with the record kept until interruptedSent.
      if (stored == StoreResult::stored || stored == StoreResult::conflicting) {
        settle(entry.taskId, entry.generation);
        continue;
      }
    }
    // Direct delivery, or an outbox that cannot take it now: sent once after connecting.
    if (prepared.text) interrupted_.push_back({entry.taskId, entry.generation, std::move(*prepared.text)});
  }
}

// True means that the record was saved. On false nothing was recorded, so a crash during the job
// would go unreported and the caller should not treat the task as admitted.
bool LinkTerminalDelivery::admit(const TaskAssignment& assignment) {
  if (stopped_) return false;
  try {
    admitted_.add({assignment.id, assignment.effectiveDeliveryGeneration(), assignment.terminalDeliveryVersion});
    // Forgets acknowledgements of the task under any generation. If generation 3 was acknowledged
    // and 4 is now admitted, 4 has to be acknowledged on its own.
    std::erase_if(acknowledged_, [&](const auto& entry) { return entry.first == assignment.id; });
    return true;
  } catch (const std::exception& error) {
    deliveryLog().error("admission of {} not recorded: {}", router_frames::loggableTaskId(assignment.id), error.what());
    return false;
  }
}

// Lists each task that is running or whose outcome still waits for room. Tasks the previous
// process left behind, whose failure is still to be sent, are left out because nothing works on
// them any more.
std::vector<std::string> LinkTerminalDelivery::activeTaskIds() const {
  std::vector<std::string> ids;
  for (const AdmittedAssignments::Entry& entry : admitted_.entries()) {
    const bool owed = std::any_of(interrupted_.begin(), interrupted_.end(), [&](const Interrupted& i) {
      return i.taskId == entry.taskId && i.generation == entry.generation;
    });
    if (!owed) ids.push_back(entry.taskId);
  }
  std::sort(ids.begin(), ids.end());
  // unique removes only neighbouring duplicates, so it depends on the sort before it.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool LinkTerminalDelivery::admitted(const std::string& taskId, std::int64_t generation) const {
  return std::any_of(admitted_.entries().begin(), admitted_.entries().end(),
                     [&](const AdmittedAssignments::Entry& e) { return e.taskId == taskId && e.generation == generation; });
}

void LinkTerminalDelivery::acknowledged(const std::string& taskId, std::int64_t generation) {
  // An acknowledgement for a delivery that is not admitted is ignored, which keeps the set from
  // collecting tasks that are already settled.
  if (admitted(taskId, generation)) acknowledged_.emplace(taskId, generation);
}

bool LinkTerminalDelivery::acknowledgedBefore(const std::string& taskId, std::int64_t generation) const {
  // Both must hold, so an acknowledgement stops counting as soon as the admitted record is gone or
  // belongs to another generation.
  return acknowledged_.count({taskId, generation}) != 0 && admitted(taskId, generation);
}

// Ends the tracking of a delivery, or of every generation of the task when none is given. If the
// removal cannot be saved, this is only logged: the record stays and is looked at again at the
// next start.
void LinkTerminalDelivery::settle(const std::string& taskId, std::optional<std::int64_t> generation) {
  if (stopped_) return;
  std::erase_if(acknowledged_, [&](const auto& entry) {
    return entry.first == taskId && (!generation || entry.second == *generation);
  });
  // Done before the removal on disk, which may fail. storeWaiting relies on the outcome leaving
  // waiting_ in either case; otherwise its loop would not advance.
  std::erase_if(waiting_, [&](const Waiting& w) {
    return w.outcome.taskId == taskId && (!generation || w.outcome.deliveryGeneration == *generation);
  });
  try {
    admitted_.remove(taskId, generation);
  } catch (const std::exception& error) {
    deliveryLog().error("the end of {} not recorded: {}", router_frames::loggableTaskId(taskId), error.what());
  }
}

// Keeps the outcome in memory; it reaches the disk at the end of the next storeWaiting.
void LinkTerminalDelivery::hold(const std::string& taskId, std::int64_t generation, const std::string& bytes,
                                exec::WallTime expiresAt) {
  if (stopped_) return;
  // The first outcome held for a task wins, whatever the generation of a later one.
  if (std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.outcome.taskId == taskId; }))
    return;
  waiting_.push_back({{taskId, generation, expiresAt, TerminalDeliveryOutbox::Bytes(bytes.begin(), bytes.end())}});
}

// Offers each waiting outcome to the outbox in order and reports what became of them. An outcome
// whose expiry has been reached is dropped without being offered unless keepExpired is set.
// Settled lists the deliveries that left the queue for whatever reason, so it includes refused,
// conflicting and expired ones as well as those stored.
LinkTerminalDelivery::Moved LinkTerminalDelivery::storeWaiting(exec::WallTime now, bool keepExpired) {
  Moved moved;
  if (stopped_) return moved;
  // The index advances only past an outcome that stays. With A, B and C waiting and A finding the
  // outbox full, i becomes 1; once B is stored and erased, C moves to index 1 and is next.
  for (std::size_t i = 0; i < waiting_.size();) {
    // A copy, because settle erases the element from waiting_ while still using the task id passed
    // to it.
    const TerminalDeliveryOutbox::Entry outcome = waiting_[i].outcome;
    if (outcome.expiresAt > now || keepExpired) {
      const std::string bytes(outcome.frame.begin(), outcome.frame.end());
      const StoreResult stored = store(outcome.taskId, outcome.deliveryGeneration, bytes, now);
      // Goes on to the next one, since a smaller outcome may still fit where this one did not.
      if (stored == StoreResult::full) {
        ++i;
        continue;
      }
      // A storage failure is not about this one outcome, so the pass stops here. This outcome and
      // those after it stay waiting for a later call.
      if (stored == StoreResult::failed) {
        moved.failed = true;
        break;
      }
      if (stored == StoreResult::refused) {
        // Only this task fails: its outcome goes out once, unstored, and the
        // link takes work again.
        deliveryLog().error("the outbox refused the outcome of {} (generation {}); it is sent once without being stored",
                            router_frames::loggableTaskId(outcome.taskId), outcome.deliveryGeneration);
        if (auto frame = router_frames::parseMessage(router_frames::MessageKind::text, bytes))
          if (auto text = router_frames::serialize(*frame)) moved.sendOnce.push_back(std::move(*text));
      } else if (stored == StoreResult::conflicting) {
        deliveryLog().error("a second, different outcome of {} (generation {}) is dropped; the first stays stored",
                            router_frames::loggableTaskId(outcome.taskId), outcome.deliveryGeneration);
      } else {
        moved.stored = true;
      }
    }
    moved.settled.emplace_back(outcome.taskId, outcome.deliveryGeneration);
    settle(outcome.taskId, outcome.deliveryGeneration);  // takes it out of waiting_
  }
  // Runs after the loop, so that just the outcomes still without room are written to the admitted
  // list.
  recordWaiting();
  return moved;
}

// Each outcome left waiting joins its task's admitted record on disk; one
// that cannot is kept in memory and tried again at the next call.
void LinkTerminalDelivery::recordWaiting() {
  for (Waiting& waiting : waiting_) {
    if (waiting.recorded) continue;
    const auto& outcome = waiting.outcome;
    try {
      // Replaces the task's plain record with one that holds the outcome. This can fail on the
      // limit for all waiting outcomes together as well as on a failed save.
      admitted_.add({outcome.taskId, outcome.deliveryGeneration, 1, outcome});
      waiting.recorded = true;
      waiting.recordFailed = false;
    } catch (const std::exception& error) {
      // Logs the first failure of a run and not each retry; a later success resets the flag.
      if (!waiting.recordFailed)
        deliveryLog().error("the outcome of {} waits for room in memory only: {}",
                            router_frames::loggableTaskId(outcome.taskId), error.what());
      waiting.recordFailed = true;
    }
  }
}

// To be called once the failure text has gone out. Settling earlier would lose the report if the
// process ended before the send.
void LinkTerminalDelivery::interruptedSent(const std::string& taskId, std::int64_t generation) {
  std::erase_if(interrupted_, [&](const Interrupted& i) { return i.taskId == taskId && i.generation == generation; });
  settle(taskId, generation);
}

// Empty when the outbox is kept in memory, as there is no folder to show then.
std::optional<std::filesystem::path> LinkTerminalDelivery::storageFolder() const {
  if (!opened_.storage || !opened_.storage->directory()) return std::nullopt;
  return opened_.storage->directory()->url();
}

// Builds the bytes that go into the outbox and the text that goes over the link. The text is made
// by parsing those same bytes, so what is sent now and what is resent later from the outbox come
// from one source. It stays empty if the bytes do not parse as a message.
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

// Turns the outbox's exceptions into results the callers can act on. Full means try again later,
// refused and conflicting concern this outcome alone, and failed means that the storage itself is
// in trouble.
LinkTerminalDelivery::StoreResult LinkTerminalDelivery::store(const std::string& taskId, std::int64_t generation,
                                                              const std::string& bytes, exec::WallTime now) {
  try {
    opened_.outbox.enqueue(taskId, generation, TerminalDeliveryOutbox::Bytes(bytes.begin(), bytes.end()), now);
    return StoreResult::stored;
  } catch (const TerminalDeliveryOutbox::Failure& failure) {
    switch (failure.kind()) {
      case TerminalDeliveryOutbox::Failure::Kind::capacity: return StoreResult::full;
      case TerminalDeliveryOutbox::Failure::Kind::invalidFrame: return StoreResult::refused;
      case TerminalDeliveryOutbox::Failure::Kind::conflictingTerminal: return StoreResult::conflicting;
      case TerminalDeliveryOutbox::Failure::Kind::invalidSnapshot: return StoreResult::failed;
    }
    // Reached only for a kind that the switch does not name; it is treated as a storage failure.
    return StoreResult::failed;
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

// Stores before anything is sent. Under delivery version 1, an outcome that could not be stored
// comes back without text, so the caller has nothing to send by mistake. For other versions the
// store is skipped and the text is returned for direct sending.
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

// Entries stay in the outbox after being returned: an acknowledgement, a cancel or their expiry
// takes them out, not the resend. A frame that does not parse is skipped, and the others still go
// out.
std::vector<LinkTerminalDelivery::Resend> LinkTerminalDelivery::framesToResend(exec::WallTime now) {
  // Expiry that cannot be saved still leaves the in-memory list right.
  expire(now);
  std::vector<Resend> out;
  for (const auto& entry : opened_.outbox.framesForRetry(now)) {
    // Borrows the bytes of the entry, so it is valid only within this pass of the loop.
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

// False means that the outbox threw, for example because the change could not be saved, and the
// caller must not assume that the entry is gone.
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

// Ends this link's use of the admitted list; admit, settle, hold and storeWaiting do nothing from
// then on. Signing out or removing the device also deletes both stored lists, since their outcomes
// belong to that sign-in. For other reasons the files remain for the next link to pick up.
bool LinkTerminalDelivery::stop(StopReason reason) {
  // The next link of this account and device owns the admitted list from
  // here on: a late settle of this one must not write over it.
  stopped_ = true;
  waiting_.clear();  // the recorded ones stay on disk with their records
  if (reason != StopReason::signedOut && reason != StopReason::deviceRemoved) return true;
  interrupted_.clear();
  try {
    // Goes to the list directly, as stopped_ blocks only this class's own methods. If either purge
    // throws, the result is false and stored data may remain.
    admitted_.purge();
    opened_.outbox.purge();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Turns the end of a connection into a message and a stop reason, or nothing when it was not a
// loss of sign-in. The reason decides whether stop deletes the stored outcomes: deviceRemoved
// does, tokenRefused keeps them for the next sign-in.
std::optional<LinkTerminalDelivery::SignInLoss> LinkTerminalDelivery::signInLoss(
    int closeCode, const std::optional<std::vector<std::uint8_t>>& closeReason, std::optional<int> httpStatus) {
  auto message = ProviderAuthentication::signInMessage(closeCode, closeReason, httpStatus);
  if (!message) return std::nullopt;
  // Only the device-removed close answers without a status; a refused token needs one.
  bool removed = ProviderAuthentication::signInMessage(closeCode, closeReason, std::nullopt).has_value();
  return SignInLoss{std::move(*message), removed ? StopReason::deviceRemoved : StopReason::tokenRefused};
}

}  // namespace tolvane
