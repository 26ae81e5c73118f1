/*
 * Drives a compute service over a socket pair and checks what a client sees of it and what it does
 * to the process: answers, refusals, polls, claim release and recorded exits. Most tests send one
 * scripted job, hold it at a promise while they cancel, poll or disconnect, then let it finish and
 * look at the reply, the process gate and the exit list. A claim counts as completed after the
 * client has closed its end, so tests that expect a release invalidate the client first and then
 * wait. Exits are recorded instead of carried out, which lets a test go on after the process would
 * have ended. The last test builds two sessions on one gate to show that their steps do not block
 * each other.
 */
#include "compute-service/compute_service.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/compute_service_process_gate.h"
#include "compute-service/compute_service_test_support.h"
#include "compute-service/resident_model_store.h"
#include "compute-service/scratch_guard.h"
#include "compute-service/sealed_executor_key_store.h"
#include "platform/crypto/p256.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace compute_service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one method with an entry in the fixture's job table; a test that calls another execute
// method exercises the refusal path instead.
constexpr char kJob[] = "executeCPUBench:reply:";

// What the test job does once the test lets it finish.
struct JobScript {
  // Good for one run per script: the job takes its future with get_future, which throws when
  // called a second time. It may be set before the job gets there, because the promise keeps the
  // value.
  std::promise<void> go;
  std::promise<void> startedPromise;
  // Must stay declared after startedPromise, since members are initialised in declaration order
  // and this one takes its future from it. Being shared, it can be waited on more than once.
  std::shared_future<void> started;
  // Sampled once, right after go is released, so a stop has to be requested before the test sets
  // go to be seen here.
  std::atomic<bool> stopped{false};
  // These plain fields are read by the service's threads without a lock, so a test sets them
  // before it sends the call.
  int answers = 1;
  bool keepModel = false;
  bool writesPrivateFile = false;
  std::string text;  // recorded as streamed text before the answer
  JobScript() : started(startedPromise.get_future().share()) {}
};

// One admitted connection over a real socket pair: the service end runs a
// ComputeService with a test job, the exits of the process are recorded.
class ComputeServiceTest : public ::testing::Test {
 protected:
  // Installs the scripted job and opens the session. The job captures the script by shared
  // pointer, so a job still blocked when the test ends does not lose the promises it waits on.
  void SetUp() override {
    auto jobs = std::make_shared<ComputeService::JobTable>();
    (*jobs)[kJob] = [script = script_](const std::shared_ptr<ComputeService>& service, xpc::Message,
                                       xpc::ReplyHandle reply) {
      // The claim is taken before anything is started; when it is refused the caller gets busy and
      // the script's single-use promises stay untouched.
      if (!service->claimExecution(script->keepModel)) return ComputeService::answerBusy(reply);
      service->setTextTaskID("task-1");
      service->setProgressTaskID("task-1");
      // Sharing the handle keeps the lambda copyable, and lets a script with two answers use the
      // same handle twice.
      auto shared = std::make_shared<xpc::ReplyHandle>(std::move(reply));
      // Held weakly so that a waiting job does not keep the service alive; the job locks it after
      // go and gives up without answering if the service is gone.
      std::weak_ptr<ComputeService> weak = service;
      service->startExecution([weak, script, shared](std::stop_token stop) {
        script->startedPromise.set_value();
        script->go.get_future().wait();
        // Recorded before the service is locked, so the cancel tests can see the stop even when
        // the service has already been destroyed.
        script->stopped = stop.stop_requested();
        auto self = weak.lock();
        if (!self) return;
        std::optional<fs::path> privateFile;
        // The file is written into the private scratch and handed over with the answer, which
        // gives the cleanup something to remove.
        if (script->writesPrivateFile) {
          privateFile = ComputeServicePrivateScratch::directory() / "result.bin";
          std::ofstream(*privateFile) << "result";
        }
        if (script->keepModel) self->markKeepsResidentModel();
        if (!script->text.empty()) self->recordText(script->text);
        // With answers at 2 this sends "done 0" and then "done 1" on the same reply handle; the
        // second is the misuse that one of the tests provokes.
        for (int i = 0; i < script->answers; ++i) {
          xpc::Message message;
          const std::string data = "done " + std::to_string(i);
          message.blobs.emplace_back(data.begin(), data.end());
          self->answer(*shared, std::move(message), {}, privateFile);
        }
      });
    };
    session_ = std::make_unique<testing::FrameSession>(std::move(jobs));
    gate_ = session_->gate;
    service_ = session_->service;
    server_ = session_->server;
    client_ = session_->client;
    exits_ = session_->exits;
  }

  void TearDown() override {
    // Ends the session while the fixture still holds its environment and script. Members are
    // destroyed in reverse order, so the environment with the scratch and key folders goes last.
    session_.reset();
  }

  // The exits recorded once `count` are there or the time is up.
  std::vector<int> waitForExits(std::size_t count, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(exits_->mutex);
    // On a timeout the list is returned as it stands, so a missing exit shows up as a failed
    // comparison and not as a hang.
    exits_->changed.wait_for(lock, timeout, [&] { return exits_->statuses.size() >= count; });
    return exits_->statuses;
  }
  std::vector<int> exits() {
    std::lock_guard lock(exits_->mutex);
    return exits_->statuses;
  }
  int completedClaims() {
    return gate_->read([](const ProcessGateState& state) { return state.completedClaims(); });
  }
  // Polls the gate 200 times at 10 ms, about two seconds in all, and returns false if the count is
  // not reached.
  bool waitForCompletedClaims(int count) {
    for (int i = 0; i < 200; ++i) {
      if (completedClaims() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A reply without a blob reads as "<nil>", which keeps it apart from a blob that is present but
  // empty.
  static std::string text(const xpc::Message& message) {
    return message.blobs.empty() ? "<nil>" : std::string(message.blobs[0].begin(), message.blobs[0].end());
  }
  // Consumes the future, so it can be used once per reply. 0 means a normal answer; exceptions
  // other than IpcError pass through and fail the test.
  static int errorCode(std::future<xpc::Message>& reply) {
    try {
      reply.get();
      return 0;
    } catch (const xpc::IpcError& error) {
      return error.code();
    }
  }
  std::string poll(const std::string& method, const std::string& taskID, std::optional<std::int64_t> after = {}) {
    xpc::Message args;
    args.fields["taskID"] = taskID;
    // Left out of the message when absent, since a progress poll has no position, unlike a text
    // poll.
    if (after) args.fields["after"] = *after;
    return text(client_->call(method, std::move(args)).get());
  }
  std::string textPoll(const std::string& taskID, std::int64_t after) {
    return poll("executionText:after:reply:", taskID, after);
  }

  // TMPDIR, scratch and key folder first: the session's claim checks them.
  testing::FrameEnvironment environment_;
  std::shared_ptr<JobScript> script_ = std::make_shared<JobScript>();
  std::unique_ptr<testing::FrameSession> session_;
  std::shared_ptr<ComputeServiceProcessGate> gate_;
  std::shared_ptr<ComputeService> service_;
  std::shared_ptr<xpc::Connection> server_;
  std::shared_ptr<xpc::Connection> client_;
  std::shared_ptr<testing::ExitRecord> exits_;
};

TEST_F(ComputeServiceTest, ARequestIsAnsweredOnceCleanedUpAndReleasedAfterThePeerCloses) {
  script_->writesPrivateFile = true;
  auto reply = client_->call(kJob);
  script_->go.set_value();
  EXPECT_EQ(text(reply.get()), "done 0");
  const fs::path scratch = ComputeServicePrivateScratch::directory();
  EXPECT_EQ(completedClaims(), 0) << "the claim waits for the peer to close";
  client_->invalidate();
  ASSERT_TRUE(waitForCompletedClaims(1));
  EXPECT_TRUE(fs::is_empty(scratch)) << "private files are removed after the answer";
  EXPECT_TRUE(exits().empty()) << "inside the start window the process stays";
}

TEST_F(ComputeServiceTest, AFailedScrubRetiresTheProcessOnceTheClaimIsFinalised) {
  auto reply = client_->call(kJob);
  // The job must hold its claim before the scratch is swapped, because claiming checks the scratch
  // and would otherwise meet the link.
  script_->started.wait();
  // The scratch root replaced by a link: the scrub after the claim must fail.
  testing::TempDir outside("compute-service-outside");
  const fs::path scratch = ComputeServicePrivateScratch::directory();
  fs::remove_all(scratch);
  fs::create_directory_symlink(outside.path(), scratch);
  script_->go.set_value();
  EXPECT_EQ(text(reply.get()), "done 0");
  client_->invalidate();
  EXPECT_EQ(waitForExits(1), std::vector<int>{1});
  // Read without waiting, so the claim has to be counted before the exit is recorded.
  EXPECT_EQ(completedClaims(), 1) << "released as failed, not dropped";
}

TEST_F(ComputeServiceTest, ASecondRequestOnTheConnectionIsBusy) {
  auto first = client_->call(kJob);
  // Without this wait the test would not know that the first request already holds the claim.
  script_->started.wait();
  auto second = client_->call(kJob);
  EXPECT_EQ(errorCode(second), static_cast<int>(ComputeServiceError::busy));
  script_->go.set_value();
  EXPECT_EQ(text(first.get()), "done 0");
  // This method has no job in the table, yet the answer is busy and not unsupportedRunner: the
  // connection's used-up request counts first, even after its answer.
  auto third = client_->call("execute:reply:");
  EXPECT_EQ(errorCode(third), static_cast<int>(ComputeServiceError::busy));
  client_->invalidate();
  ASSERT_TRUE(waitForCompletedClaims(1));
  EXPECT_TRUE(exits().empty());
}

TEST_F(ComputeServiceTest, ASecondAnswerRetiresTheProcessInsteadOfReplying) {
  script_->answers = 2;
  auto reply = client_->call(kJob);
  script_->go.set_value();
  EXPECT_EQ(text(reply.get()), "done 0");
  EXPECT_EQ(waitForExits(1), std::vector<int>{1});
}

TEST_F(ComputeServiceTest, APeerThatDoesNotCloseWithinThreeSecondsOfTheAnswerRetiresTheProcess) {
  auto reply = client_->call(kJob);
  script_->go.set_value();
  reply.get();
  const auto answered = std::chrono::steady_clock::now();
  // The default two seconds would run out before the three-second limit, hence the longer wait.
  EXPECT_EQ(waitForExits(1, 5s), std::vector<int>{1});
  // The clock is read after the reply has arrived, later than the service's own start of the wait,
  // so 100 ms of slack is allowed.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 2900ms);
  EXPECT_EQ(completedClaims(), 0);
}

TEST_F(ComputeServiceTest, ThePeerLeavingWhileTheJobRunsCancelsItAndRetires) {
  auto reply = client_->call(kJob);
  script_->started.wait();
  client_->invalidate();
  // The exit is awaited while the job is still held, which shows that retiring does not wait for
  // the job to return. It also puts the stop request ahead of go.
  EXPECT_EQ(waitForExits(1), std::vector<int>{1});
  script_->go.set_value();
  for (int i = 0; i < 100 && !script_->stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(script_->stopped);
}

// The job never starts here. Closing an unused connection retires with status 1, whereas closing
// after a refused method completes the claim and keeps the process.
TEST_F(ComputeServiceTest, AConnectionClosedWithoutARequestRetiresTheProcess) {
  client_->invalidate();
  EXPECT_EQ(waitForExits(1), std::vector<int>{1});
}

TEST_F(ComputeServiceTest, CancelOfARunningRequestEndsTheProcessWithStatusZero) {
  xpc::Message early;
  early.fields["taskID"] = "task-1";
  client_->sendOneWay("cancel:", std::move(early));
  auto reply = client_->call(kJob);
  script_->started.wait();
  // The early cancel was sent first and messages are handled in order, so a started job proves
  // that it has been dealt with.
  EXPECT_TRUE(exits().empty()) << "a cancel before any request is ignored";
  xpc::Message cancel;
  // Differs from the job's "task-1" on purpose: outside a chat batch the id does not decide
  // whether the cancel takes effect.
  cancel.fields["taskID"] = "any id";
  client_->sendOneWay("cancel:", std::move(cancel));
  EXPECT_EQ(waitForExits(1), std::vector<int>{0});
  script_->go.set_value();
  for (int i = 0; i < 100 && !script_->stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(script_->stopped);
}

TEST_F(ComputeServiceTest, CancelOfAChatRowEndsOnlyThatRowsTask) {
  auto reply = client_->call(kJob);
  script_->started.wait();
  // Turns the running request into a batch row, for which a cancel requests a stop but leaves the
  // process, which other rows may share, running.
  service_->setBatchRow(true);
  xpc::Message cancel;
  cancel.fields["taskID"] = "task-1";
  client_->sendOneWay("cancel:", std::move(cancel));
  poll("executionProgress:reply:", "task-1");  // calls are handled in order: the cancel is through
  script_->go.set_value();
  // The scripted job answers even when stopped, so the reply still arrives and shows that the
  // connection survived the cancel.
  EXPECT_EQ(text(reply.get()), "done 0");
  EXPECT_TRUE(script_->stopped);
  EXPECT_TRUE(exits().empty());
}

TEST_F(ComputeServiceTest, ARequestThatDoesNotKeepItsModelEvictsTheResidentOne) {
  int evictions = 0;
  ResidentModelStore::shared().keep(std::make_shared<int>(1), ResidentModelStore::key("r", "m", "d"),
                                    [&] { ++evictions; });
  auto reply = client_->call(kJob);
  script_->go.set_value();
  reply.get();
  // Checked straight after the reply, so the eviction has to happen before the answer goes out,
  // not in the cleanup that follows it.
  EXPECT_EQ(evictions, 1);
  client_->invalidate();
  ASSERT_TRUE(waitForCompletedClaims(1));
  EXPECT_FALSE(gate_->read([](const ProcessGateState& state) { return state.residentUntil(); }).has_value());
}

TEST_F(ComputeServiceTest, ARequestThatKeepsItsModelMakesTheProcessResident) {
  script_->keepModel = true;
  // Tearing the fixture down evicts the model after this body has returned, so
  // the count must outlive the body.
  auto evictions = std::make_shared<int>(0);
  ResidentModelStore::shared().keep(std::make_shared<int>(1), ResidentModelStore::key("r", "m", "d"),
                                    [evictions] { ++*evictions; });
  auto reply = client_->call(kJob);
  script_->go.set_value();
  reply.get();
  client_->invalidate();
  ASSERT_TRUE(waitForCompletedClaims(1));
  EXPECT_EQ(*evictions, 0);
  // The gate gets a resident deadline when the claim completes, which is why the peer is closed
  // and the count awaited before this read.
  EXPECT_TRUE(gate_->read([](const ProcessGateState& state) { return state.residentUntil(); }).has_value());
}

TEST_F(ComputeServiceTest, ProgressPollsAnswerOnlyForTheJobsTaskOnceItReported) {
  auto reply = client_->call(kJob);
  script_->started.wait();
  EXPECT_EQ(poll("executionProgress:reply:", "task-1"), "<nil>") << "nothing reported yet";
  service_->reportProgress(XPCExecutionProgress{"denoise", 3, 20});
  EXPECT_EQ(poll("executionProgress:reply:", "other"), "<nil>");
  const auto progress = XPCExecutionProgress::accept(poll("executionProgress:reply:", "task-1"));
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(*progress, (XPCExecutionProgress{"denoise", 3, 20}));
  script_->go.set_value();
  reply.get();
}

TEST_F(ComputeServiceTest, TextPollsWalkTheChunksWithinTheirLimits) {
  // No request is needed: the text is recorded on the service directly. Three chunks give
  // positions 0 to 3, so after 1 returns the second and third, after 3 returns empty text with
  // next still 3, and after 4 lies past the end.
  service_->setTextTaskID("task-1");
  service_->recordText("Hello");
  service_->recordText(", ");
  service_->recordText("world");
  const struct {
    const char* taskID;
    std::int64_t after;
    const char* expected;
  } cases[] = {
      {"task-1", 0, R"({"next":3,"text":"Hello, world"})"},
      {"task-1", 1, R"({"next":3,"text":", world"})"},
      {"task-1", 3, R"({"next":3,"text":""})"},
      {"task-1", 4, "<nil>"},
      {"task-1", -1, "<nil>"},
      {"other", 0, "<nil>"},
  };
  for (const auto& c : cases) {
    const std::string answer = textPoll(c.taskID, c.after);
    if (std::string(c.expected) == "<nil>") {
      EXPECT_EQ(answer, "<nil>") << c.taskID << " " << c.after;
    } else {
      // Compared as parsed JSON, so the order of the keys does not matter.
      EXPECT_EQ(json::parse(answer), json::parse(c.expected)) << c.taskID << " " << c.after;
    }
  }
}

// The caller asks for the text of the last stretch after the answer: the
// cleanup that follows the answer must not take it away before the peer closes.
TEST_F(ComputeServiceTest, TextStaysReadableAfterTheAnswerUntilThePeerCloses) {
  script_->text = "last words";
  auto reply = client_->call(kJob);
  script_->go.set_value();
  EXPECT_EQ(text(reply.get()), "done 0");
  // Twenty polls 10 ms apart cover about 200 ms, giving the cleanup time to run while the peer is
  // still connected.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(textPoll("task-1", 0), R"({"next":1,"text":"last words"})") << "poll " << i;
    std::this_thread::sleep_for(10ms);
  }
  client_->invalidate();
  ASSERT_TRUE(waitForCompletedClaims(1));
}

TEST_F(ComputeServiceTest, ATextPollAdvancesEvenOverAChunkLargerThanOneAnswer) {
  service_->setTextTaskID("task-1");
  // 100,000 bytes with two-byte characters: the split must not cut one.
  std::string large;
  for (int i = 0; i < 50'000; ++i) large += "\xc3\xa9";
  service_->recordText(large);
  service_->recordText("tail");
  std::string collected;
  std::int64_t next = 0;
  for (int polls = 0; polls < 10; ++polls) {
    const auto answer = XPCExecutionText::accept(textPoll("task-1", next), next);
    ASSERT_TRUE(answer.has_value());
    // An unchanged position means that everything has been read. The limit of ten polls stops a
    // position that keeps moving without reaching the end; the comparison below then fails.
    if (answer->next == next) break;
    collected += answer->text;
    next = answer->next;
  }
  EXPECT_EQ(collected, large + "tail");
}

TEST_F(ComputeServiceTest, TextRecordingEndsAtTheFirstChunkThatWouldPassTheCap) {
  service_->setTextTaskID("task-1");
  const std::string piece(60'000, 'a');
  std::size_t recorded = 0;
  // Fills up to the last whole piece that fits. With a cap of 150,000, for example, two pieces
  // make 120,000 bytes and the third, refused below, would pass it.
  while (recorded + piece.size() <= ComputeService::kMaxRecordedTextBytes) {
    service_->recordText(piece);
    recorded += piece.size();
  }
  service_->recordText(piece);  // passes the cap
  service_->recordText("b");    // would fit, but would leave a hole
  std::int64_t next = 0;
  std::size_t total = 0;
  bool sawB = false;
  for (;;) {
    const auto answer = XPCExecutionText::accept(textPoll("task-1", next), next);
    ASSERT_TRUE(answer.has_value());
    if (answer->next == next) break;
    total += answer->text.size();
    sawB = sawB || answer->text.find('b') != std::string::npos;
    next = answer->next;
  }
  // Equality shows that the piece over the cap was dropped whole and not cut to fit.
  EXPECT_EQ(total, recorded);
  EXPECT_FALSE(sawB);
}

TEST_F(ComputeServiceTest, MethodsWithoutAJobAnswerUnsupportedRunner) {
  auto reply = client_->call("executeWhisper:input:reply:");
  EXPECT_EQ(errorCode(reply), static_cast<int>(ComputeServiceError::unsupportedRunner));
  client_->invalidate();
  // A refused method still uses the connection's claim, so closing afterwards completes it
  // normally.
  ASSERT_TRUE(waitForCompletedClaims(1));
  EXPECT_TRUE(exits().empty());
}

TEST_F(ComputeServiceTest, KeyRegistrationAnswersThePublicKey) {
  auto reply = client_->call("sealedExecutorKeyRegistration:");
  const auto registration = SealedExecutorKeyRegistration::fromJson(json::parse(text(reply.get())));
  EXPECT_NO_THROW(registration.validate());
  EXPECT_EQ(registration, SealedExecutorKeyStore::registration());
  client_->invalidate();
  ASSERT_TRUE(waitForCompletedClaims(1));
}

TEST_F(ComputeServiceTest, KeyProofSignsA32ByteChallenge) {
  xpc::Message args;
  // 32 copies of the byte 0x5a, the same bytes the signature is checked against below.
  args.blobs.emplace_back(32, 0x5a);
  const auto signature = client_->call("sealedExecutorKeyProof:reply:", std::move(args)).get();
  ASSERT_EQ(signature.blobs.size(), 1u);
  // Loaded again after the call, so the check also fails if the store does not give back the key
  // that signed.
  const auto key = SealedExecutorKeyStore::loadOrCreatePrivateKey().publicKey();
  const std::vector<std::uint8_t> challenge(32, 0x5a);
  EXPECT_TRUE(key.isValidDerSignature(signature.blobs[0], challenge));
}

TEST_F(ComputeServiceTest, KeyProofRefusesAShortChallengeWithoutTouchingTheKey) {
  xpc::Message args;
  // One byte short of the required 32, the nearest length below it.
  args.blobs.emplace_back(31, 1);
  auto reply = client_->call("sealedExecutorKeyProof:reply:", std::move(args));
  try {
    reply.get();
    ADD_FAILURE() << "signed a 31-byte challenge";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.domain(), kSealedExecutorKeyContractErrorDomain);
    EXPECT_EQ(error.code(), static_cast<int>(SealedExecutorKeyContractError::Kind::invalidProofChallenge));
  }
  // The environment starts with no key file, so its absence shows that the length was checked
  // before a key was created.
  EXPECT_FALSE(fs::exists(SealedExecutorKeyStore::keyFile()));
}

// A request's steps run on its own strand of the workers, never on the IPC
// thread: one whose step blocks (a clean-up, the key file under its lock)
// holds no other connection of the process.
TEST(ComputeServiceStrandTest, ABlockedStepOfOneRequestHoldsNoOtherConnection) {
  auto mayGoOn = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  auto jobs = std::make_shared<ComputeService::JobTable>();
  (*jobs)[kJob] = [goOn = mayGoOn->get_future().share(), entered](const std::shared_ptr<ComputeService>&,
                                                                  xpc::Message, xpc::ReplyHandle reply) {
    entered->set_value();
    // Bounded so that a failing test cannot block a worker forever, yet longer than the 10-second
    // poll below: a poll answered in time was answered while this step was still held.
    goOn.wait_for(30s);
    ComputeService::answerBusy(reply);
  };
  testing::FrameSession blocked(jobs);
  // Shares the gate and exit record of the first session, as two connections of one process would,
  // but has a claim token of its own.
  testing::FrameSession other(blocked.gate, blocked.exits, ClaimToken{999'999}, jobs);
  auto stuck = blocked.client->call(kJob);
  ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
  xpc::Message args;
  args.fields["taskID"] = "task-1";
  auto poll = other.client->call("executionProgress:reply:", std::move(args));
  // Just the arrival counts here; what the poll answers is not looked at.
  EXPECT_EQ(poll.wait_for(10s), std::future_status::ready) << "the other connection waits for the blocked step";
  mayGoOn->set_value();
  EXPECT_EQ(testing::FrameSession::outcomeOf(std::move(stuck)).code, static_cast<int>(ComputeServiceError::busy));
}

}  // namespace compute_service_test
}  // namespace tolvane
