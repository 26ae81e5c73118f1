#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/execution_progress.h"
#include <boost/asio/dispatch.hpp>

#include "compute-service/process_gate.h"
#include "platform/error/domain_error.h"
#include "platform/exec/actor.h"
#include "platform/exec/clock.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"

namespace tolvane {

class ComputeServiceProcessGate;
class ComputeServiceRowClaim;

// The request object of one admitted connection. It holds the connection's
// claim and makes sure that the connection runs at most one request, that the
// request is answered exactly once, that its private files are closed and
// removed after the answer has left, that the private scratch is scrubbed, and
// that the claim goes back exactly once, after both the cleanup and the peer's
// close. Whenever that order cannot be kept the process retires instead.
//
// Each request object is an actor: the calls of its connection and the
// connection's close run in order on a strand of the process's blocking
// workers, never on the IPC thread, because a request's steps block (a claim's
// clean-up removes files, a reply waits until it is written, the executor
// key is read under a file lock). Its state is touched only on that strand:
// jobs run on the job pool and hand their text, progress and answer to the
// strand, in the order they sent them.
//
// Arguments on the wire: the request data is blobs[0], file handles are fds
// in selector order, a task id is fields["taskID"], the text offset
// fields["after"]. A data reply is blobs[0] (none = nil), a file reply fds[0].
class ComputeService : public std::enable_shared_from_this<ComputeService> {
 public:
  // A job method's handler: decodes, claims (`claimExecution`), starts the job
  // (`startExecution`) and answers once (`answer` / `answerError`).
  using JobHandler =
      std::function<void(const std::shared_ptr<ComputeService>& service, xpc::Message args, xpc::ReplyHandle reply)>;
  using JobTable = std::map<std::string, JobHandler, std::less<>>;

  static constexpr std::size_t kMaxRecordedTextBytes = 4 * 1024 * 1024;
  static constexpr exec::Duration kRemoteAcknowledgement = std::chrono::seconds(3);
  static constexpr exec::Duration kDefaultResidentIdle = std::chrono::hours(1);

  static std::shared_ptr<ComputeService> create(std::shared_ptr<ComputeServiceProcessGate> gate, ClaimToken token,
                                                std::shared_ptr<const JobTable> jobs);

  // Connection side: every call of the connection, and its close. Both
  // return at once; the work follows on the object's strand.
  void handle(const std::string& method, xpc::Message args, xpc::ReplyHandle reply);
  void connectionDidInvalidate();
  // The strand of the object's own steps.
  const exec::Strand& strand() const { return strand_; }

  // Cleans up after the last chat row of a batch: the resident model unless
  // it is kept, the per-claim caches, the private scratch. True when the
  // scratch was scrubbed.
  static bool batchIdleCleanup(bool keepModel);

  // Handler side, on the object's strand (a handler runs there).
  ComputeServiceProcessGate& gate() { return *gate_; }
  // The process's clock (the gate's): the time source of every job.
  std::shared_ptr<exec::Clock> clock() const;
  // First step of a request; false = answer busy and do nothing else.
  bool claimExecution(bool retainsResidentModel);
  bool refuseIfProvisional();
  // Runs the request's job on the process's job pool. The job should hold the
  // object only weakly; its stop token is triggered by cancel: and by the
  // peer's loss.
  void startExecution(std::function<void(std::stop_token)> job);
  // The answers of the polls: nothing = nil.
  std::optional<std::string> executionProgress(const std::string& taskID);
  std::optional<std::string> executionText(const std::string& taskID, std::int64_t offset);

  // From any thread (a job's included): carried out on the strand, at once
  // when the caller is on it, otherwise in the order one thread sent them.
  //
  // The reply, then its clean-up; a second answer retires the process with
  // status 1 instead of replying. The reply handle is taken over.
  void answer(xpc::ReplyHandle& reply, xpc::Message message, posix::UniqueFd outputHandle = {},
              const std::optional<std::filesystem::path>& cleanupPath = std::nullopt);
  void answerError(xpc::ReplyHandle& reply, const std::string& domain, int code, const std::string& description);
  // Answers busy (code 4) without marking a reply: for refused claims.
  static void answerBusy(xpc::ReplyHandle& reply);
  // Claims the process like any job, then answers `error` (busy when the
  // claim is refused; nothing for a call that expects no reply): for a method
  // this build or its module cannot serve.
  void claimAndAnswerError(xpc::ReplyHandle& reply, const DomainError& error);
  void setResidentIdle(exec::Duration idle);
  void setProgressTaskID(std::string taskID);
  void setTextTaskID(std::string taskID);
  // The request runs as a row of a chat batch (bound through the gate).
  void setBatchRow(bool batchRow);
  void markRowFailed();
  void reportProgress(XPCExecutionProgress progress);
  // Appends one streamed text chunk. A chunk that would pass the 4 MiB cap
  // ends the recording; a chunk longer than one poll answer is stored in
  // pieces so every poll advances.
  void recordText(std::string_view chunk);
  // Just before a successful reply: keep the resident model when the store
  // holds one and the idle time is above 0.
  void markKeepsResidentModel();
  // A chat row's cancel ends only that row's task; any other cancels the
  // request and ends the process with status 0.
  void cancel(const std::string& taskID);

 private:
  // The chat-row entry's start of a request (compute_service_row_claim.h).
  friend class ComputeServiceRowClaim;

  struct Finalization {
    ClaimToken token;
    bool cleanupSucceeded;
    bool keepsResidentModel;
    exec::Duration idle;
  };
  // A running job. Its fields other than `stop` belong to the strand.
  struct Execution {
    std::stop_source stop;
    bool finished = false;
    // Runs once on the strand after the job has returned.
    std::function<void()> whenFinished;
  };

  ComputeService(std::shared_ptr<ComputeServiceProcessGate> gate, ClaimToken token,
                 std::shared_ptr<const JobTable> jobs);
  // Runs `step` on the strand: inline when the caller is on it.
  template <class Step>
  void onStrand(Step step) {
    asio::dispatch(strand_, [self = shared_from_this(), step = std::move(step)]() mutable { step(*self); });
  }
  // On the strand.
  bool markReplySent();
  // Right after the reply: closes the handle handed back and removes the
  // private file once the reply has left, then cleans up the claim.
  void releaseAfterReply(posix::UniqueFd outputHandle, const std::optional<std::filesystem::path>& cleanupPath);
  void reply(xpc::ReplyHandle reply, xpc::Message message, posix::UniqueFd outputHandle,
             const std::optional<std::filesystem::path>& cleanupPath);
  void replyError(xpc::ReplyHandle reply, const std::string& domain, int code, const std::string& description);
  void serve(const std::string& method, xpc::Message args, xpc::ReplyHandle reply);
  void peerDidClose();
  void completeClaimCleanup(bool cleanupSucceeded);
  std::optional<Finalization> takeFinalizationIfReady();
  void finishFinalization(const Finalization& finalization);
  void retireIfAwaitingRemoteAcknowledgement();
  void handleKeyRegistration(xpc::ReplyHandle& reply);
  void handleKeyProof(const xpc::Message& args, xpc::ReplyHandle& reply);
  // Answers the bytes of one executor-key operation, or its error.
  void answerKeyOperation(xpc::ReplyHandle& reply, const std::function<std::vector<std::uint8_t>()>& operation);
  void handleUnsupported(xpc::ReplyHandle& reply);

  const std::shared_ptr<ComputeServiceProcessGate> gate_;
  const std::shared_ptr<const JobTable> jobs_;
  const exec::Strand strand_;

  // The request's state: on the strand only.
  std::set<std::string> cancelled_;
  std::shared_ptr<Execution> execution_;
  bool callerConnection_ = true;
  std::optional<ClaimToken> claimToken_;
  bool requestStarted_ = false;
  bool replySent_ = false;
  std::optional<bool> cleanupResult_;
  bool remoteInvalidated_ = false;
  bool lifecycleFinalized_ = false;
  bool hardRetirementRequested_ = false;
  std::optional<std::string> progressTaskID_;
  std::optional<XPCExecutionProgress> progressState_;
  std::optional<std::string> textTaskID_;
  std::vector<std::string> textChunks_;
  std::size_t textBytes_ = 0;
  bool textCapped_ = false;
  bool keepsResidentModel_ = false;
  exec::Duration residentIdle_ = kDefaultResidentIdle;
  bool batchRow_ = false;
  bool rowFailed_ = false;
  bool refusedProvisional_ = false;
};

}  // namespace tolvane
