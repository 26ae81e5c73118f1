/*
 * Tests the key broker at three levels: against the real compute service and a local control
 * plane, with a connect function that counts its calls, and against a scripted service on a socket
 * pair. The scripted tests run on a virtual clock: SetUp makes the sockets, serve() installs the
 * answer, broker() takes the client end, and failureOf() drives the io context and moves the clock
 * until the call ends. That order matters, because serve() and the broker's connect each move a
 * socket out of the fixture.
 */
#include "app/Execution/sealed_executor_key_broker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "app/Security/sealed_executor_key_proof.h"
#include "app/api_client_test_support.h"
#include "app/bundle_identity.h"
#include "platform/crypto/p256.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/base64.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/ipc_error.h"
#include "platform/xpc/service_socket.h"
#include "test-support/coordinator/control_plane_routes.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_executor_key_broker_test {

using namespace std::chrono_literals;
using ContractError = SealedExecutorKeyContractError;
using testing::runSync;

// The real compute service, started through the activator as the app does,
// registers its key with the local control plane and proves possession.
class SealedExecutorKeyBrokerServiceTest : public testing::APIClientFixture {
 protected:
  void SetUp() override {
    APIClientFixture::SetUp();
    // The service keeps its private scratch under $TMPDIR; the test's folder
    // is storage the policy accepts. Only this executable's services read it.
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The connect function captures the fixture, so the broker must not outlive it. Each call
  // connects through the activator anew.
  SealedExecutorKeyBroker broker(xpc::PeerRequirement service) {
    return SealedExecutorKeyBroker([this] { return activator_.connect(); }, std::move(service), exec::systemClock());
  }

  testing::TempDir dir_{"executor-key-broker"};
  // Declared after dir_, because its socket path is built from dir_ and members are initialised in
  // order of declaration.
  xpc::ServiceActivator activator_{dir_ / "cs.sock", COMPUTE_SERVICE_PATH};
  testing::ControlPlaneRoutes routes_{server_};
};

TEST_F(SealedExecutorKeyBrokerServiceTest, RegistersAndProvesTheServicesKey) {
  const auto keyBroker = broker(xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH));
  const SealedExecutorKeyRegistration registration = runSync(keyBroker.registration());
  EXPECT_EQ(registration.serviceBundleID, kComputeServiceBundleIdentifier);
  EXPECT_EQ(runSync(keyBroker.registration()), registration) << "the same key on every call";

  // The steps depend on each other: enrolment gives the device id, registering the key gives
  // keyId, the challenge is issued for both, and the signed bytes return with that challenge's id.
  const std::string token = runSync(client().login("owner@example.com", "correct horse")).token;
  const auto enrolment = runSync(client().enroll(token, CapabilityProfile{}));
  const std::string keyId =
      runSync(client().registerSealedExecutorKey(token, enrolment.deviceId, registration)).keyId;
  const auto challenge = runSync(client().challengeSealedExecutorKey(token, keyId, enrolment.deviceId));
  const auto challengeBytes = SealedExecutorKeyProof::decodeChallengeBase64URL(challenge.challengeB64);
  const auto signature = runSync(keyBroker.proofSignature(challengeBytes));
  const auto proof = SealedExecutorKeyProofRequest::make(enrolment.deviceId, challenge.challengeId, signature);
  const auto accepted = runSync(client().proveSealedExecutorKey(token, keyId, proof));
  EXPECT_EQ(accepted.keyId, keyId);
  EXPECT_EQ(accepted.sealedWorkloads, std::vector<std::string>{testing::ControlPlaneRoutes::kSealedWorkload});
}

// Only the installed service is trusted: a peer that is another program is
// refused before its answer is read.
TEST_F(SealedExecutorKeyBrokerServiceTest, RefusesAPeerThatIsNotTheInstalledService) {
  // The activator still starts the same service as in the test above; just the program named in
  // the requirement differs, so the refusal comes from the peer check.
  const auto keyBroker = broker(xpc::PeerRequirement::sameUser("/bin/sh"));
  EXPECT_THROW(runSync(keyBroker.registration()), xpc::IpcError);
}

TEST(SealedExecutorKeyBrokerTest, ChallengeOfWrongLengthNeverConnects) {
  int connects = 0;
  const SealedExecutorKeyBroker broker(
      [&] {
        ++connects;
        return posix::UniqueFd();
      },
      xpc::PeerRequirement::sameUser(), std::make_shared<exec::VirtualClock>());
  // An empty challenge and the two neighbours of the required 32 bytes.
  for (std::size_t size : {0, 31, 33}) {
    const std::vector<std::uint8_t> challenge(size, 1);
    try {
      runSync(broker.proofSignature(challenge));
      ADD_FAILURE() << size;
    } catch (const ContractError& error) {
      EXPECT_EQ(error.kind(), ContractError::Kind::invalidProofChallenge) << size;
    }
  }
  EXPECT_EQ(connects, 0);
}

// A stand-in service on a socket pair that answers as it is told.
class SealedExecutorKeyBrokerDeadlineTest : public ::testing::Test {
 protected:
  // Also called by hand for each row of the table test, since one pair of sockets serves a single
  // call.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    clientEnd_.reset(fds[0]);
    serviceEnd_.reset(fds[1]);
  }
  void serve(std::function<void(xpc::ReplyHandle&)> answer) {
    service_ = xpc::Connection::openService(
        std::move(serviceEnd_), computeServiceMethodTableHash(),
        [this, answer](const std::string&, xpc::Message, xpc::ReplyHandle reply) {
          // Counted before answering, because failureOf() polls calls_ to learn that the request
          // has arrived.
          ++calls_;
          answer(reply);
          // An unanswered handle is moved into held_ so that it outlives this handler and the
          // request stays open.
          if (!reply.answered()) held_.push_back(std::move(reply));
        });
  }
  SealedExecutorKeyBroker broker() {
    // Moves the client end out, so a broker can connect once per SetUp.
    return SealedExecutorKeyBroker([this] { return std::move(clientEnd_); }, xpc::PeerRequirement::sameUser(), clock_);
  }
  // Runs the task on io_ and returns its exception, or null if it succeeded. It waits up to 500
  // rounds of 2 ms for the request to arrive and a sleeper to stand on the clock, because time
  // advanced earlier would not count towards the call's deadline. Then it moves the clock by
  // advanceBy in all, pausing shortOfIt before the end when that is set.
  template <class T>
  std::exception_ptr failureOf(asio::awaitable<T> task, std::chrono::milliseconds advanceBy,
                               std::chrono::milliseconds shortOfIt = 0ms) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, auto&&...) {
      failure = e;
      done = true;
    });
    // The hello waits on the same clock: the call's own deadline stands once
    // the call has reached the service.
    for (int i = 0; i < 500 && (calls_ == 0 || clock_->sleeperCount() == 0) && !done; ++i) {
      exec::testing::drain(io_);
      std::this_thread::sleep_for(2ms);
    }
    // With 30 s and 1 ms the clock first moves 29.999 s. The 50 rounds give a call that ends too
    // early time to show it, and the last 1 ms then reaches the deadline.
    if (shortOfIt > 0ms) {
      clock_->advance(advanceBy - shortOfIt);
      for (int i = 0; i < 50; ++i) {
        exec::testing::drain(io_);
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_FALSE(done) << "ended before the deadline";
      advanceBy = shortOfIt;
    }
    clock_->advance(advanceBy);
    for (int i = 0; i < 1000 && !done; ++i) {
      exec::testing::drain(io_);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(done);
    return failure;
  }

  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  posix::UniqueFd clientEnd_, serviceEnd_;
  std::shared_ptr<xpc::Connection> service_;
  std::vector<xpc::ReplyHandle> held_;
  std::atomic<int> calls_{0};
};

TEST_F(SealedExecutorKeyBrokerDeadlineTest, AHungServiceEndsTheCallAtTheDeadline) {
  serve([](xpc::ReplyHandle&) {});  // never answers
  auto keyBroker = broker();
  // One tick short of the deadline the call still waits; at it, it ends.
  auto failure = failureOf(keyBroker.registration(), SealedExecutorKeyBroker::kCallDeadline, 1ms);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ContractError& error) {
    EXPECT_EQ(error.kind(), ContractError::Kind::keyUnavailable);
  }
}

TEST_F(SealedExecutorKeyBrokerDeadlineTest, EmptyAnswersAndServiceErrors) {
  struct Row {
    std::function<void(xpc::ReplyHandle&)> answer;
    bool proof;
    std::function<void(std::exception_ptr)> check;
  };
  const auto contract = [](ContractError::Kind kind) {
    return [kind](std::exception_ptr failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const ContractError& error) {
        EXPECT_EQ(error.kind(), kind);
      } catch (...) {
        ADD_FAILURE() << "another error";
      }
    };
  };
  const auto bytes = [](std::string text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  const Row rows[] = {
      {[](xpc::ReplyHandle& r) { r.reply({}); }, false, contract(ContractError::Kind::invalidRegistration)},
      {[](xpc::ReplyHandle& r) { r.reply({}); }, true, contract(ContractError::Kind::keyUnavailable)},
      {[&](xpc::ReplyHandle& r) {
         xpc::Message m;
         // Parses as JSON but holds one field, so the refusal comes from reading or validating the
         // record.
         m.blobs.push_back(bytes("{\"executor_profile_id\":\"x\"}"));
         r.reply(std::move(m));
       },
       false, contract(ContractError::Kind::invalidRegistration)},
      {[&](xpc::ReplyHandle& r) {
         xpc::Message m;
         // The header announces 7 content bytes but 6 follow, so this is not valid DER.
         m.blobs.push_back(std::vector<std::uint8_t>{0x30, 0x07, 1, 2, 3, 4, 5, 6});
         r.reply(std::move(m));
       },
       true, contract(ContractError::Kind::invalidProofSignature)},
      {[](xpc::ReplyHandle& r) { r.fail("ComputeServiceErrorDomain", 1, "busy"); }, false,
       [](std::exception_ptr failure) {
         try {
           std::rethrow_exception(failure);
         } catch (const xpc::IpcError& error) {
           // The domain and code given to r.fail() come through unchanged, not turned into a
           // contract error.
           EXPECT_EQ(error.code(), 1);
           EXPECT_EQ(error.domain(), "ComputeServiceErrorDomain");
         }
       }},
  };
  for (const Row& row : rows) {
    SetUp();
    serve(row.answer);
    auto keyBroker = broker();
    // The right length, so the request goes out and the answer decides the result.
    const std::vector<std::uint8_t> challenge(32, 7);
    // The clock is advanced by 0 ms, so keyUnavailable in the second row comes from the empty
    // answer and not from the deadline.
    auto failure = row.proof ? failureOf(keyBroker.proofSignature(challenge), 0ms)
                             : failureOf(keyBroker.registration(), 0ms);
    ASSERT_TRUE(failure);
    row.check(failure);
    service_->invalidate();
  }
}

}  // namespace sealed_executor_key_broker_test
}  // namespace tolvane
