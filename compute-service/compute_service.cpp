#include "compute-service/compute_service.h"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/Execution/compute_service_protocol.h"
#include "app/Security/verified_model_store.h"
#include "app/bundle_identity.h"
#include "compute-service/audit_log.h"
#include "compute-service/compute_service_process_gate.h"
#include "compute-service/resident_model_store.h"
#include "compute-service/scratch_guard.h"
#include "compute-service/sealed_executor_key_store.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/log/logger.h"
#include "platform/posix/remove_tree.h"
#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane {

const log::Logger& computeServiceAuditLog() {
  static const log::Logger logger(kComputeServiceBundleIdentifier, "xpc-authentication");
  return logger;
}

namespace {

const log::Logger& auditLog() { return computeServiceAuditLog(); }

std::string errorDescription(int code) {
  return "The operation couldn\u2019t be completed. (" + std::string(kComputeServiceErrorDomain) + " error " +
         std::to_string(code) + ".)";
}

std::optional<std::string> stringField(const xpc::Message& message, const char* key) {
  if (!message.fields.is_object()) return std::nullopt;
  const auto found = message.fields.find(key);
  if (found == message.fields.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void replyData(xpc::ReplyHandle& reply, const std::optional<std::string>& data) {
  xpc::Message message;
  if (data) message.blobs.emplace_back(data->begin(), data->end());
  reply.reply(std::move(message));
}

// Drops what a finished claim (or batch) leaves in the process: the resident
// model unless kept, the manifest nonces, the private scratch. False when the
// scratch could not be scrubbed.
bool cleanLeftovers(bool keepModel) {
  if (!keepModel) ResidentModelStore::shared().evict();
  VerifiedModelStore::resetManifestNonceCache();
  return ComputeServiceScratchGuard::scrubPrivateScratchRoot();
}

// The jobs' threads: at a time one claim's job, or one job per row of a chat
// batch, plus one still finishing while the next starts. Never destroyed: a
// retiring process exits with jobs still on it.
asio::thread_pool& jobPool() {
  static auto* const pool = new asio::thread_pool(ComputeServiceBatchGate::kMaxRows + 2);
  return *pool;
}

// Where a piece of at most `limit` bytes of `text` may end without cutting a
// UTF-8 sequence.
std::size_t utf8Cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && limit - cut < 4 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 || limit - cut >= 4 ? limit : cut;
}

}  // namespace

std::shared_ptr<ComputeService> ComputeService::create(std::shared_ptr<ComputeServiceProcessGate> gate,
                                                       ClaimToken token, std::shared_ptr<const JobTable> jobs) {
  return std::shared_ptr<ComputeService>(new ComputeService(std::move(gate), token, std::move(jobs)));
}

std::shared_ptr<exec::Clock> ComputeService::clock() const { return gate_->clock(); }

ComputeService::ComputeService(std::shared_ptr<ComputeServiceProcessGate> gate, ClaimToken token,
                               std::shared_ptr<const JobTable> jobs)
    : gate_(std::move(gate)),
      jobs_(std::move(jobs)),
      strand_(asio::make_strand(gate_->workers())),
      claimToken_(token) {}

void ComputeService::handle(const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
  asio::post(strand_, [self = shared_from_this(), method, args = std::move(args), reply = std::move(reply)]() mutable {
    self->serve(method, std::move(args), std::move(reply));
  });
}

void ComputeService::connectionDidInvalidate() {
  asio::post(strand_, [self = shared_from_this()] { self->peerDidClose(); });
}

void ComputeService::serve(const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
  if (method == "cancel:") {
    if (auto taskID = stringField(args, "taskID")) cancel(*taskID);
    return;
  }
  if (method == "executionProgress:reply:") {
    const auto taskID = stringField(args, "taskID");
    return replyData(reply, taskID ? executionProgress(*taskID) : std::nullopt);
  }
  if (method == "executionText:after:reply:") {
    const auto taskID = stringField(args, "taskID");
    const auto after = args.fields.is_object() ? args.fields.find("after") : args.fields.end();
    const bool valid = taskID && after != args.fields.end() && after->is_number_integer();
    return replyData(reply, valid ? executionText(*taskID, after->get<std::int64_t>()) : std::nullopt);
  }
  if (method == "sealedExecutorKeyRegistration:") return handleKeyRegistration(reply);
  if (method == "sealedExecutorKeyProof:reply:") return handleKeyProof(args, reply);
  if (jobs_) {
    if (auto job = jobs_->find(method); job != jobs_->end())
      return job->second(shared_from_this(), std::move(args), std::move(reply));
  }
  // The legacy entry and every job kind this build cannot run.
  handleUnsupported(reply);
}

void ComputeService::handleUnsupported(xpc::ReplyHandle& reply) {
  if (!claimExecution(false)) return answerBusy(reply);
  const int code = static_cast<int>(ComputeServiceError::unsupportedRunner);
  answerError(reply, kComputeServiceErrorDomain, code, errorDescription(code));
}

void ComputeService::answerKeyOperation(xpc::ReplyHandle& reply,
                                        const std::function<std::vector<std::uint8_t>()>& operation) {
  std::vector<std::uint8_t> data;
  try {
    data = operation();
  } catch (const SealedExecutorKeyContractError& error) {
    return answerError(reply, kSealedExecutorKeyContractErrorDomain, error.code(), error.what());
  } catch (const std::exception& error) {
    return answerError(reply, kSealedExecutorKeyContractErrorDomain,
                       static_cast<int>(SealedExecutorKeyContractError::Kind::keyUnavailable), error.what());
  }
  xpc::Message message;
  message.blobs.push_back(std::move(data));
  answer(reply, std::move(message));
}

void ComputeService::handleKeyRegistration(xpc::ReplyHandle& reply) {
  if (!claimExecution(false)) return answerBusy(reply);
  auditLog().info("sealed recipient-key registration RPC reached");
  answerKeyOperation(reply, [] {
    const std::string json = tolvane::json::dump(SealedExecutorKeyStore::registration().toJson());
    return std::vector<std::uint8_t>(json.begin(), json.end());
  });
}

void ComputeService::handleKeyProof(const xpc::Message& args, xpc::ReplyHandle& reply) {
  if (!claimExecution(false)) return answerBusy(reply);
  answerKeyOperation(reply, [&args] {
    // A missing argument is a challenge of the wrong length.
    const crypto::ByteView challenge =
        args.blobs.empty() ? crypto::ByteView() : crypto::ByteView(args.blobs[0].data(), args.blobs[0].size());
    const crypto::Bytes signature = SealedExecutorKeyStore::proofSignature(challenge);
    return std::vector<std::uint8_t>(signature.begin(), signature.end());
  });
}

bool ComputeService::claimExecution(bool retainsResidentModel) {
  if (refuseIfProvisional()) return false;
  if (!retainsResidentModel) ResidentModelStore::shared().evict();
  try {
    SensitiveStoragePolicy::validateCustomerWritableDirectory(ComputeServicePrivateScratch::directory());
  } catch (const std::exception&) {
    auditLog().error("XPC execution rejected: protected storage policy unavailable");
    return false;
  }
  if (!callerConnection_ || !claimToken_ || requestStarted_ || lifecycleFinalized_) return false;
  requestStarted_ = true;
  return true;
}

bool ComputeService::refuseIfProvisional() {
  if (!claimToken_ || requestStarted_ || lifecycleFinalized_) return false;
  const ClaimToken token = *claimToken_;
  // The gate answers on its own strand, which never waits for this one.
  if (!gate_->isProvisional(token)) return false;
  requestStarted_ = true;
  lifecycleFinalized_ = true;
  refusedProvisional_ = true;
  claimToken_.reset();
  callerConnection_ = false;
  auditLog().info("XPC claim refused: a chat batch holds this process");
  gate_->refuseProvisional(token);
  return true;
}

bool ComputeService::markReplySent() {
  if (!requestStarted_ || replySent_ || lifecycleFinalized_ || hardRetirementRequested_) return false;
  replySent_ = true;
  return true;
}

void ComputeService::answer(xpc::ReplyHandle& reply, xpc::Message message, posix::UniqueFd outputHandle,
                            const std::optional<std::filesystem::path>& cleanupPath) {
  onStrand([reply = std::move(reply), message = std::move(message), outputHandle = std::move(outputHandle),
            cleanupPath](ComputeService& self) mutable {
    self.reply(std::move(reply), std::move(message), std::move(outputHandle), cleanupPath);
  });
}

void ComputeService::reply(xpc::ReplyHandle reply, xpc::Message message, posix::UniqueFd outputHandle,
                           const std::optional<std::filesystem::path>& cleanupPath) {
  if (!markReplySent()) {
    // Nothing will be handed back: the private result goes now, not at the next scrub.
    if (cleanupPath) posix::removeTree(*cleanupPath);
    return gate_->retireProcess(1);
  }
  // Returns once the whole reply has been handed to the socket.
  reply.reply(std::move(message));
  releaseAfterReply(std::move(outputHandle), cleanupPath);
}

void ComputeService::answerError(xpc::ReplyHandle& reply, const std::string& domain, int code,
                                 const std::string& description) {
  onStrand([reply = std::move(reply), domain, code, description](ComputeService& self) mutable {
    self.replyError(std::move(reply), domain, code, description);
  });
}

void ComputeService::replyError(xpc::ReplyHandle reply, const std::string& domain, int code,
                                const std::string& description) {
  if (!markReplySent()) return gate_->retireProcess(1);
  reply.fail(domain, code, description);
  releaseAfterReply({}, std::nullopt);
}

void ComputeService::claimAndAnswerError(xpc::ReplyHandle& reply, const DomainError& error) {
  if (!reply.expectsReply()) return;
  if (!claimExecution(false)) return answerBusy(reply);
  answerError(reply, error.domain(), error.code(), error.what());
}

void ComputeService::answerBusy(xpc::ReplyHandle& reply) {
  const int code = static_cast<int>(ComputeServiceError::busy);
  reply.fail(kComputeServiceErrorDomain, code, errorDescription(code));
}

void ComputeService::releaseAfterReply(posix::UniqueFd outputHandle,
                                       const std::optional<std::filesystem::path>& cleanupPath) {
  if (!callerConnection_) return gate_->retireProcess(1);
  // The reply has left the process by now (the reply call returns after the
  // send), so its handle and file may go.
  bool ok = true;
  if (outputHandle && outputHandle.close() != 0) ok = false;
  if (cleanupPath) {
    posix::removeTree(*cleanupPath);
    struct stat st {};
    if (::lstat(cleanupPath->c_str(), &st) == 0 || errno != ENOENT) ok = false;
  }
  // The job may still be returning: then the cleanup follows once it has.
  if (execution_ && !execution_->finished)
    execution_->whenFinished = [self = shared_from_this(), ok] { self->completeClaimCleanup(ok); };
  else
    completeClaimCleanup(ok);
  // The 3 s for the peer to close start now that the whole reply is out.
  gate_->after(kRemoteAcknowledgement, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onStrand([](ComputeService& service) {
      service.retireIfAwaitingRemoteAcknowledgement();
    });
  });
}

void ComputeService::completeClaimCleanup(bool cleanupSucceeded) {
  execution_.reset();

  // A chat row's leftovers are cleaned when the whole batch has ended.
  if (!batchRow_ && !cleanLeftovers(keepsResidentModel_)) {
    auditLog().error("XPC claim retirement required: private scratch cleanup failed");
    cleanupSucceeded = false;
  }
  cleanupResult_ = cleanupSucceeded;
  if (const auto finalization = takeFinalizationIfReady()) finishFinalization(*finalization);
}

std::optional<ComputeService::Finalization> ComputeService::takeFinalizationIfReady() {
  if (lifecycleFinalized_ || hardRetirementRequested_ || !remoteInvalidated_ || !cleanupResult_ || !claimToken_)
    return std::nullopt;
  lifecycleFinalized_ = true;
  callerConnection_ = false;
  // The caller reads the text written after its last poll once the reply is
  // in, so the text stays until it lets go of the connection.
  textChunks_.clear();
  textBytes_ = 0;
  textTaskID_.reset();
  const ClaimToken token = *claimToken_;
  claimToken_.reset();
  cancelled_.clear();
  return Finalization{token, *cleanupResult_, *cleanupResult_ && keepsResidentModel_, residentIdle_};
}

void ComputeService::finishFinalization(const Finalization& finalization) {
  if (batchRow_) {
    return gate_->leaveChatRow(finalization.token, finalization.cleanupSucceeded, rowFailed_,
                               finalization.keepsResidentModel, finalization.idle);
  }
  bool keep = false;
  if (!finalization.keepsResidentModel)
    ResidentModelStore::shared().evict();
  else
    keep = ResidentModelStore::shared().holdsModel();
  gate_->release(finalization.token, finalization.cleanupSucceeded, keep, finalization.idle);
}

void ComputeService::peerDidClose() {
  refuseIfProvisional();
  remoteInvalidated_ = true;
  const bool replied = replySent_;
  if (!replied && !lifecycleFinalized_) hardRetirementRequested_ = true;
  const auto finalization = takeFinalizationIfReady();
  if (!replied && !refusedProvisional_) {
    // Gone before its answer (or without ever asking): the job cannot be
    // delivered, and the claim's state is no longer certain.
    if (execution_) execution_->stop.request_stop();
    return gate_->retireProcess(1);
  }
  if (finalization) finishFinalization(*finalization);
}

void ComputeService::retireIfAwaitingRemoteAcknowledgement() {
  if (!claimToken_ || !replySent_ || remoteInvalidated_ || lifecycleFinalized_ || hardRetirementRequested_) return;
  hardRetirementRequested_ = true;
  gate_->retireProcess(1);
}

void ComputeService::cancel(const std::string& taskID) {
  onStrand([taskID](ComputeService& self) {
    if (!self.callerConnection_ || !self.claimToken_ || !self.requestStarted_ || self.lifecycleFinalized_ ||
        self.hardRetirementRequested_)
      return;
    // The task id is not compared: a cancel from the caller ends what it runs.
    self.cancelled_.insert(taskID);
    if (self.execution_) self.execution_->stop.request_stop();
    if (self.batchRow_) return;
    self.hardRetirementRequested_ = true;
    self.gate_->retireProcess(0);
  });
}

void ComputeService::startExecution(std::function<void(std::stop_token)> job) {
  auto execution = std::make_shared<Execution>();
  execution_ = execution;
  // The job holds the strand, not the object: a departed peer's object goes
  // while its job still runs.
  asio::post(jobPool(), [job = std::move(job), execution, strand = strand_] {
    try {
      job(execution->stop.get_token());
    } catch (...) {
      // A job that throws has ended all the same; its handler answers.
    }
    // Behind whatever the job handed to the strand before it returned.
    asio::post(strand, [execution] {
      execution->finished = true;
      if (const std::function<void()> then = std::move(execution->whenFinished)) then();
    });
  });
}

void ComputeService::setResidentIdle(exec::Duration idle) {
  onStrand([idle](ComputeService& self) { self.residentIdle_ = idle; });
}

void ComputeService::setProgressTaskID(std::string taskID) {
  onStrand([taskID = std::move(taskID)](ComputeService& self) mutable { self.progressTaskID_ = std::move(taskID); });
}

void ComputeService::setTextTaskID(std::string taskID) {
  onStrand([taskID = std::move(taskID)](ComputeService& self) mutable { self.textTaskID_ = std::move(taskID); });
}

void ComputeService::setBatchRow(bool batchRow) {
  onStrand([batchRow](ComputeService& self) { self.batchRow_ = batchRow; });
}

void ComputeService::markRowFailed() {
  onStrand([](ComputeService& self) { self.rowFailed_ = true; });
}

bool ComputeService::batchIdleCleanup(bool keepModel) {
  if (cleanLeftovers(keepModel)) return true;
  auditLog().error("XPC batch retirement required: private scratch cleanup failed");
  return false;
}

void ComputeService::reportProgress(XPCExecutionProgress progress) {
  onStrand([progress = std::move(progress)](ComputeService& self) mutable {
    self.progressState_ = std::move(progress);
  });
}

void ComputeService::recordText(std::string_view chunk) {
  onStrand([chunk = std::string(chunk)](ComputeService& self) {
    if (self.lifecycleFinalized_ || self.textCapped_) return;
    if (self.textBytes_ + chunk.size() > kMaxRecordedTextBytes) {
      // Recording ends here: a later, shorter chunk would leave a hole.
      self.textCapped_ = true;
      return;
    }
    self.textBytes_ += chunk.size();
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const std::size_t cut = utf8Cut(rest, XPCExecutionText::kMaxTextBytes);
      self.textChunks_.emplace_back(rest.substr(0, cut));
      rest.remove_prefix(cut);
    }
  });
}

void ComputeService::markKeepsResidentModel() {
  // The store is read now, as the job leaves it.
  const bool holdsModel = ResidentModelStore::shared().holdsModel();
  onStrand([holdsModel](ComputeService& self) {
    self.keepsResidentModel_ = holdsModel && self.residentIdle_ > exec::Duration::zero();
  });
}

std::optional<std::string> ComputeService::executionProgress(const std::string& taskID) {
  if (!callerConnection_ || progressTaskID_ != taskID || lifecycleFinalized_ || !progressState_) return std::nullopt;
  return progressState_->encode();
}

std::optional<std::string> ComputeService::executionText(const std::string& taskID, std::int64_t offset) {
  if (!callerConnection_ || textTaskID_ != taskID || lifecycleFinalized_ || offset < 0 ||
      static_cast<std::uint64_t>(offset) > textChunks_.size())
    return std::nullopt;
  XPCExecutionText answer;
  std::size_t index = static_cast<std::size_t>(offset);
  std::size_t taken = 0;
  while (index < textChunks_.size() && taken < XPCExecutionText::kMaxChunks &&
         answer.text.size() + textChunks_[index].size() <= XPCExecutionText::kMaxTextBytes) {
    answer.text += textChunks_[index++];
    ++taken;
  }
  answer.next = offset + static_cast<std::int64_t>(taken);
  return answer.encode();
}

}  // namespace tolvane
