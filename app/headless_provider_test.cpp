// `tolvane --headless` as its own process: refusals at start, and a provider
// that comes online at a local coordinator and goes offline cleanly on
// SIGTERM or SIGINT.
#include "app/headless_provider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/defaults/defaults.h"
#include "platform/files/scoped_env.h"
#include "platform/json/strict_json.h"
#include "test-support/coordinator/cpu_bench_jobs.h"
#include "test-support/coordinator/chat_jobs.h"
#include "test-support/coordinator/control_plane_routes.h"
#include "test-support/coordinator/coordinator_description.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/coordinator/test_router.h"
#include "test-support/filesystem/temp_dir.h"

extern char** environ;

namespace tolvane::testing {
namespace headless_provider_test {

using namespace std::chrono_literals;

// The program with its standard output and error read into one text.
class ProgramRun {
 public:
  // `input` is the program's standard input (then its end).
  explicit ProgramRun(std::vector<std::string> arguments, const std::string& input = {}) {
    int pipe[2];
    int in[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    std::vector<char*> argv;
    arguments.insert(arguments.begin(), TOLVANE_PATH);
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, TOLVANE_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    ::close(in[0]);
    output_ = pipe[0];
    if (spawned != 0) throw std::runtime_error("spawn");
    // Small enough for the pipe's buffer: written at once, then closed.
    [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }
  ~ProgramRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status, or -1 when the program has not ended within `deadline`.
  int wait(std::chrono::milliseconds deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      readAvailable(20);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        readAvailable(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  bool waitForText(const std::string& text, std::chrono::milliseconds deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) readAvailable(20);
    return text_.find(text) != std::string::npos;
  }
  const std::string& text() const { return text_; }

 private:
  void readAvailable(int timeoutMs) {
    pollfd p{output_, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return;
      text_.append(buffer, static_cast<std::size_t>(n));
      timeoutMs = 0;
    }
  }

  pid_t pid_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::string text_;
};

// The README's offering: workload id -> the model family that must be served.
std::map<std::string, std::string> readmeOffering() {
  std::ifstream readme(TOLVANE_README_PATH);
  std::map<std::string, std::string> offering;
  std::string line;
  bool inside = false;
  while (std::getline(readme, line)) {
    if (line.find("<!-- offered-workloads:begin -->") != std::string::npos) inside = true;
    if (line.find("<!-- offered-workloads:end -->") != std::string::npos) break;
    if (!inside || line.rfind("  - `", 0) != 0) continue;
    const std::size_t idEnd = line.find('`', 5);
    const std::size_t familyStart = line.find("(`", idEnd);
    const std::size_t familyEnd = line.find("`)", familyStart);
    if (idEnd == std::string::npos || familyStart == std::string::npos || familyEnd == std::string::npos) continue;
    offering[line.substr(5, idEnd - 5)] = line.substr(familyStart + 2, familyEnd - familyStart - 2);
  }
  return offering;
}

// The local coordinator a provider run talks to: its control plane, a
// quarantine sink that takes every report, and its router.
struct LocalCoordinator {
  TestCoordinator coordinator;
  ControlPlaneRoutes controlPlane{coordinator};
  TestRouter router;
  explicit LocalCoordinator(TestCoordinatorOptions options = {}) : coordinator(std::move(options)) {
    coordinator.respondWith("POST", "/v1/providers/quarantine", {204, {}, {}});
  }
};

class HeadlessProviderTest : public ::testing::Test {
 protected:
  TempDir dir_{"headless"};
  // The program's session, outbox, scratch and service key stay in the test's folder.
  files::testing::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  files::testing::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  files::testing::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  files::testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
  files::testing::ScopedEnv state_{"STATE_DIRECTORY", (dir_ / "service-state").string()};
  files::testing::ScopedEnv stateHome_{"XDG_STATE_HOME", (dir_ / "state").string()};
  files::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};

  // The coordinator's description without an account: the provider runs on
  // the session a sign-in stored.
  std::string descriptionWithoutAccount(const TestCoordinator& coordinator, const TestRouter& router) {
    const std::string description = (dir_ / "coordinator.json").string();
    EXPECT_TRUE(writeCoordinatorDescription(description, coordinator, router, ControlPlaneAccount{}, std::nullopt,
                                            /*namesAccount=*/false));
    return description;
  }
  // `tolvane --headless --sign-in` as a script runs it: the e-mail address on
  // standard input, the password in a file.
  std::unique_ptr<ProgramRun> signIn(const std::string& description, const std::string& password) {
    const std::string passwordFile = (dir_ / "password").string();
    std::ofstream(passwordFile) << password << "\n";
    return std::make_unique<ProgramRun>(
        std::vector<std::string>{"--headless", "--sign-in", "--password-file", passwordFile, "--dev-coordinator",
                                 description},
        "owner@example.com\n");
  }
};

TEST_F(HeadlessProviderTest, RefusesToStartWithoutWhatItNeeds) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--headless"}, "tolvane: Not signed in. Sign in to Tolvane on this computer first."},
      // A headless owner is told the command that signs in.
      {{"--headless"}, "Without the window: tolvane --headless --sign-in"},
      {{"--headless", "--unknown"}, "usage: tolvane --headless"},
      {{"--headless", "--dev-coordinator"}, "usage: tolvane --headless"},
      {{"--headless", "--dev-coordinator", (dir_ / "missing.json").string()}, "local coordinator's description is unusable"},
      {{"--headless", "--password-file", (dir_ / "pw").string()}, "usage: tolvane --headless"},
      // No terminal to ask on and no password file: a clear refusal, not a hang.
      {{"--headless", "--sign-in"}, "there is no terminal to ask for the password on; give it with --password-file FILE"},
      // Without --headless a mistyped switch is refused, not taken for the window.
      {{"--hedless"}, "tolvane: unknown option --hedless; tolvane --help lists them"},
      {{"--hidden", "--selftest-nothing"}, "tolvane: unknown option --selftest-nothing"},
      {{"sign-in"}, "tolvane: unknown option sign-in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    ProgramRun program(c.arguments);
    EXPECT_EQ(program.wait(), 1);
    EXPECT_NE(program.text().find(c.message), std::string::npos) << program.text();
  }
}

TEST_F(HeadlessProviderTest, EveryStartRemovesTheStagingThatAKilledStageLeftBehind) {
  // A stage killed with its process: a staging folder nobody holds, in the
  // store the desktop app shares.
  const std::filesystem::path label = dir_ / "data" / "io.tolvane.provider.group" / "VerifiedModels" / "snapshots" / "MLXLLM";
  const std::filesystem::path left = label / (".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.staging-"
                                              "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  std::filesystem::create_directories(left);
  { std::ofstream(left / "model.safetensors") << "half a download"; }
  const std::filesystem::path kept = label / std::string(64, 'b');
  std::filesystem::create_directories(kept);

  ProgramRun program({"--headless"});
  EXPECT_EQ(program.wait(), 1) << "not signed in: " << program.text();
  EXPECT_FALSE(std::filesystem::exists(left)) << program.text();
  EXPECT_TRUE(std::filesystem::exists(kept)) << "a finished snapshot is not staging";
}

TEST_F(HeadlessProviderTest, ComesOnlineAndGoesOfflineCleanlyOnEachStopSignal) {
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stopSignal);
    // Each coordinator knows only the sessions it issued: sign in afresh.
    std::filesystem::remove_all(dir_ / "data");
    LocalCoordinator local;
    TestCoordinator& coordinator = local.coordinator;
    TestRouter& router = local.router;
    const std::string description = (dir_ / "coordinator.json").string();
    ASSERT_TRUE(writeCoordinatorDescription(description, coordinator, router, ControlPlaneAccount{}));

    ProgramRun program({"--headless", "--dev-coordinator", description});
    ASSERT_TRUE(router.waitUntil([](const auto& all) { return !all.empty() && !all.back().framesOfType("heartbeat").empty(); },
                                 60s))
        << program.text();
    ASSERT_TRUE(program.waitForText("tolvane: provider connected as device device-1")) << program.text();
    program.signal(stopSignal);
    EXPECT_EQ(program.wait(), 0) << program.text();
    EXPECT_NE(program.text().find("tolvane: offline"), std::string::npos) << program.text();
    EXPECT_TRUE(router.waitUntil([](const auto& all) { return !all.empty() && all.back().clientCloseCode.has_value(); },
                                 10s))
        << "the link was closed, not dropped";
  }
}

// The owner's way in without a window: `--sign-in` with the password from a
// file stores the session and enrols; the provider then comes online on that
// session alone (the description names no account), and a second provider of
// the same user is refused while the first keeps running.
TEST_F(HeadlessProviderTest, SignsInFromTheTerminalThenRunsAloneOnTheStoredSession) {
  // The job's files stay in the test's memory-backed folder.
  std::filesystem::create_directories(dir_ / "tmp");
  const files::testing::ScopedEnv tmp{"TMPDIR", (dir_ / "tmp").string()};
  LocalCoordinator local;
  TestCoordinator& coordinator = local.coordinator;
  TestRouter& router = local.router;
  const std::string description = descriptionWithoutAccount(coordinator, router);
  {
    const auto refused = signIn(description, "wrong horse");
    EXPECT_EQ(refused->wait(), 1) << refused->text();
    EXPECT_NE(refused->text().find("tolvane: sign-in failed: "), std::string::npos) << refused->text();
  }
  {
    const auto signedIn = signIn(description, "correct horse");
    EXPECT_EQ(signedIn->wait(), 0) << signedIn->text();
    EXPECT_NE(signedIn->text().find("tolvane: signed in as owner@example.com"), std::string::npos) << signedIn->text();
    EXPECT_NE(signedIn->text().find("this computer is enrolled as device device-1"), std::string::npos)
        << signedIn->text();
    EXPECT_EQ(router.tcpAccepts(), 0u) << "the sign-in enrols without a router link, so it takes no job";
  }

  ProgramRun provider({"--headless", "--dev-coordinator", description});
  ASSERT_TRUE(provider.waitForText("tolvane: provider connected as device device-1")) << provider.text();
  {
    ProgramRun second({"--headless", "--dev-coordinator", description});
    EXPECT_EQ(second.wait(), 1) << second.text();
    EXPECT_NE(second.text().find("tolvane: Tolvane is already running for this user (process "), std::string::npos)
        << second.text();
  }
  // A job the coordinator assigns shows as lines of its own.
  router.sendSigned("assign", plainCPUBenchAssignment("bench-1"));
  EXPECT_TRUE(provider.waitForText("tolvane: job bench-1 cpu_bench started")) << provider.text();
  EXPECT_TRUE(provider.waitForText("tolvane: job bench-1 cpu_bench completed in ")) << provider.text();
  // A job that ends just before the stop signal is still told.
  router.sendSigned("assign", plainCPUBenchAssignment("bench-2"));
  ASSERT_TRUE(router.waitUntil(
      [](const auto& all) {
        if (all.empty()) return false;
        for (const auto& frame : all.back().framesOfType("complete")) {
          if (frame["payload"].value("task_id", std::string()) == "bench-2") return true;
        }
        return false;
      },
      60s));
  // The first provider kept running all along and still stops cleanly.
  provider.signal(SIGTERM);
  EXPECT_EQ(provider.wait(), 0) << provider.text();
  EXPECT_NE(provider.text().find("tolvane: job bench-2 cpu_bench completed in "), std::string::npos) << provider.text();
  EXPECT_NE(provider.text().find("tolvane: offline"), std::string::npos) << provider.text();
  const std::filesystem::path log = dir_ / "state" / "tolvane" / "logs" / "tolvane.log";
  EXPECT_TRUE(std::filesystem::exists(log)) << "the log file lies under $XDG_STATE_HOME/tolvane/";
}

// The provider as it ships, killed with SIGKILL at random points while it
// runs jobs, thirty times over one state folder: from the coordinator's side
// every task it acknowledged ends with exactly one outcome, a result or a
// failure the provider itself reports as interrupted, although the
// coordinator (this test) never assigns a task twice. The coordinator commits
// each outcome it receives, as the real one does.
TEST_F(HeadlessProviderTest, ThirtyKillsDuringJobsEndEachTaskOnceWithoutAReassignment) {
  std::filesystem::create_directories(dir_ / "tmp");
  const files::testing::ScopedEnv tmp{"TMPDIR", (dir_ / "tmp").string()};
  LocalCoordinator local;
  TestCoordinator& coordinator = local.coordinator;
  TestRouter& router = local.router;
  const std::string description = (dir_ / "coordinator.json").string();
  ASSERT_TRUE(writeCoordinatorDescription(description, coordinator, router, ControlPlaneAccount{}));

  // The coordinator commits every terminal frame that reaches the open connection.
  std::jthread committer([&router](std::stop_token stop) {
    std::map<std::size_t, std::size_t> read;  // connection -> frames looked at
    while (!stop.stop_requested()) {
      const auto all = router.connections();
      if (!all.empty() && all.back().open) {
        std::size_t& seen = read[all.size() - 1];
        for (; seen < all.back().frames.size(); ++seen) {
          const json::Json frame = json::parse(all.back().frames[seen]);
          if (frame.value("type", "") != "complete" && frame.value("type", "") != "failed") continue;
          const json::Json& payload = frame["payload"];
          if (!payload.contains("delivery_generation")) continue;
          router.sendSigned("terminal_ack", {{"task_id", payload["task_id"]},
                                             {"delivery_generation", payload["delivery_generation"]},
                                             {"outcome", "committed"}});
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  // The provider's acknowledgements of task `id` on the connections from `from` on.
  const auto acknowledgements = [](const std::vector<TestRouter::Connection>& all, std::size_t from,
                                   const std::string& id) {
    std::size_t count = 0;
    for (std::size_t c = from; c < all.size(); ++c)
      for (const auto& frame : all[c].framesOfType("assignment_ack"))
        count += frame["payload"].value("task_id", "") == id ? 1 : 0;
    return count;
  };

  constexpr int kKills = 30;
  constexpr int kTasksPerRound = 2;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<std::string> tasks;
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration startup{};  // from each start to its first heartbeat
  std::chrono::steady_clock::duration taking{};   // from there to the jobs' acknowledgements
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto started = std::chrono::steady_clock::now();
    // This start's connections are the ones from here on.
    const std::size_t connection = router.connections().size();
    ProgramRun program({"--headless", "--dev-coordinator", description});
    ASSERT_TRUE(router.waitUntil(
        [&](const auto& all) { return all.size() > connection && !all.back().framesOfType("heartbeat").empty(); },
        30s))
        << program.text();
    const auto online = std::chrono::steady_clock::now();
    startup += online - started;
    std::vector<std::string> roundTasks;
    for (int i = 0; i < kTasksPerRound; ++i) {
      roundTasks.push_back("kill-" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_TRUE(router.sendSigned("assign", plainCPUBenchAssignment(roundTasks.back())));
    }
    ASSERT_TRUE(router.waitUntil(
        [&](const auto& all) {
          return std::all_of(roundTasks.begin(), roundTasks.end(),
                             [&](const std::string& id) { return acknowledgements(all, connection, id) > 0; });
        },
        30s))
        << program.text();
    taking += std::chrono::steady_clock::now() - online;
    tasks.insert(tasks.end(), roundTasks.begin(), roundTasks.end());
    // Every other round early, inside the jobs however fast the machine is;
    // the others anywhere from there to well after the jobs have ended.
    const int latest = round % 2 == 0 ? 40 : 600;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, latest)(random)));
    program.signal(SIGKILL);
    ASSERT_EQ(program.wait(10s), 128 + SIGKILL);
  }

  // The start the owner leaves running owes every task its outcome.
  ProgramRun last({"--headless", "--dev-coordinator", description});
  ASSERT_TRUE(last.waitForText("tolvane: provider connected as device device-1", 30s)) << last.text();
  const auto outcomesOf = [&](const std::vector<TestRouter::Connection>& all) {
    std::map<std::string, std::set<std::string>> outcomes;  // task -> distinct terminal frames over every connection
    for (const auto& connection : all)
      for (const auto& text : connection.frames) {
        const json::Json frame = json::parse(text);
        if (frame.value("type", "") == "complete" || frame.value("type", "") == "failed")
          outcomes[frame["payload"].value("task_id", "")].insert(json::dump(frame));
      }
    return outcomes;
  };
  // Each task without an outcome by then is named below.
  router.waitUntil(
      [&](const auto& all) {
        const auto outcomes = outcomesOf(all);
        return std::all_of(tasks.begin(), tasks.end(), [&](const std::string& id) { return outcomes.contains(id); });
      },
      30s);
  last.signal(SIGTERM);
  EXPECT_EQ(last.wait(), 0) << last.text();
  committer.request_stop();
  committer.join();

  const auto all = router.connections();
  const auto outcomes = outcomesOf(all);
  std::size_t completed = 0;
  std::size_t interrupted = 0;
  for (const std::string& id : tasks) {
    SCOPED_TRACE(id);
    const auto found = outcomes.find(id);
    if (found == outcomes.end()) {
      ADD_FAILURE() << "no outcome";
      continue;
    }
    EXPECT_EQ(found->second.size(), 1u) << "two different outcomes";
    const json::Json outcome = json::parse(*found->second.begin());
    if (outcome["type"] == "complete") {
      ++completed;
      EXPECT_EQ(outcome["payload"]["engine_used"], "cpu_bench");
    } else {
      ++interrupted;
      EXPECT_EQ(outcome["payload"]["reason"], "transient_device: the provider stopped while the task ran");
      EXPECT_EQ(outcome["payload"]["failure_code"], "transient_device");
    }
    EXPECT_EQ(outcome["payload"]["delivery_generation"], 1);
    EXPECT_EQ(acknowledgements(all, 0, id), 1u) << "the task was taken once";
  }
  EXPECT_GT(interrupted, 0u) << "no kill fell inside a job: the loop tests nothing";
  EXPECT_GT(completed, 0u) << "no job ran to its end";
  std::cout << "kills " << kKills << ", tasks " << tasks.size() << ": " << completed << " completed, " << interrupted
            << " reported interrupted, in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms (starts " << std::chrono::duration_cast<std::chrono::milliseconds>(startup).count()
            << " ms, acknowledgements " << std::chrono::duration_cast<std::chrono::milliseconds>(taking).count()
            << " ms)\n";
}

// A stand-in for a coordinator that comes up late: a port where nobody
// listens until `open()`, then a plain TCP relay to the real control plane.
class LateRelay {
 public:
  explicit LateRelay(std::uint16_t target) : target_(target) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::close(probe);
  }
  ~LateRelay() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool open() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      return false;
    threads_.emplace_back([this] { acceptLoop(); });
    return true;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      threads_.emplace_back([this, client, upstream] { relay(client, upstream); });
    }
  }
  void relay(int a, int b) {
    pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_ && ::poll(ends, 2, 200) >= 0) {
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::write(ends[1 - i].fd, buffer, static_cast<std::size_t>(n)) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// A coordinator that is down when the provider starts is tried again with
// the link's back-off; once it is up (20 s later) the provider comes online
// without a restart, and meanwhile it says why it is offline.
TEST_F(HeadlessProviderTest, KeepsTryingFromTheFirstStartUntilTheCoordinatorIsUp) {
  LocalCoordinator local;
  TestCoordinator& coordinator = local.coordinator;
  TestRouter& router = local.router;
  const std::string description = descriptionWithoutAccount(coordinator, router);
  {
    const auto signedIn = signIn(description, "correct horse");
    ASSERT_EQ(signedIn->wait(), 0) << signedIn->text();
  }
  // The same coordinator behind a port where nobody listens yet.
  LateRelay relay(coordinator.port());
  json::Json late = json::parse([&] {
    std::ifstream in(description);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }());
  late["api_port"] = relay.port();
  late["api_base"] = "https://127.0.0.1:" + std::to_string(relay.port());
  const std::string lateDescription = (dir_ / "late.json").string();
  std::ofstream(lateDescription) << json::dump(late);

  ProgramRun provider({"--headless", "--dev-coordinator", lateDescription});
  ASSERT_TRUE(provider.waitForText("tolvane: provider disconnected; ")) << provider.text();
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(provider.text().find("provider connected"), std::string::npos) << provider.text();
  ASSERT_TRUE(relay.open());
  // The next try falls at most one full back-off (30 s) later.
  ASSERT_TRUE(provider.waitForText("tolvane: provider connected as device device-1", 60s)) << provider.text();
  provider.signal(SIGTERM);
  EXPECT_EQ(provider.wait(), 0) << provider.text();
}

// A crash spools a report; the next start sends it to the coordinator once
// and deletes it. With diagnostics turned off, a spooled report is deleted
// unsent.
TEST_F(HeadlessProviderTest, SendsTheReportOfACrashAtTheNextStartUnlessTurnedOff) {
  LocalCoordinator local;
  TestCoordinator& coordinator = local.coordinator;
  TestRouter& router = local.router;
  // Read before the answer, so that the request log keeps the report.
  coordinator.route("POST", "/v1/diag/crash", [](ServerExchange& exchange) -> boost::asio::awaitable<void> {
    co_await exchange.readBody();
    co_await exchange.respond(204);
  });
  const std::string description = (dir_ / "coordinator.json").string();
  ASSERT_TRUE(writeCoordinatorDescription(description, coordinator, router, ControlPlaneAccount{}));
  const std::filesystem::path spool = dir_ / "state" / "tolvane" / "crash-reports";
  const auto spooled = [&] {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(spool, error)) files.push_back(entry.path());
    return files;
  };
  const auto crashReports = [&] {
    std::vector<std::string> bodies;
    for (const auto& request : coordinator.requests())
      if (request.method == "POST" && request.target == "/v1/diag/crash") bodies.push_back(request.body);
    return bodies;
  };
  const auto crashOnce = [&] {
    ProgramRun program({"--headless", "--dev-coordinator", description});
    ASSERT_TRUE(program.waitForText("tolvane: provider connected")) << program.text();
    program.signal(SIGSEGV);
    EXPECT_EQ(program.wait(), 128 + SIGSEGV) << program.text();
    ASSERT_EQ(spooled().size(), 1u) << "the crash left no report";
  };

  crashOnce();
  EXPECT_TRUE(crashReports().empty());
  {
    ProgramRun program({"--headless", "--dev-coordinator", description});
    ASSERT_TRUE(program.waitForText("tolvane: provider connected")) << program.text();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (crashReports().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.text();
  }
  const std::vector<std::string> sent = crashReports();
  ASSERT_EQ(sent.size(), 1u);
  const json::Json report = json::parse(sent[0]);
  EXPECT_EQ(report["kind"], "crash");
  EXPECT_EQ(report["signal"], SIGSEGV);
  EXPECT_TRUE(spooled().empty()) << "a sent report stays behind";

  crashOnce();
  defaults::Defaults(defaults::Defaults::standardFile()).set("diagnosticsEnabled", false);
  {
    ProgramRun program({"--headless", "--dev-coordinator", description});
    ASSERT_TRUE(program.waitForText("tolvane: provider connected")) << program.text();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!spooled().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.text();
  }
  EXPECT_EQ(crashReports().size(), 1u) << "a report went out although diagnostics are off";
  EXPECT_TRUE(spooled().empty()) << "the opted-out report was kept";
}

// A coordinator that serves models names its hub in the description: the
// program stages the coordinator's chat model from that hub (never from a copy
// of its own) and answers a plain chat with it.
TEST_F(HeadlessProviderTest, StagesItsChatModelFromTheHubTheDescriptionNames) {
  const files::testing::ScopedEnv hubCache{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  // The job's files stay in the test's memory-backed folder too.
  std::filesystem::create_directories(dir_ / "tmp");
  const files::testing::ScopedEnv tmp{"TMPDIR", (dir_ / "tmp").string()};
  LocalCoordinator local{ModelHubRoutes::serverOptions()};
  TestCoordinator& coordinator = local.coordinator;
  TestRouter& router = local.router;
  ModelHubRoutes hub{coordinator};
  ManifestRoutes manifest{coordinator};
  const ChatModel model = publishChatModel(dir_ / "coordinator-model", hub);
  manifest.setPayload({{"models", json::Json::array({model.manifestEntry})}});
  const std::string description = (dir_ / "coordinator.json").string();
  ASSERT_TRUE(writeCoordinatorDescription(description, coordinator, router, ControlPlaneAccount{},
                                          LocalModelSupply{coordinator.port(), manifest.signer().routerKeyEnvironmentEntry()}));

  ProgramRun program({"--headless", "--dev-coordinator", description});
  ASSERT_TRUE(program.waitForText("tolvane: provider connected as device device-1")) << program.text();
  // The chat is offered once the signed manifest has been applied.
  ASSERT_TRUE(router.waitUntil(
      [](const std::vector<TestRouter::Connection>& all) {
        for (const auto& connection : all)
          for (const json::Json& frame : connection.framesOfType("capability")) {
            const json::Json& xpc = frame["payload"].value("xpc_workloads", json::Json::array());
            if (std::find(xpc.begin(), xpc.end(), json::Json("mlx_llm")) != xpc.end()) return true;
          }
        return false;
      },
      60s))
      << program.text();
  ChatRequest request;
  request.maxTokens = 16;
  router.sendSigned("assign", plainChatAssignment("chat-1", request));
  // Staging and a cold model load on a machine busy with builds take their time.
  std::optional<json::Json> terminal;
  router.waitUntil(
      [&](const std::vector<TestRouter::Connection>& all) {
        for (const auto& connection : all)
          for (const char* type : {"complete", "failed"})
            for (const json::Json& frame : connection.framesOfType(type))
              if (frame["payload"].value("task_id", std::string()) == "chat-1") terminal = frame;
        return terminal.has_value();
      },
      240s);
  ASSERT_TRUE(terminal) << program.text();
  ASSERT_EQ((*terminal)["type"], "complete") << terminal->dump() << program.text();
  EXPECT_EQ((*terminal)["payload"]["engine_used"], "mlx_llm:xpc_no_network");
  EXPECT_TRUE(chatAnswerText((*terminal)["payload"].value("inline_result_json", std::string())));
  // Of the README's offering, the run advertises exactly the workloads of the
  // one family its coordinator serves; besides them only the local
  // coordinator's test-only benchmark.
  std::set<std::string> advertised;
  router.waitUntil(
      [&](const std::vector<TestRouter::Connection>& all) {
        for (const auto& connection : all)
          for (const json::Json& frame : connection.framesOfType("capability")) {
            advertised.clear();
            for (const json::Json& id : frame["payload"].value("runtimes", json::Json::array()))
              if (id != "cpu_bench") advertised.insert(id.get<std::string>());
          }
        return true;
      },
      1s);
  std::set<std::string> expected;
  for (const auto& [id, family] : readmeOffering())
    if (family == "llm") expected.insert(id);
  EXPECT_EQ(advertised, expected);
  EXPECT_EQ(expected, std::set<std::string>{"mlx_llm"});

  // Whether some capability frame lists the chat model under `field`.
  const auto named = [](const char* field) {
    return [field](const std::vector<TestRouter::Connection>& all) {
      for (const auto& connection : all)
        for (const json::Json& frame : connection.framesOfType("capability")) {
          const json::Json& ids = frame["payload"].value(field, json::Json::array());
          if (std::find(ids.begin(), ids.end(), json::Json(ChatModel::kModelId)) != ids.end()) return true;
        }
      return false;
    };
  };
  // The capability names the served model it can resolve.
  EXPECT_TRUE(router.waitUntil(named("catalog_model_ids"), 10s)) << "no capability names the served chat model";
  // After the job the provider says it holds the model the job staged (the
  // model-cache republish waits out its 5 s debounce first).
  EXPECT_TRUE(router.waitUntil(named("loaded_models"), 30s)) << "no capability names the model the job loaded";
  const std::string files = "/" + model.manifestEntry["supply"]["repo"].get<std::string>() + "/resolve/" +
                            model.manifestEntry["supply"]["revision"].get<std::string>() + "/";
  EXPECT_GE(hub.hits(files + "config.json"), 1u) << "the model came from the coordinator's hub";

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.text();
}

}  // namespace headless_provider_test
}  // namespace tolvane::testing
