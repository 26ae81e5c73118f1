/*
 * Checks the job table from outside, by calling methods through a FrameSession and comparing the
 * error domain and code. The first test covers the table's contents, the other two the
 * executor-key and legacy entries that lie outside it. A session's connection serves one request,
 * so the loops open a new session for each call.
 */
#include "compute-service/Handlers/job_table.h"

#include <gtest/gtest.h>

#include <set>

#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/compute_service_test_support.h"

namespace tolvane::handlers {
namespace {

using testing::FrameEnvironment;
using testing::FrameSession;

// Spelled out instead of taken from kComputeServiceErrorDomain, so a change to that constant fails
// these tests.
constexpr char kTableServiceDomain[] = "TolvaneComputeService.ComputeServiceError";

TEST(ComputeServiceJobTableTest, EveryJobMethodIsServedAndThoseWithoutAWorkerSayUnsupported) {
  FrameEnvironment environment;
  const auto table = computeServiceJobTable();
  EXPECT_EQ(table->size(), 75u) << "81 methods less the two key methods, execute, two polls and cancel";
  EXPECT_EQ(table->count("execute:reply:"), 0u);
  EXPECT_EQ(table->count("cancel:"), 0u);
  const auto unsupported = unsupportedJobMethods();
  // The CPU benchmark's two methods, plain and sealed chat, plain rerank,
  // both sentence embeddings and both semantic reranks have their worker; the kinds on heavy libraries
  // (vision-language and captioning among them) come from the job family
  // modules, which the service puts over this table.
  std::set<std::string_view> built;
  // The served methods are found by subtraction: every key of the table, less those reported as
  // unsupported. The views point into the table's keys, which live until the test ends.
  for (const auto& [method, handler] : *table) built.insert(method);
  for (const auto method : unsupported) built.erase(method);
  std::set<std::string_view> expected = {
      "executeCPUBench:reply:",        "executeSealedCPUBench:reply:", "executeMLXLLM:reply:",
      "executeSealedMLXLLM:reply:",    "executeMLXRerank:reply:",      "executeEmbedding:reply:",
      "executeSealedEmbedding:reply:", "executeRerank:reply:",         "executeSealedRerank:reply:"};
  // Equality fails both when a worker goes missing and when one is added without being listed
  // above.
  EXPECT_EQ(built, expected);
  for (const auto method : unsupported) {
    SCOPED_TRACE(std::string(method));
    FrameSession session(table);
    // An empty object is enough, as the unsupported handler does not read the request.
    const auto outcome = session.call(std::string(method), FrameSession::request("{}"));
    EXPECT_EQ(outcome.domain, kTableServiceDomain);
    EXPECT_EQ(outcome.code, static_cast<int>(ComputeServiceError::unsupportedRunner));
  }
}

// The executor-key and legacy entries, each on a connection of its own.
TEST(ComputeServiceExecutorKeyTest, ChallengesOtherThan32BytesAreRefusedWithoutTouchingTheKey) {
  FrameEnvironment environment;
  // No challenge at all, then one byte short of 32 and one byte over.
  for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(size);
    FrameSession session(computeServiceJobTable());
    xpc::Message args;
    // Size 0 sends a message with no blob, not an empty blob; the other sizes send that many bytes
    // of value 7.
    if (size > 0) args.blobs.emplace_back(size, 7);
    const auto outcome = session.call("sealedExecutorKeyProof:reply:", std::move(args));
    EXPECT_EQ(outcome.domain, kSealedExecutorKeyContractErrorDomain);
    EXPECT_EQ(outcome.code, static_cast<int>(SealedExecutorKeyContractError::Kind::invalidProofChallenge));
  }
  // Checked once after all three calls, so it relies on the environment starting without a key
  // file.
  EXPECT_FALSE(std::filesystem::exists(SealedExecutorKeyStore::keyFile()));
}

TEST(ComputeServiceExecutorKeyTest, TheLegacyExecuteIsUnsupportedAndBusyBehindAnotherRequest) {
  FrameEnvironment environment;
  // Empty data and a valid JSON object must get the same answer.
  for (const std::string data : {"", "{\"anything\":1}"}) {
    FrameSession session(computeServiceJobTable());
    EXPECT_EQ(session.call("execute:reply:", FrameSession::request(data)).code,
              static_cast<int>(ComputeServiceError::unsupportedRunner));
  }
  FrameSession session(computeServiceJobTable());
  // This call uses up the connection's one request. It is an ASSERT because the busy answer below
  // means nothing unless this one succeeded.
  ASSERT_TRUE(session.call("sealedExecutorKeyRegistration:", {}).message);
  // Sent on the same session on purpose; a fresh one would answer unsupportedRunner, as in the
  // loop above.
  const auto second = session.call("execute:reply:", FrameSession::request("{}"));
  EXPECT_EQ(second.domain, kTableServiceDomain);
  EXPECT_EQ(second.code, static_cast<int>(ComputeServiceError::busy)) << "the connection's one request has run";
}

}  // namespace
}  // namespace tolvane::handlers
