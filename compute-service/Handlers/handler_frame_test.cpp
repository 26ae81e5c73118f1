/*
 * Drives the plain and the sealed frame through whole calls. A test puts handlers in a method
 * table, or takes the service's own, opens a FrameSession on it, calls a method by its selector
 * and checks the reply, or the domain and code of the error. Handlers built here have small
 * decoders and workers, which record what they saw in locals or shared vectors that the test reads
 * once the worker is done. The plain frame removes its files after the reply has left, so tests
 * poll for that removal, while sealed plaintext must already be gone when the reply arrives.
 */
#include "compute-service/Handlers/handler_frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "app/Execution/cpu_benchmark_contract.h"
#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_text_contracts.h"
#include "compute-service/Handlers/cpu_bench_handlers.h"
#include "compute-service/compute_service_test_support.h"
#include "compute-service/Handlers/job_table.h"
#include "compute-service/Handlers/private_files.h"
#include "platform/crypto/random.h"
#include "platform/json/strict_json.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::handlers {
namespace {

namespace fs = std::filesystem;
using testing::FrameEnvironment;
using testing::FrameSession;
using namespace std::chrono_literals;

constexpr char kCPUBench[] = "executeCPUBench:reply:";
constexpr char kSealedCPUBench[] = "executeSealedCPUBench:reply:";
// Several tests register their own handler under this selector, so what it runs depends on the
// table given to the session.
constexpr char kInputKind[] = "executeMLXBgRemove:input:reply:";
constexpr char kServiceDomain[] = "TolvaneComputeService.ComputeServiceError";
constexpr char kCopyDomain[] = "TolvaneComputeService.PrivateInputCopyError";

// Works on a copy of the service's table, so a handler put in by one test does not show up in
// another. A method that already exists is replaced; the rest keep their usual handlers.
std::shared_ptr<ComputeService::JobTable> tableWith(std::map<std::string, ComputeService::JobHandler> extra) {
  auto table = std::make_shared<ComputeService::JobTable>(*computeServiceJobTable());
  for (auto& [method, handler] : extra) (*table)[method] = std::move(handler);
  return table;
}

// The stream is a temporary that closes at the end of its statement, so the content is on file
// before the path is returned and a size check or open() sees exactly `bytes` bytes.
fs::path writeFile(const fs::path& path, std::size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  return path;
}

// Opening read-only also succeeds for a directory, which is how the directory case gets a
// descriptor to hand over. A second file has to be appended after this one, since position decides
// which input rule applies.
xpc::Message withFile(const std::string& json, const fs::path& path) {
  xpc::Message args = FrameSession::request(json);
  args.fds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return args;
}

// A listing that fails comes back as one entry "?", so a comparison with the empty list fails
// instead of passing by mistake.
std::vector<std::string> scratchEntries() {
  return ComputeServiceScratchGuard::list(FrameEnvironment::scratch()).value_or(std::vector<std::string>{"?"});
}

// A kind with one copied input whose worker the test supplies.
PlainKind inputKind(PlainWorker worker, std::uint64_t cap = 16, InputFailures failures = InputFailures::passThrough) {
  PlainKind kind;
  // The purpose and the extension both end up in the copy's file name: "bgremove" gives
  // tv-xpc-bgremove-input-… and "bin" gives .bin.
  kind.inputs = {InputRule{InputRule::Mode::privateCopy, cap, "bin", "bgremove"}};
  kind.inputFailures = failures;
  // Reached only when `failures` asks for translation; with passThrough the copy error goes out
  // unchanged. The caller then sees XPCCPUBenchContractError with code 2.
  kind.raiseInputTooLarge = [] { contracts::raise(XPCCPUBenchContractError::malformedResponse); };
  kind.decode = [worker](std::string_view data) {
    const auto object = json::parse(std::string(data));
    // A "refuse" key takes the RequestRefused path, which answers with this very error. Text that
    // does not parse throws from json::parse instead and ends as malformedRequest.
    if (object.contains("refuse")) throw RequestRefused{DomainError("TestContractError", 2, "refused")};
    // The empty members are, in order, the idle seconds, the text task id, the progress task id
    // and the file extensions. No extension is needed here because the input rule names its own.
    return PlainJob{worker, {}, {}, {}, {}};
  };
  return kind;
}

// Without an output file this makes a data reply: the JSON alone and no descriptor.
JobResult okResult(const std::vector<JobInput>&, const JobContext&) { return {R"({"ok":true})", std::nullopt}; }

// GoogleTest builds a new fixture for each test, so the environment is in place before the body
// starts and outlives the sessions and tables, which are locals of the body.
class PlainHandlerTest : public ::testing::Test {
 protected:
  FrameEnvironment environment_;
};

// Two copied inputs whose failures are each the kind's own error: the
// upscale methods' payload and weights.
TEST_F(PlainHandlerTest, EachInputFailsWithItsOwnErrorAndLeavesNoCopy) {
  PlainKind kind;
  // The two rules differ in cap (16 and 8 bytes) and in the error they throw, so the reply tells
  // which input failed. A rule's own raiseOnFailure is used in place of the kind's inputFailures
  // setting.
  kind.inputs = {InputRule{InputRule::Mode::privateCopy, 16, "bin", "upscale", [] { throw DomainError("First", 4, ""); }},
                 InputRule{InputRule::Mode::privateCopy, 8, "safetensors", "upscale-model",
                           [] { throw DomainError("Second", 5, ""); }}};
  kind.decode = [](std::string_view) { return PlainJob{okResult, {}, {}, {}, {}}; };
  const auto table = tableWith({{"executeCoreMLUpscale:input:model:reply:", plainHandler(kind)}});
  const fs::path folder = environment_.tmp() / "two-inputs";
  fs::create_directories(folder);
  // The order of the descriptors must match the order of kind.inputs: the first is held to the
  // 16-byte rule, the second to the 8-byte rule.
  const auto twoFiles = [&](std::size_t first, std::size_t second) {
    xpc::Message args = withFile("{}", writeFile(folder / ("a" + std::to_string(first)), first));
    args.fds.emplace_back(::open(writeFile(folder / ("b" + std::to_string(second)), second).c_str(), O_RDONLY | O_CLOEXEC));
    return args;
  };
  struct Case {
    std::size_t first, second;
    std::string domain;  // empty: the job runs
    int code;
  };
  // 16 + 8 sits exactly on both caps and runs. One byte more on either side, 17 or 9, fails with
  // that input's error, and so does an empty file, so the accepted sizes are 1 to 16 and 1 to 8.
  const Case cases[] = {{16, 8, "", 0}, {17, 8, "First", 4}, {16, 9, "Second", 5}, {0, 8, "First", 4}, {16, 0, "Second", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second));
    FrameSession session(table);
    const auto outcome = session.call("executeCoreMLUpscale:input:model:reply:", twoFiles(c.first, c.second));
    // A reply is expected exactly when the case names no domain.
    EXPECT_EQ(outcome.message.has_value(), c.domain.empty());
    if (!c.domain.empty()) {
      EXPECT_EQ(outcome.domain, c.domain);
      EXPECT_EQ(outcome.code, c.code);
    }
    EXPECT_EQ(scratchEntries(), std::vector<std::string>{}) << "no private copy survives";
  }
}

TEST_F(PlainHandlerTest, CPUBenchRepliesItsValidatedResponse) {
  FrameSession session(computeServiceJobTable());
  const auto outcome = session.call(kCPUBench, FrameSession::request(R"({"task_id":"task-7"})"));
  ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
  const auto response = XPCCPUBenchResponse::fromJson(json::parse(outcome.text()));
  EXPECT_NO_THROW(response.validate());
  EXPECT_EQ(response.taskID, "task-7");
  // The figures travel as a JSON text inside the response record, so they need a second parse.
  const auto figures = json::parse(response.inlineResultJSON);
  EXPECT_EQ(figures.at("task_id"), "task-7");
  EXPECT_EQ(figures.at("matrix_size"), 256);
  EXPECT_EQ(figures.at("engine_used"), "cpu_bench");
  // The tolerance accepts 4,227,072 to 4,227,200, so small floating-point differences in the sum
  // do not fail the test.
  EXPECT_NEAR(figures.at("checksum").get<double>(), 4'227'136.0, 64.0);
}

// Every refusal and failure of the plain frame, each on a fresh connection.
TEST_F(PlainHandlerTest, ErrorsReachTheCallerWithTheirDomainAndCode) {
  const fs::path folder = environment_.tmp() / "inputs";
  fs::create_directories(folder / "a-directory");
  const fs::path empty = writeFile(folder / "empty", 0);
  // One byte above the 16-byte default cap of inputKind.
  const fs::path overCap = writeFile(folder / "over", 17);
  // The return type has to be spelled out: the body only raises, so a deduced type would be void
  // and the lambda would not fit PlainWorker.
  auto failing = [](const std::vector<JobInput>&, const JobContext&) -> JobResult {
    contracts::raise(XPCCPUBenchContractError::malformedResponse);
  };
  // The same kind under three selectors: a working worker, a failing worker, and a working one
  // whose oversize input is translated by tooLargeOnly.
  const auto table = tableWith({{kInputKind, plainHandler(inputKind(okResult))},
                                {"executeWhisper:input:reply:", plainHandler(inputKind(failing))},
                                {"executeParakeetASR:input:reply:",
                                 plainHandler(inputKind(okResult, 16, InputFailures::tooLargeOnly))}});
  struct Case {
    const char* name;
    const char* method;
    // A factory rather than a message, so that files are opened and messages built when the case
    // runs, one for each call.
    std::function<xpc::Message()> args;
    std::string domain;
    int code;
  };
  // Some rows also prove an order. "validation refused" hands over the empty file and still gets
  // TestContractError, so the decoder's refusal comes before the input is examined. The 17-byte
  // file is used twice: passThrough reports the copy error with code 0, tooLargeOnly turns the
  // same failure into the kind's error with code 2.
  const std::vector<Case> cases = {
      {"not JSON", kCPUBench, [] { return FrameSession::request("{"); }, kServiceDomain, 1},
      {"extra key", kCPUBench, [] { return FrameSession::request(R"({"task_id":"t","x":1})"); }, kServiceDomain, 1},
      {"invalid task id", kCPUBench, [] { return FrameSession::request(R"({"task_id":"a b"})"); }, kServiceDomain, 1},
      {"no request data", kCPUBench, [] { return xpc::Message{}; }, kServiceDomain, 1},
      {"missing input handle", kInputKind, [] { return FrameSession::request("{}"); }, kServiceDomain, 1},
      {"validation refused", kInputKind, [&] { return withFile(R"({"refuse":1})", empty); }, "TestContractError", 2},
      {"empty input", kInputKind, [&] { return withFile("{}", empty); }, kCopyDomain, 0},
      {"directory input", kInputKind, [&] { return withFile("{}", folder / "a-directory"); }, kCopyDomain, 0},
      {"input one byte over", kInputKind, [&] { return withFile("{}", overCap); }, kCopyDomain, 0},
      {"over cap, kind's own error", "executeParakeetASR:input:reply:", [&] { return withFile("{}", overCap); },
       "XPCCPUBenchContractError", 2},
      {"worker error", "executeWhisper:input:reply:", [&] { return withFile("{}", writeFile(folder / "w", 3)); },
       "XPCCPUBenchContractError", 2},
      {"job without worker", "executeVideoGeneration:reply:", [] { return FrameSession::request("{}"); }, kServiceDomain,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSession session(table);
    const auto outcome = session.call(c.method, c.args());
    EXPECT_FALSE(outcome.message);
    EXPECT_EQ(outcome.domain, c.domain);
    EXPECT_EQ(outcome.code, c.code);
  }
  EXPECT_EQ(scratchEntries(), std::vector<std::string>{}) << "no private copy survives a refusal";
}

TEST_F(PlainHandlerTest, AFileExactlyAtItsCapIsCopiedAndRemovedAfterTheReply) {
  const fs::path input = writeFile(environment_.tmp() / "input", 16);
  std::atomic<bool> sawCopy{false};
  // Written by the worker and read by the test only after the reply, which the frame sends once
  // the worker has returned.
  fs::path copied;
  auto worker = [&](const std::vector<JobInput>& inputs, const JobContext&) {
    copied = inputs.at(0).file;
    // The copy has to be inspected inside the worker, as the frame removes it after the reply. The
    // permissions must be exactly read and write for the owner: a further bit for group or others
    // fails the comparison.
    sawCopy = fs::file_size(copied) == 16 && copied.parent_path() == FrameEnvironment::scratch() &&
              (fs::status(copied).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write);
    // okResult ignores its context, so one without a service is enough here.
    return okResult(inputs, JobContext({}, {}, false, exec::systemClock()));
  };
  FrameSession session(tableWith({{kInputKind, plainHandler(inputKind(worker))}}));
  const auto outcome = session.call(kInputKind, withFile("{}", input));
  ASSERT_TRUE(outcome.message);
  EXPECT_TRUE(sawCopy);
  EXPECT_TRUE(copied.filename().string().starts_with("tv-xpc-bgremove-input-")) << copied;
  EXPECT_EQ(copied.extension(), ".bin");
  session.client->invalidate();
  // Removal follows the reply, so it may not have happened yet; the loop allows about two seconds
  // (200 steps of 10 ms) before the check decides.
  for (int i = 0; i < 200 && fs::exists(copied); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(copied));
}

TEST_F(PlainHandlerTest, AFileReplyHandsBackTheResultAndRemovesItAfterwards) {
  // Both nested lambdas hold this by reference, so it is declared before the session and outlives
  // the job that sets it.
  fs::path result;
  PlainKind kind;
  kind.decode = [&result](std::string_view) {
    return PlainJob{[&result](const std::vector<JobInput>&, const JobContext&) {
                      result = FrameEnvironment::scratch() / "result.bin";
                      std::ofstream(result) << "result bytes";
                      return JobResult{R"({"ok":true})", result};
                    },
                    {}, {}, {}, {}};
  };
  FrameSession session(tableWith({{"executeNeuralTTS:reply:", plainHandler(kind)}}));
  auto outcome = session.call("executeNeuralTTS:reply:", FrameSession::request("{}"));
  ASSERT_TRUE(outcome.message);
  ASSERT_EQ(outcome.message->fds.size(), 1u);
  char buffer[32] = {};
  // Reads through the descriptor that was handed back, which keeps working after the frame has
  // unlinked the file. A failed read gives -1 and is treated as an empty string, so the comparison
  // fails plainly.
  const ssize_t n = ::pread(outcome.message->fds[0].get(), buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "result bytes");
  for (int i = 0; i < 200 && fs::exists(result); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(result)) << "the result leaves the scratch once the reply is out";
}

TEST_F(PlainHandlerTest, APeerLeavingDuringTheWorkerGetsNoReplyAndLeavesNoFiles) {
  // These fix the order of events: `started` says the worker is running, `leave` lets it continue
  // once the client has gone, and `returned` says it is about to hand back its result.
  std::promise<void> started, leave, returned;
  auto left = leave.get_future().share();
  std::atomic<bool> stopSeen{false};
  const fs::path input = writeFile(environment_.tmp() / "input", 4);
  auto worker = [&](const std::vector<JobInput>&, const JobContext& context) {
    started.set_value();
    left.wait();
    // The loss of the peer reaches the stop token with some delay, so the worker waits up to about
    // two seconds for it.
    for (int i = 0; i < 200 && !context.stopToken().stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    stopSeen = context.stopToken().stop_requested();
    // The worker deliberately carries on after the stop and produces a file, so the frame has a
    // result it cannot deliver and must still remove.
    const fs::path out = FrameEnvironment::scratch() / "late-result";
    std::ofstream(out) << "late";
    returned.set_value();
    return JobResult{"{}", out};
  };
  FrameSession session(tableWith({{kInputKind, plainHandler(inputKind(worker))}}));
  // The call is left pending, so the test can disconnect while the worker is blocked.
  auto reply = session.client->call(kInputKind, withFile("{}", input));
  started.get_future().wait();
  // Must come before `leave` is set; otherwise the worker could finish while the client is still
  // connected and the reply would simply be delivered.
  session.client->invalidate();
  leave.set_value();
  // The first retirement ends a real process; the job's own late answer may ask again.
  EXPECT_EQ(session.exits->waitFor(1).at(0), 1) << "an undeliverable job retires the process";
  // stopSeen is stored before `returned` is set, so after this wait its value is final.
  returned.get_future().wait();
  EXPECT_TRUE(stopSeen);
  // Two files have to go: the private copy of the input and the late result.
  for (int i = 0; i < 200 && !scratchEntries().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(scratchEntries(), std::vector<std::string>{});
}

TEST_F(PlainHandlerTest, AKeptModelKindWhoseWorkerFailsLeavesNoModelResident) {
  // Puts a model in the process-wide store before the call, so the worker can tell whether the
  // claim left it there and the test can tell whether the failure dropped it.
  ResidentModelStore::shared().keep(std::make_shared<int>(1), ResidentModelStore::key("mlx_llm", "m", "d"), {});
  PlainKind kind;
  kind.keepsResidentModel = true;
  kind.decode = [](std::string_view) {
    return PlainJob{[](const std::vector<JobInput>&, const JobContext&) -> JobResult {
                      EXPECT_TRUE(ResidentModelStore::shared().holdsModel()) << "the claim kept it";
                      // Not a DomainError, so it reaches the caller under the UnexpectedError
                      // domain.
                      throw std::runtime_error("worker failed");
                    },
                    600.0, {}, {}, {}};
  };
  FrameSession session(tableWith({{"executeMLXEmbed:reply:", plainHandler(kind)}}));
  const auto outcome = session.call("executeMLXEmbed:reply:", FrameSession::request("{}"));
  EXPECT_EQ(outcome.domain, "TolvaneComputeService.UnexpectedError");
  // The job asked for 600 idle seconds, but a failed worker must leave nothing resident whatever
  // time was requested.
  EXPECT_FALSE(ResidentModelStore::shared().holdsModel());
}

TEST_F(PlainHandlerTest, ResidentIdleSecondsAreBoundedToAnHour) {
  using std::chrono::milliseconds, std::chrono::seconds;
  // Fractions survive (0.5 becomes 500 ms), and both 86,400 and 1e300 come out as 3600 s. The cap
  // has to apply before a conversion to an integer count, which 1e300 would overflow. NaN compares
  // false with everything, so it needs a path that ends at zero.
  const std::vector<std::pair<std::optional<double>, exec::Duration>> cases = {
      {std::nullopt, seconds(3600)}, {-5, seconds(0)},       {0, seconds(0)},
      {0.5, milliseconds(500)},      {600, seconds(600)},    {3600, seconds(3600)},
      {86'400, seconds(3600)},       {1e300, seconds(3600)}, {std::nan(""), seconds(0)}};
  for (const auto& [requested, stored] : cases) EXPECT_EQ(residentIdleFor(requested), stored) << requested.value_or(-1);
}

TEST_F(PlainHandlerTest, StreamedTextIsPollableWhileTheWorkerRuns) {
  // `recorded` tells the test that both chunks have been handed over; `finish` holds the worker so
  // that the poll happens while the job is still running.
  std::promise<void> recorded, finish;
  auto done = finish.get_future().share();
  PlainKind kind;
  kind.decode = [&](std::string_view) {
    return PlainJob{[&](const std::vector<JobInput>&, const JobContext& context) {
                      context.recordText("hello ");
                      context.recordText("world");
                      recorded.set_value();
                      done.wait();
                      return JobResult{"{}", std::nullopt};
                    },
                    {}, std::string("chat-1"), {}, {}};
  };
  FrameSession session(tableWith({{"executeMLXLLM:reply:", plainHandler(kind)}}));
  auto reply = session.client->call("executeMLXLLM:reply:", FrameSession::request("{}"));
  recorded.get_future().wait();
  xpc::Message poll;
  // Must equal the text task id the decoder returned, as the frame files the text under that id.
  poll.fields["taskID"] = "chat-1";
  poll.fields["after"] = 0;
  // Goes over the same session while the first call is still open. Reading from 0 gives both
  // chunks joined in the order they were recorded.
  const auto text = session.call("executionText:after:reply:", std::move(poll)).text();
  EXPECT_EQ(json::parse(text).at("text"), "hello world");
  finish.set_value();
  // Also keeps the promises alive long enough: the worker uses them by reference and has returned
  // by the time the reply arrives.
  EXPECT_NO_THROW(reply.get());
}

// ---- Sealed frame.

class SealedHandlerTest : public ::testing::Test {
 protected:
  // Task keys are sealed to the public half of the executor key that the service loads, and the
  // test signer is registered as router key so that its manifests verify. Members are built in
  // order of declaration, so environment_ already exists when the key is loaded here.
  SealedHandlerTest() : sealer_(SealedExecutorKeyStore::loadOrCreatePrivateKey().publicKey()) {
    sealer_.signer().trustAsRouterKey();
  }

  // The key and the manifest are kept next to the request because the test needs them to open the
  // sealed reply.
  struct Sealed {
    std::string request;
    crypto::Bytes dek;
    SealedExecutionManifest manifest;
  };
  // A sealed CPU benchmark request; `edit` changes the manifest before signing.
  Sealed cpuBench(const std::string& plaintext = "{}",
                  const std::function<void(SealedExecutionManifest&)>& edit = {}) {
    Sealed sealed;
    sealed.dek = crypto::randomBytes(32);
    // The counter gives every request in a test its own task id.
    const std::string taskID = "task-" + std::to_string(++counter_);
    const auto input = sealer_.encryptInput(crypto::asBytes(plaintext), sealed.dek, taskID, 65'536);
    sealed.manifest = sealer_.manifest(taskID, "cpu_bench", sealed.dek, input.descriptor, EnvelopeSignerNow());
    sealed.manifest.requiredTransport = "memory_messages";
    // These figures and the transport above are what the CPU benchmark accepts; the refusal cases
    // change one of them at a time.
    sealed.manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'112, 4'096};
    // Runs before signing, so an edited manifest still carries a valid signature and the call
    // fails on the edited value. The ciphertext is not made again: raising input.ciphertextBytes
    // by one makes the declared size disagree with the bytes sent.
    if (edit) edit(sealed.manifest);
    SealedXPCCPUBenchRequest request;
    request.signedManifestJSON = sealer_.sign(sealed.manifest.toJson());
    request.inputCiphertext = std::string(input.bytes.begin(), input.bytes.end());
    sealed.request = request.encode();
    return sealed;
  }
  static double EnvelopeSignerNow() { return testing::EnvelopeSigner::nowMs(); }

  FrameEnvironment environment_;
  testing::TestSealer sealer_;
  int counter_ = 0;
};

TEST_F(SealedHandlerTest, CPUBenchRepliesASealedResultOnlyTheCoordinatorOpens) {
  const auto sealed = cpuBench(R"({"payload":null})");
  FrameSession session(computeServiceJobTable());
  const auto outcome = session.call(kSealedCPUBench, FrameSession::request(sealed.request));
  ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
  const auto response = SealedXPCCPUBenchResponse::fromJson(json::parse(outcome.text()));
  EXPECT_EQ(response.taskID, sealed.manifest.taskID);
  EXPECT_EQ(response.engineUsed, "cpu_bench:sealed_xpc_v1");
  EXPECT_EQ(static_cast<std::int64_t>(response.outputCiphertext.size()), response.outputDescriptor.ciphertextBytes);
  // Decrypts with the key, task id and attempt of the request, so it also checks that the result
  // was sealed for this very task.
  const auto plaintext = sealer_.decryptOutput(crypto::asBytes(response.outputCiphertext), response.outputDescriptor,
                                               sealed.dek, sealed.manifest.taskID, sealed.manifest.attempt);
  const auto figures = json::parse(std::string(plaintext.begin(), plaintext.end()));
  EXPECT_EQ(figures.at("task_id"), sealed.manifest.taskID);
  EXPECT_EQ(figures.at("iterations"), 10);
  // "checksum" is a key of the plain figures, so finding it in the reply would mean that they had
  // left unencrypted.
  EXPECT_EQ(outcome.text().find("checksum"), std::string::npos) << "no plaintext in the reply";
}

TEST_F(SealedHandlerTest, RefusalsAndFailuresCarryTheirStepsError) {
  constexpr char kKind[] = "SealedXPCCPUBenchContractError";
  constexpr char kManifestShape[] = "TolvaneComputeService.SealedExecutionManifestContractError";
  const auto otherKey = crypto::P256PrivateKey::generate();
  struct Case {
    const char* name;
    // Called inside the loop, so each manifest takes its issue time just before it is sent.
    std::function<std::string()> request;
    std::string domain;
    int code;
  };
  // The domain shows which step refused. Chunks of 8,192 bytes already fail the manifest's shape
  // check, while 4,100 passes it and is refused by the kind's own rules. The payload row has a
  // sound manifest and fails only once its decrypted input is parsed, hence code 1 instead of 2.
  const std::vector<Case> cases = {
      {"not JSON", [] { return std::string("{"); }, kServiceDomain, 1},
      {"another workload", [&] { return cpuBench("{}", [](auto& m) { m.workloadID = "embedding"; }).request; }, kKind,
       2},
      // A model id or 8 KiB chunks: the manifest's own shape check refuses them first.
      {"a model id", [&] { return cpuBench("{}", [](auto& m) { m.modelID = "m"; }).request; }, kManifestShape, 0},
      {"file transport", [&] { return cpuBench("{}", [](auto& m) { m.requiredTransport = "sealed_file"; }).request; },
       kKind, 2},
      {"8 KiB output", [&] { return cpuBench("{}", [](auto& m) { m.output.maximumCiphertextBytes = 8'192; }).request; },
       kKind, 2},
      {"8 KiB chunks", [&] { return cpuBench("{}", [](auto& m) { m.output.chunkBytes = 8'192; }).request; },
       kManifestShape, 2},
      {"4,100-byte chunks", [&] { return cpuBench("{}", [](auto& m) { m.output.chunkBytes = 4'100; }).request; },
       kKind, 2},
      {"declared input one byte longer",
       [&] { return cpuBench("{}", [](auto& m) { m.input.ciphertextBytes += 1; }).request; }, kKind, 2},
      {"payload with a key", [&] { return cpuBench(R"({"payload":{"a":1}})").request; }, kKind, 1},

      {"expired", [&] { return cpuBench("{}", [](auto& m) { m.expiresAt = m.issuedAt + std::chrono::duration<double, std::milli>(1); }).request; },
       "TolvaneComputeService.SealedExecutionManifestVerifier.VerifyError", 4},
      {"task key for another executor",
       [&] {
         // Seals a different random key to another executor but with this manifest's own
         // associated data. Signature and kind rules therefore still pass, and the call fails only
         // when the key is unwrapped.
         return cpuBench("{}", [&](auto& m) {
                  testing::TestSealer other(otherKey.publicKey());
                  m.taskKey = other.sealTaskKey(crypto::randomBytes(32), m.taskKeyAADFields());
                }).request;
       },
       "TolvaneComputeService.SealedTaskKeyUnwrapperError", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSession session(computeServiceJobTable());
    const auto outcome = session.call(kSealedCPUBench, FrameSession::request(c.request()));
    EXPECT_FALSE(outcome.message);
    EXPECT_EQ(outcome.domain, c.domain);
    EXPECT_EQ(outcome.code, c.code);
  }
}

TEST_F(SealedHandlerTest, AManifestIsRunOnceEvenAcrossProcesses) {
  const auto sealed = cpuBench();
  {
    // The scope ends the first session before the second one opens, so nothing held by that
    // session can be what recognises the repeat.
    FrameSession first(computeServiceJobTable());
    ASSERT_TRUE(first.call(kSealedCPUBench, FrameSession::request(sealed.request)).message);
  }
  // A new gate and service object stand for the next process; the ledger is on disk.
  FrameSession second(computeServiceJobTable());
  const auto replay = second.call(kSealedCPUBench, FrameSession::request(sealed.request));
  // Told apart from other refusals, so the coordinator can see it was a replay.
  EXPECT_FALSE(replay.message);
  // The signed envelope's check reports the replay, under a different domain from the manifest
  // verifier that reports an expired manifest.
  EXPECT_EQ(replay.domain, "TolvaneComputeService.Envelope.VerifyError");
  EXPECT_EQ(replay.code, 4) << "the nonce-replay case";
}

// A file kind through the frame: ciphertext file in, ciphertext file out.
SealedKind echoFileKind(std::shared_ptr<std::vector<fs::path>> seenPlaintext) {
  SealedKind kind;
  kind.ciphertextFile = true;
  kind.fileReply = true;
  kind.outputMaximumBytes = 1 << 20;
  kind.decode = [seenPlaintext](std::string_view data) {
    const auto object = json::parse(std::string(data));
    SealedJob job;
    job.signedManifestJSON = object.at("signed_manifest_json").get<std::string>();
    // Adds no rules of its own; the frame has verified the manifest before it calls this.
    job.admit = [](const SealedExecutionManifest&) {};
    job.run = [seenPlaintext](const SealedExecutionManifest&, const SealedInput& input, const JobContext&) {
      // The paths are recorded in a fixed order, decrypted input first and result second, so the
      // test can check later that both are gone.
      seenPlaintext->push_back(input.file);
      std::ifstream in(input.file, std::ios::binary);
      // The extra parentheses around the first argument keep this from being parsed as a function
      // declaration.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SealedWork work;
      // The limit of 1 << 20 (1,048,576 bytes) equals the kind's output cap. The frame encrypts
      // this file and then removes it.
      work.resultFile = sealed::writePrivateResultFile(text + " back", 1 << 20, FrameEnvironment::scratch(),
                                                       "tv-sealed-echo-result", XPCCPUBenchContractError::malformedResponse);
      seenPlaintext->push_back(*work.resultFile);
      // The response holds the descriptor alone, as the ciphertext of a file-reply kind travels as
      // fds[0].
      work.respond = [](const SealedOutput& output) { return json::dump(output.descriptor.toJson()); };
      return work;
    };
    return job;
  };
  return kind;
}

TEST_F(SealedHandlerTest, AFileKindSealsItsResultFileAndLeavesNoPlaintext) {
  constexpr char kMethod[] = "executeSealedVisionOCR:ciphertext:reply:";
  auto seen = std::make_shared<std::vector<fs::path>>();
  const auto table = tableWith({{kMethod, sealedHandler(echoFileKind(seen))}});
  auto sealedFile = [&](bool alter) {
    const auto dek = crypto::randomBytes(32);
    const std::string taskID = "file-task-" + std::to_string(++counter_);
    const auto input = sealer_.encryptInput(crypto::asBytes(std::string("hello")), dek, taskID, 4'194'304);
    auto manifest = sealer_.manifest(taskID, "vision_ocr", dek, input.descriptor, EnvelopeSignerNow());
    const fs::path file = environment_.tmp() / (taskID + ".bin");
    std::string bytes(input.bytes.begin(), input.bytes.end());
    // Flips one bit in the middle and keeps the length, so the signed manifest still matches in
    // size and the damage is found only by decryption.
    if (alter) bytes[bytes.size() / 2] ^= 1;
    std::ofstream(file, std::ios::binary) << bytes;
    json::Json request = json::Json::object();
    request["signed_manifest_json"] = sealer_.sign(manifest.toJson());
    return std::tuple{withFile(json::dump(request), file), dek, manifest};
  };
  {
    auto [args, dek, manifest] = sealedFile(false);
    FrameSession session(table);
    const auto outcome = session.call(kMethod, std::move(args));
    ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
    ASSERT_EQ(outcome.message->fds.size(), 1u);
    const auto descriptor = SealedArtifactDescriptor::fromJson(json::parse(outcome.text()));
    // Sized from the descriptor, so the full-length read below also proves that the file holds at
    // least the declared number of bytes.
    std::string ciphertext(static_cast<std::size_t>(descriptor.ciphertextBytes), '\0');
    ASSERT_EQ(::pread(outcome.message->fds[0].get(), ciphertext.data(), ciphertext.size(), 0),
              static_cast<ssize_t>(ciphertext.size()));
    const auto plain = sealer_.decryptOutput(crypto::asBytes(ciphertext), descriptor, dek, manifest.taskID, 1);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "hello back");
    ASSERT_EQ(seen->size(), 2u);
    // No polling here: the sealed frame removes its plaintext files before it replies.
    for (const auto& path : *seen) EXPECT_FALSE(fs::exists(path)) << path;
  }
  {
    auto [args, dek, manifest] = sealedFile(true);
    FrameSession session(table);
    const auto outcome = session.call(kMethod, std::move(args));
    EXPECT_EQ(outcome.domain, "TolvaneComputeService.SealedArtifactCryptographyError");
    EXPECT_EQ(outcome.code, 1);
  }
  // Covers the altered run too. Its decryption failed before the worker could start, so `seen`
  // holds no path for it and only the name prefix can reveal a leftover plaintext file.
  for (const auto& name : scratchEntries()) EXPECT_FALSE(name.starts_with("tv-sealed-plain")) << name;
}

}  // namespace
}  // namespace tolvane::handlers
