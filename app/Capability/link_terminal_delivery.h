// The link's durable terminal delivery: outcomes of assignments on terminal
// delivery version 1 are stored in the encrypted outbox before they are sent
// and re-sent until the router acknowledges them or they expire; one that
// finds the outbox full waits on disk until there is room. Outcomes of other
// assignments are sent once. Every outcome the link owes lives here, nowhere
// else in the link. Plain state; the link actor serialises calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/Capability/admitted_assignments.h"
#include "app/Capability/router_frames.h"
#include "app/Capability/terminal_outbox_storage.h"

namespace tolvane {

class LinkTerminalDelivery {
 public:
  // Never throws: an unusable store keeps the outbox in memory and says why in problem().
  LinkTerminalDelivery(const std::string& accountId, const std::string& deviceId,
                       const std::optional<std::filesystem::path>& rootDirectory, const std::string& controlPlane,
                       const KeychainStore& keychain, const std::shared_ptr<exec::Clock>& clock);

  // Why the outbox is not durable, or why a stored list was set aside.
  const std::optional<std::string>& problem() const { return problem_; }
  // The folder of the durable outbox, where other state of the link that must
  // outlive the process is kept; none when the outbox lives in memory only.
  std::optional<std::filesystem::path> storageFolder() const;

  // An outcome made ready for delivery: the payload completed for the
  // assignment's delivery version, oversize or unencodable outcomes replaced
  // by a "result_rejected" failure.
  struct Prepared {
    std::string bytes;                // sorted keys: what the outbox stores
    std::optional<std::string> text;  // compact: what is sent
    bool replaced = false;
  };
  static Prepared prepare(const std::string& type, const json::Json& payload, const TaskAssignment& assignment);

  enum class StoreResult { stored, full, refused, conflicting, failed };
  // full: the outbox holds its maximum of entries or bytes; try again later.
  // refused: the outbox never takes this frame (its id, generation or size).
  // conflicting: another outcome of the same task and generation is stored.
  // failed: the frame could not be saved.
  StoreResult store(const std::string& taskId, std::int64_t generation, const std::string& bytes, exec::WallTime now);
  // Drops expired entries; false when the change could not be saved.
  bool expire(exec::WallTime now);
  std::size_t storedCount() const { return opened_.outbox.entries().size(); }

  struct Persisted {
    std::optional<std::string> text;  // the frame to send now; none when nothing may be sent
    bool replaced = false;            // the outcome became a "result_rejected" failure
    bool storeFailed = false;         // the outbox refused or could not save it
  };
  Persisted persist(const std::string& type, const json::Json& payload, const TaskAssignment& assignment, exec::WallTime now);

  // Every stored frame still within its lifetime, in the catalogue's compact form.
  struct Resend {
    std::string taskId;
    std::int64_t generation = 0;
    exec::WallTime expiresAt;
    std::string text;
  };
  std::vector<Resend> framesToResend(exec::WallTime now);
  bool contains(const std::string& taskId, std::int64_t generation) const;
  // False when the change could not be saved (the link reports it).
  bool acknowledge(const router_frames::TerminalAck& ack);
  bool cancel(const std::string& taskId);

  // ---- Outcomes waiting for room: a durable outcome finished while the
  // outbox is full (or could not be saved) waits with its task's admitted
  // record, sealed on disk like the outbox, until the outbox takes it. From
  // the moment storeWaiting() returned, a kill or restart loses it only when
  // that record could not be saved (then it waits in memory, logged, and the
  // record is tried again at every storeWaiting()).
  // The first outcome of a task is kept; a second one while it waits is ignored.
  void hold(const std::string& taskId, std::int64_t generation, const std::string& bytes, exec::WallTime expiresAt);
  std::size_t waitingCount() const { return waiting_.size(); }
  struct Moved {
    bool stored = false;  // at least one outcome went into the outbox
    bool failed = false;  // a store could not be saved: it and the rest still wait
    // Tasks whose outcome no longer waits: stored, refused, conflicting or expired.
    std::vector<std::pair<std::string, std::int64_t>> settled;
    // Outcomes the outbox never takes: sent once, unstored.
    std::vector<std::string> sendOnce;
  };
  // Offers every waiting outcome to the outbox, in the order they finished.
  // One whose lifetime ended by `now` is dropped unless `keepExpired` (a
  // clock that cannot be trusted); those left waiting are recorded on disk.
  Moved storeWaiting(exec::WallTime now, bool keepExpired);

  // ---- Admitted assignments: acknowledged, outcome not yet stored.
  // Recorded before the acknowledgement goes out; false when the record
  // could not be saved (the assignment is then not acknowledged).
  bool admit(const TaskAssignment& assignment);
  // The task's outcome is stored, sent, or no longer owed (cancel, undone
  // admission); none = any generation. Its waiting outcome goes with the
  // record. A failed save is logged: the next start then finds the outcome
  // stored and drops the record.
  void settle(const std::string& taskId, std::optional<std::int64_t> generation);
  std::size_t admittedCount() const { return admitted_.entries().size(); }
  // The delivery is recorded as admitted (acknowledged or being acknowledged).
  bool admitted(const std::string& taskId, std::int64_t generation) const;
  // Its acknowledgement went out, in this process: a re-delivery is answered
  // with the acknowledgement again, never offered. Forgotten with the record.
  void acknowledged(const std::string& taskId, std::int64_t generation);
  bool acknowledgedBefore(const std::string& taskId, std::int64_t generation) const;
  // The tasks the router is told are still in flight with this machine: each
  // acknowledged one whose outcome is not stored yet (running, or finished and
  // waiting for room), sorted; not those an earlier process left running,
  // which are owed as failures.
  std::vector<std::string> activeTaskIds() const;
  // The outcomes owed for assignments an earlier process acknowledged and
  // never ended, for the link to send once after it connects: those of
  // terminal delivery version 1 are in the outbox already (opening stored
  // them), the others travel only here. Each is settled once sent.
  struct Interrupted {
    std::string taskId;
    std::int64_t generation = 0;
    std::string text;
  };
  const std::vector<Interrupted>& interrupted() const { return interrupted_; }
  void interruptedSent(const std::string& taskId, std::int64_t generation);
  static constexpr char kInterruptedReason[] = "transient_device: the provider stopped while the task ran";

  // Why the link ends. Only a sign-out or a removed device discards stored
  // results; a refused token (401/403) or a replaced link keeps them, so work
  // already done is delivered after the owner signs in again.
  enum class StopReason { replaced, tokenRefused, signedOut, deviceRemoved };
  // False when the purge was needed and failed.
  bool stop(StopReason reason);

  // A close or handshake status that ends the session: the owner-facing text
  // and how the link stops. None for an ordinary disconnect.
  struct SignInLoss {
    std::string message;
    StopReason reason;
  };
  static std::optional<SignInLoss> signInLoss(int closeCode, const std::optional<std::vector<std::uint8_t>>& closeReason,
                                              std::optional<int> httpStatus);

 private:
  void reportInterrupted(exec::WallTime now);
  void recordWaiting();

  struct Waiting {
    TerminalDeliveryOutbox::Entry outcome;
    bool recorded = false;      // the admitted record on disk holds it
    bool recordFailed = false;  // logged once
  };

  TerminalOutboxStorage::LinkOutbox opened_;
  std::optional<std::string> problem_;
  AdmittedAssignments admitted_;
  std::vector<Interrupted> interrupted_;
  std::vector<Waiting> waiting_;
  std::set<std::pair<std::string, std::int64_t>> acknowledged_;
  bool stopped_ = false;
};

}  // namespace tolvane
