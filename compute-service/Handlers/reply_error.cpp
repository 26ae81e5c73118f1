/*
 * Turns an exception caught from a job into the DomainError sent as its reply, and writes the
 * matching log line. replyError rethrows the exception to find its type, and the first catch
 * clause that fits picks the domain and code; the description is then built from these two alone.
 * logJobFailure goes through replyError as well, so the log and the reply name the same domain and
 * code, and it adds the message of a language model error, which the reply leaves out.
 */
#include "compute-service/Handlers/reply_error.h"

#include <system_error>

#include "app/Execution/compute_service_protocol.h"
#include "app/bundle_identity.h"
#include "app/Execution/contract_conventions.h"
#include "app/Execution/sealed_artifact_cryptography.h"
#include "app/Execution/sealed_execution_manifest.h"
#include "app/Execution/sealed_task_key.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "app/Security/verified_model_store.h"
#include "app/sealed_execution_manifest_contract_error.h"
#include "compute-service/Handlers/private_files.h"
#include "compute-service/LanguageModel/language_model_error.h"
#include "compute-service/LanguageModel/model_resource_profile.h"
#include "compute-service/LanguageModel/pooling_and_rerank.h"
#include "app/Execution/chat_tool_calls.h"
#include "compute-service/LanguageModelWorkers/chat_worker.h"
#include "platform/exec/cancellation_error.h"
#include "platform/log/logger.h"

namespace tolvane {
namespace {

DomainError generic(const std::string& domain, int code) {
  return DomainError(domain, code, genericErrorDescription(domain, code));
}

}  // namespace

// The escape is the typographic apostrophe. Domain ENOENT's "POSIXErrorDomain" with code 2 gives
// "… (POSIXErrorDomain error 2.)".
std::string genericErrorDescription(const std::string& domain, int code) {
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

// The pointer must hold an exception, since rethrowing a null one is undefined. Clause order
// matters: PrivateInputCopyError is itself a DomainError, so if the general clause stood first, it
// would answer with its own domain instead of the name given here.
DomainError replyError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const contracts::ContractError& e) {
    return generic(e.domain(), e.code());
  } catch (const PrivateInputCopyError& e) {
    return generic("TolvaneComputeService.PrivateInputCopyError", e.caseNumber());
  } catch (const SealedExecutionManifestVerifier::VerifyError& e) {
    // A manifest used before (the ledger outlives the process) is told apart
    // from every other refusal, in the code the coordinator knows for it.
    if (e.envelopeError() && e.envelopeError()->kind() == Envelope::VerifyError::Case::nonceReplay)
      return DomainError(std::string(kSealedReplayErrorDomain), static_cast<int>(Envelope::VerifyError::Case::nonceReplay),
                         "envelope_replay: this sealed execution manifest was already used");
    return generic("TolvaneComputeService.SealedExecutionManifestVerifier.VerifyError", e.caseNumber());
  } catch (const SealedTaskKeyEnvelopeContractError& e) {
    return generic("TolvaneComputeService.SealedTaskKeyEnvelopeContractError", e.caseNumber());
  } catch (const SealedTaskKeyUnwrapperError& e) {
    return generic("TolvaneComputeService.SealedTaskKeyUnwrapperError", e.caseNumber());
  } catch (const SealedArtifactCryptographyError& e) {
    return generic("TolvaneComputeService.SealedArtifactCryptographyError", e.caseNumber());
  } catch (const SealedExecutionManifestContractError& e) {
    return generic("TolvaneComputeService.SealedExecutionManifestContractError", static_cast<int>(e.kind()));
  } catch (const SealedExecutorKeyContractError& e) {
    return generic(kSealedExecutorKeyContractErrorDomain, e.caseNumber());
  } catch (const exec::CancellationError&) {
    // The code is fixed here, as the exception is caught without reading anything from it.
    return generic("TolvaneComputeService.CancellationError", 1);
  } catch (const VerifiedModelStore::StoreError& e) {
    return generic("TolvaneComputeService.VerifiedModelStore.StoreError", e.caseNumber());
  } catch (const lm::AdmissionError&) {
    return generic("TolvaneComputeService.ModelResourceProfile.AdmissionError", 0);
  } catch (const lm::InvalidCompletion& e) {
    return generic("TolvaneComputeService.MLXGenerationCompletion.InvalidCompletion", static_cast<int>(e.kind()));
  } catch (const lm::RerankScoringError& e) {
    return generic("TolvaneComputeService.MLXRerankScoring.ScoringError", static_cast<int>(e.kind()));
  } catch (const lm::LanguageModelError& e) {
    // The engine's message is dropped at this point; logJobFailure picks it up separately.
    return generic(lm::LanguageModelError::kDomain, e.caseNumber());
  } catch (const lm::ChatPayloadError&) {
    return generic("TolvaneComputeService.MLXToolCalls.PayloadError", 0);
  } catch (const std::system_error& e) {
    // File errors of the system pass with their number.
    return generic("POSIXErrorDomain", e.code().value());
  } catch (const DomainError& e) {
    // Keeps the domain and code of the error but replaces its description, so text put into a new
    // error type does not cross the link.
    return generic(e.domain(), e.code());
  } catch (...) {
    // Takes what has no domain, such as a std::runtime_error or a thrown int.
    return generic("TolvaneComputeService.UnexpectedError", 0);
  }
}

void logJobFailure(std::string_view taskID, std::exception_ptr error) {
  // Built once, on the first failure, and shared by later calls.
  static const log::Logger logger(kComputeServiceBundleIdentifier, "jobs");
  const DomainError reply = replyError(error);
  std::string engineMessage;
  try {
    // Rethrown a second time just to read the message of a language model error. Other types end
    // in the empty catch, leaving the string empty, so their text is not logged; the catch also
    // keeps the exception from escaping the logging.
    std::rethrow_exception(error);
  } catch (const lm::LanguageModelError& e) {
    engineMessage = e.what();
  } catch (...) {
  }
  // Without a message the line ends after the code, as in "job t1 failed: POSIXErrorDomain 2"; an
  // empty task id is written as "-".
  if (engineMessage.empty())
    logger.error("job {} failed: {} {}", taskID.empty() ? "-" : taskID, reply.domain(), reply.code());
  else
    logger.error("job {} failed: {} {}: {}", taskID.empty() ? "-" : taskID, reply.domain(), reply.code(), engineMessage);
}

}  // namespace tolvane
