/*
 * Pins down what replyError answers for each kind of failure, by throwing real exceptions and
 * comparing the domain, code and description that come back. replyTo does the throwing and
 * catching for all the tests. A table covers the errors that get the generic text, and separate
 * tests cover the replayed manifest, an error type that replyError has no clause for, and
 * exceptions without a domain.
 */
#include "compute-service/Handlers/reply_error.h"

#include <cerrno>
#include <functional>
#include <system_error>

#include <gtest/gtest.h>

#include "app/Execution/chat_contract.h"
#include "app/Execution/chat_tool_calls.h"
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
#include "compute-service/LanguageModelWorkers/chat_worker.h"
#include "platform/exec/cancellation_error.h"

namespace tolvane {
namespace {

// Errors are really thrown, since replyError tells them apart by catching. current_exception must
// be called inside the handler, because outside it would be null. If `fail` returns normally, the
// test is marked failed and the placeholder with code -1 lets it run on.
DomainError replyTo(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    return replyError(std::current_exception());
  }
  ADD_FAILURE() << "nothing was thrown";
  return DomainError("", -1, "");
}

// Writes the sentence out again instead of calling genericErrorDescription, so a change to the
// wording there makes these tests fail.
std::string generic(const std::string& domain, int code) {
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

// The domains and codes are wire values the app and the coordinator read:
// written out here, not taken from the constants.
TEST(ReplyErrorTest, EveryErrorAnswersItsDomainAndCaseWithTheGenericText) {
  using Verify = SealedExecutionManifestVerifier::VerifyError;
  // Each row holds a function and not an exception object, so that the error is thrown with its
  // exact type. `name` serves only to label a failure.
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string domain;
    int code;
  };
  // The "manifest envelope" row is the counterpart of the replay test: a bad signature is also an
  // envelope error, yet it keeps the verifier's domain with code 0. The "language model" and
  // "file" rows carry a message and a path, which the description check below would catch if they
  // leaked into the reply.
  const Case cases[] = {
      {"contract", [] { contracts::raise(XPCMLXLLMContractError::invalidManifest); }, "XPCMLXLLMContractError", 2},
      {"private copy", [] { throw PrivateInputCopyError(PrivateInputCopyError::Kind::malformedInput); },
       "TolvaneComputeService.PrivateInputCopyError", 1},
      {"manifest verify", [] { throw Verify(Verify::Kind::expiredManifest); },
       "TolvaneComputeService.SealedExecutionManifestVerifier.VerifyError", 4},
      {"manifest envelope", [] { throw Verify(Envelope::VerifyError::signatureInvalid()); },
       "TolvaneComputeService.SealedExecutionManifestVerifier.VerifyError", 0},
      {"task key envelope",
       [] { throw SealedTaskKeyEnvelopeContractError(SealedTaskKeyEnvelopeContractError::Kind::invalidAAD); },
       "TolvaneComputeService.SealedTaskKeyEnvelopeContractError", 2},
      {"task key unwrap",
       [] { throw SealedTaskKeyUnwrapperError(SealedTaskKeyUnwrapperError::Kind::keyExchangeUnavailable); },
       "TolvaneComputeService.SealedTaskKeyUnwrapperError", 1},
      {"artifact", [] { throw SealedArtifactCryptographyError(SealedArtifactCryptographyError::Kind::outputTooLarge); },
       "TolvaneComputeService.SealedArtifactCryptographyError", 2},
      {"manifest contract",
       [] { throw SealedExecutionManifestContractError(SealedExecutionManifestContractError::Kind::invalidOutput); },
       "TolvaneComputeService.SealedExecutionManifestContractError", 2},
      {"executor key", [] { throw SealedExecutorKeyContractError(SealedExecutorKeyContractError::Kind::keyUnavailable); },
       "TolvaneComputeService.SealedExecutorKeyContractError", 3},
      {"cancelled wait", [] { throw exec::CancellationError(); }, "TolvaneComputeService.CancellationError", 1},
      {"model store",
       [] { throw VerifiedModelStore::StoreError(VerifiedModelStore::StoreError::Kind::modelUnavailable); },
       "TolvaneComputeService.VerifiedModelStore.StoreError", 3},
      {"admission", [] { throw lm::AdmissionError(lm::kBudgetMessage); },
       "TolvaneComputeService.ModelResourceProfile.AdmissionError", 0},
      {"completion", [] { throw lm::InvalidCompletion(lm::InvalidCompletion::Kind::producerCancelled); },
       "TolvaneComputeService.MLXGenerationCompletion.InvalidCompletion", 2},
      {"rerank", [] { throw lm::RerankScoringError(lm::RerankScoringError::Kind::malformedOutput); },
       "TolvaneComputeService.MLXRerankScoring.ScoringError", 2},
      {"language model",
       [] { throw lm::LanguageModelError(lm::LanguageModelError::Kind::contextExceeded, "prompt of 9000 tokens"); },
       "TolvaneComputeService.LanguageModelError", 4},
      {"chat payload", [] { throw lm::ChatPayloadError(); }, "TolvaneComputeService.MLXToolCalls.PayloadError", 0},
      {"file", [] { throw std::system_error(ENOENT, std::generic_category(), "/private/input"); }, "POSIXErrorDomain",
       ENOENT},
  };
  for (const Case& c : cases) {
    // Adds the row's name to the failure output, as the checks share the same lines for all rows.
    SCOPED_TRACE(c.name);
    const DomainError reply = replyTo(c.fail);
    EXPECT_EQ(reply.domain(), c.domain);
    EXPECT_EQ(reply.code(), c.code);
    // The thrown text (a path, the engine's message) never crosses.
    EXPECT_EQ(reply.description(), generic(c.domain, c.code));
  }
}

// The replay is wrapped in the same VerifyError as the bad signature in the table, but it must
// come out with another domain, code 4 and a fixed text in place of the generic one. A reader of
// the reply can thus tell a manifest used twice from a bad one.
TEST(ReplyErrorTest, AReplayedManifestAnswersTheReplayDomainAndItsOwnText) {
  const DomainError reply = replyTo(
      [] { throw SealedExecutionManifestVerifier::VerifyError(Envelope::VerifyError::nonceReplay()); });
  EXPECT_EQ(reply, DomainError("TolvaneComputeService.Envelope.VerifyError", 4,
                               "envelope_replay: this sealed execution manifest was already used"));
}

// A new error type needs no clause of its own: deriving from DomainError is
// what makes it answer its domain and code.
TEST(ReplyErrorTest, AnErrorOfANewDomainAnswersItsOwnDomainAndCode) {
  // The class is local to the test, so replyError cannot have a clause for it and the general
  // DomainError clause has to answer.
  class NewDomainError : public DomainError {
   public:
    // The description here is the part that must vanish: the expected reply below has the same
    // domain and code but the generic sentence.
    NewDomainError() : DomainError("TolvaneTest.NewDomain", 7, "a detail that stays in the service") {}
  };
  EXPECT_EQ(replyTo([] { throw NewDomainError(); }),
            DomainError("TolvaneTest.NewDomain", 7, generic("TolvaneTest.NewDomain", 7)));
}

TEST(ReplyErrorTest, AnErrorOfNoDomainIsUnexpected) {
  const DomainError unexpected("TolvaneComputeService.UnexpectedError", 0,
                               generic("TolvaneComputeService.UnexpectedError", 0));
  // A runtime_error has a message but no domain, so its "worker failed" is lost and the fixed
  // answer is given.
  EXPECT_EQ(replyTo([] { throw std::runtime_error("worker failed"); }), unexpected);
  // An int is no std::exception at all; it shows that the last catch takes thrown values of
  // unrelated types too.
  EXPECT_EQ(replyTo([] { throw 42; }), unexpected);
}

}  // namespace
}  // namespace tolvane
