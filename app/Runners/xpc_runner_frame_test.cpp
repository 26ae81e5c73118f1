// The runner frame's own rules: the life of the held task and its cancelled
// ids, the sealed assignment's shape, and the sealed output read into memory
// or copied to a file at their exact limits. The whole frame through the real
// service runs in the Whisper runners' tests.
#include "app/Runners/xpc_runner_frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "app/Runners/runner_error.h"
#include "platform/exec/cancellation_error.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace xpc_runner_frame_test {

namespace fs = std::filesystem;

// A runner of the frame that only checks its held task; reaching the service
// would throw.
class HeldTaskRunner : public XPCRunnerFrame {
 public:
  // The connection factory only throws, so a test that got as far as connecting would fail with
  // "service reached" instead of waiting on a real service.
  explicit HeldTaskRunner(asio::any_io_executor executor)
      : XPCRunnerFrame(std::move(executor), XPCRunnerEnvironment{[]() -> asio::awaitable<std::shared_ptr<xpc::Connection>> {
                         throw std::runtime_error("service reached");
                       }}) {}
  // Lets the tests look at the held task and the cancelled ids that the frame keeps in job_
  // between calls.
  const ServiceRunnerJob& job() const { return job_; }

 protected:
  // Echoes the held task's id, so the result of execute shows which prepare took effect.
  asio::awaitable<RunnerResult> doExecute(Progress) override {
    RunnerResult result;
    result.taskId = heldTask().id;
    co_return result;
  }
  EngineClass fixedEngineClass() const override { return EngineClass::gpu; }
};

class XPCRunnerFrameTest : public ::testing::Test {
 protected:
  // Drives one coroutine to its end on the test's own thread: co_spawn queues it, io_.run() works
  // until nothing is left, and future.get() hands back the value or rethrows the coroutine's
  // exception. EXPECT_THROW and failure() depend on that rethrow.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // Without restart() the second call in a test would leave its coroutine unrun and future.get()
    // waiting forever.
    io_.restart();
    io_.run();
    return future.get();
  }
  // Turns the outcome of a run into text that EXPECT_EQ can compare. A cancellation has its own
  // handler ahead of the general one, so it reads "cancelled" whatever message it carries.
  std::string failure(asio::awaitable<RunnerResult> task) {
    try {
      run(std::move(task));
      return "ran";
    } catch (const exec::CancellationError&) {
      return "cancelled";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Static so that the captureless lambda in SealedAssignmentShape can call it without a fixture
  // object.
  static TaskAssignment task(const std::string& id) {
    TaskAssignment t;
    t.id = id;
    t.type = "whisper_ane";
    return t;
  }
  // The unnamed ofstream is destroyed at the end of its statement, which flushes and closes the
  // file before it is opened for reading. The counter gives each call its own file, so descriptors
  // held at the same time don't share one.
  posix::UniqueFd fileOf(std::size_t bytes) {
    const fs::path file = dir_.path() / ("out-" + std::to_string(++files_));
    std::ofstream(file, std::ios::binary) << std::string(bytes, 's');
    return posix::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  }

  asio::io_context io_;
  testing::TempDir dir_{"xpc-runner-frame"};
  int files_ = 0;
};

TEST_F(XPCRunnerFrameTest, HeldTaskAndCancelledIds) {
  auto runner = std::make_shared<HeldTaskRunner>(io_.get_executor());
  EXPECT_EQ(failure(runner->execute({})), "Runner not prepared");

  // A cancel for another task is recorded and stops that task's prepare.
  run(runner->cancel("later"));
  run(runner->prepare(task("now")));
  EXPECT_EQ(run(runner->execute({})).taskId, "now");
  run(runner->cancel("now"));
  // The cancel came after a successful prepare and execute, yet the next execute of the same held
  // task must still stop.
  EXPECT_EQ(failure(runner->execute({})), "cancelled");
  run(runner->teardown());
  EXPECT_FALSE(runner->job().task);
  // Teardown forgets the id of the task it drops, "now", but keeps "later", whose task has not
  // arrived yet; the prepare below still has to be stopped by it.
  EXPECT_EQ(runner->job().cancelled, std::set<std::string>{"later"});
  EXPECT_THROW(run(runner->prepare(task("later"))), exec::CancellationError);
  // A shared runner takes the next task after teardown.
  run(runner->teardown());
  run(runner->prepare(task("next")));
  EXPECT_EQ(run(runner->execute({})).taskId, "next");
}

// Each case makes at most one change to a complete assignment, so a failure points at one rule:
// the plain input and result fields stay unset, and the sealed manifest, input and output are
// filled.
TEST_F(XPCRunnerFrameTest, SealedAssignmentShape) {
  const auto sealed = [] {
    TaskAssignment t = task("s");
    t.sealedExecution = SealedExecutionAssignment{};
    t.sealedExecution->signedManifestJSON = "{}";
    t.sealedExecution->inputURI = "https://bridge/in";
    t.sealedExecution->outputPutURL = "https://bridge/out";
    return t;
  };
  struct Case {
    const char* name;
    std::function<void(TaskAssignment&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"complete", [](TaskAssignment&) {}, true},
      {"with an input URI", [](TaskAssignment& t) { t.inputURI = "https://bridge/plain"; }, false},
      {"with inline input", [](TaskAssignment& t) { t.inlineInputJSON = "{}"; }, false},
      {"with a result URL", [](TaskAssignment& t) { t.resultPutURL = "https://bridge/r"; }, false},
      {"with a result prefix", [](TaskAssignment& t) { t.resultPutPrefixURL = "https://bridge/p"; }, false},
      {"no sealed manifest", [](TaskAssignment& t) { t.sealedExecution->signedManifestJSON.clear(); }, false},
      {"no sealed input", [](TaskAssignment& t) { t.sealedExecution->inputURI.clear(); }, false},
      {"no sealed output", [](TaskAssignment& t) { t.sealedExecution->outputPutURL.clear(); }, false},
      {"not sealed", [](TaskAssignment& t) { t.sealedExecution.reset(); }, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's change can't leak into the next.
    TaskAssignment t = sealed();
    c.change(t);
    EXPECT_EQ(XPCRunnerFrame::sealedShapeValid(t), c.valid) << c.name;
  }
}

TEST_F(XPCRunnerFrameTest, SealedOutputInMemoryAtItsLimit) {
  // Stands for a runner's own error callback, which must throw; the frame calls it for output it
  // refuses.
  const auto malformed = [] { throw std::runtime_error("malformed"); };
  const std::int64_t cap = XPCRunnerFrame::kSealedInMemoryMaxBytes;
  posix::UniqueFd atCap = fileOf(static_cast<std::size_t>(cap));
  EXPECT_EQ(XPCRunnerFrame::readSealedOutput(atCap.get(), cap, malformed).size(), static_cast<std::size_t>(cap));
  posix::UniqueFd over = fileOf(static_cast<std::size_t>(cap) + 1);
  // The declared size matches the file here, so only the in-memory cap can refuse it: the cap
  // holds apart from what the descriptor claims.
  EXPECT_THROW(XPCRunnerFrame::readSealedOutput(over.get(), cap + 1, malformed), std::runtime_error);
  posix::UniqueFd small = fileOf(100);
  // A file of 100 bytes declared as 99 is refused, not cut short. The next line reads all 100
  // bytes through the same descriptor, so the refusal must not use up the contents.
  EXPECT_THROW(XPCRunnerFrame::readSealedOutput(small.get(), 99, malformed), std::runtime_error);
  EXPECT_EQ(XPCRunnerFrame::readSealedOutput(small.get(), 100, malformed), std::string(100, 's'));
  // A directory opens as a valid descriptor, but fileSize must give no size for it, so it can't
  // pass as an output file.
  posix::UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(XPCRunnerFrame::fileSize(folder.get(), cap));
}

TEST_F(XPCRunnerFrameTest, OutputCopiedExactlyOrNotAtAll) {
  const auto malformed = [] { throw std::runtime_error("malformed"); };
  posix::UniqueFd source = fileOf(2'500'000);
  const fs::path copy = dir_.path() / "copy.bin";
  XPCRunnerFrame::copyOutput(source.get(), copy, 2'500'000, malformed);
  EXPECT_EQ(fs::file_size(copy), 2'500'000u);
  // The copy must be readable and writable by its owner and closed to group and others.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // One byte below and one above the true size must both fail, and the partly written copy must be
  // gone afterwards.
  for (const std::int64_t expected : {2'499'999LL, 2'500'001LL}) {
    const fs::path wrong = dir_.path() / ("wrong-" + std::to_string(expected));
    EXPECT_THROW(XPCRunnerFrame::copyOutput(source.get(), wrong, expected, malformed), std::runtime_error);
    EXPECT_FALSE(fs::exists(wrong)) << expected;
  }
}

}  // namespace xpc_runner_frame_test
}  // namespace tolvane
