#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/Execution/chat_contract.h"
#include "app/Execution/compute_service_link.h"
#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/p256.h"
#include "platform/files/scoped_env.h"
#include "platform/posix/unique_fd.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/service_socket.h"
#include "platform/crypto/random.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/process/process_usage.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The service keeps its private scratch under $TMPDIR, which must be on
// storage the policy accepts (tmpfs in test builds).
class ScopedTemporaryDirectory : files::testing::ScopedEnv {
 public:
  explicit ScopedTemporaryDirectory(const fs::path& path) : ScopedEnv("TMPDIR", path.string()) {}
};

std::shared_ptr<xpc::Connection> openService(xpc::ServiceActivator& activator) {
  return xpc::Connection::openClient(activator.connect(), computeServiceMethodTableHash(),
                                     xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH));
}

int callErrorCode(xpc::Connection& connection, const std::string& method, xpc::Message args = {}) {
  try {
    connection.call(method, std::move(args)).get();
    return 0;
  } catch (const xpc::IpcError& error) {
    return error.code();
  }
}

TEST(TolvaneComputeServiceTest, CannotOpenTcpConnections) {
  posix::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string command =
      std::string(COMPUTE_SERVICE_PATH) + " --probe-tcp " + std::to_string(ntohs(address.sin_port));
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3 means the service reached 127.0.0.1";
}

// The service program run with `arguments`, its exit status; with
// `refuseNamespaces` the kernel seems to refuse it new namespaces (unshare
// fails with EPERM), so it takes its fallback.
int runService(std::vector<std::string> arguments, bool refuseNamespaces, const char* wrapper = nullptr) {
  std::vector<std::string> argv;
  if (wrapper) argv = {"/usr/bin/unshare", wrapper, "--"};
  argv.push_back(COMPUTE_SERVICE_PATH);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t child = ::fork();
  if (child == 0) {
    if (refuseNamespaces) {
#if defined(__x86_64__)
      constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
      constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
      sock_filter program[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        ::_exit(120);
    }
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    ::_exit(121);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In each way the service drops network access it can open no socket but a
// local one, and once started it reaches no other local socket: here one
// that listens beside it, as an X server's or a session bus's would.
TEST(TolvaneComputeServiceTest, EverySandboxModeRefusesForeignSocketsAndForeignUnixConnections) {
  testing::TempDir dir("compute-service");
  const fs::path path = dir / "other.sock";
  posix::UniqueFd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);
  ::chmod(path.c_str(), 0777);
  // Reachable at all: a plain client connects.
  {
    posix::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  const std::vector<std::string> probe{"--probe-sockets", path.string()};
  // 1 AF_INET, 2 AF_INET6, 4 AF_VSOCK, 8 AF_NETLINK, 16 the Unix connection, 32 a datagram socket.
  EXPECT_EQ(runService(probe, false), 0) << "a network namespace where the kernel allows one";
  EXPECT_EQ(runService(probe, true), 0) << "the filter alone, the namespace refused";
  if (::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0) {
    // The packaged form: an account of its own in a private network namespace.
    std::vector<std::string> ownAccount{"--app-uid", "65534"};
    ownAccount.insert(ownAccount.end(), probe.begin(), probe.end());
    EXPECT_EQ(runService(ownAccount, false, "--net"), 0) << "a private network under its own account";
  }
}

// Whom the service admits is never guessed from a malformed --app-uid: each
// of these stops it before it serves or touches its state.
TEST(TolvaneComputeServiceTest, RefusesToStartWithAMalformedAppUid) {
  for (const char* arguments : {"--app-uid abc", "--app-uid 1000xyz", "--app-uid -1", "--app-uid ''",
                                "--app-uid 4294967295", "--app-uid"}) {
    const std::string command = std::string(COMPUTE_SERVICE_PATH) + " " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << arguments;
    EXPECT_EQ(WEXITSTATUS(status), 2) << arguments;
  }
}

TEST(TolvaneComputeServiceTest, RefusesAPeerThatIsNotTheAppsExecutable) {
  if (std::system("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  testing::TempDir dir("compute-service");
  ScopedTemporaryDirectory tmp(dir.path());
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  activator.ensureRunning();
  // Same uid, other program: the service closes the connection unanswered.
  const std::string command = "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.settimeout(10);"
                              "s.connect(sys.argv[1]); sys.exit(0 if s.recv(1) == b\"\" else 1)' " +
                              activator.socketPath().string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  // The app (this test, which started the service) is still admitted: the
  // refused peer took no claim.
  auto connection = openService(activator);
  EXPECT_EQ(callErrorCode(*connection, "execute:reply:"), 3);
}

// The packaged connector refuses a service under the app's own uid, even the
// genuine service program: the sealed promise needs another account.
TEST(TolvaneComputeServiceTest, PackagedConnectorRefusesAServiceUnderTheAppsUid) {
  testing::TempDir dir("compute-service");
  ScopedTemporaryDirectory tmp(dir.path());
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  activator.ensureRunning();
  try {
    testing::runSync(packagedComputeServiceConnector(activator.socketPath())());
    FAIL() << "a service under the app's uid passed for a packaged one";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.code(), xpc::kConnectionInvalid);
  }
}

// A client that speaks the frames itself and never reads a reply; a send
// that the service does not take within a few seconds ends its sending.
class SilentClient {
 public:
  explicit SilentClient(xpc::ServiceActivator& activator) : socket_(activator.connect()) {
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    const timeval wait{10, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    xpc::Frame hello;
    hello.header = {{"kind", "hello"}, {"table", computeServiceMethodTableHash()}};
    xpc::sendFrame(socket_.get(), hello);
    xpc::Frame ack;
    if (xpc::receiveFrame(socket_.get(), ack) && ack.credentials) service_ = ack.credentials->pid;
    const timeval sendWait{3, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof(sendWait));
  }

  pid_t service() const { return service_; }
  int socket() const { return socket_.get(); }

  // False once the service stopped taking the frame's bytes.
  bool call(const std::string& method, std::vector<std::vector<std::uint8_t>> blobs = {},
            std::vector<posix::UniqueFd> fds = {}, nlohmann::json extra = nlohmann::json::object()) {
    xpc::Frame frame;
    frame.header = {{"kind", "call"}, {"id", ++lastId_}, {"method", method}, {"fields", {{"taskID", "t"}}}};
    frame.header.update(extra);
    frame.blobs = std::move(blobs);
    frame.fds = std::move(fds);
    try {
      xpc::sendFrame(socket_.get(), frame);
      return true;
    } catch (const xpc::IpcError&) {
      return false;
    }
  }

 private:
  posix::UniqueFd socket_;
  pid_t service_ = 0;
  std::uint64_t lastId_ = 0;
};

// The most the service held while `action` ran, above what it held before:
// its own high-water mark when that rose, else the highest of frequent looks.
long long residentGrowth(pid_t pid, const std::function<void()>& action) {
  const long long before = testing::residentBytes(pid);
  const long long peakBefore = testing::peakResidentBytes(pid);
  std::atomic<bool> done{false};
  std::atomic<long long> polled{before};
  std::thread watcher([&] {
    while (!done) {
      polled = std::max(polled.load(), testing::residentBytes(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  action();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  watcher.join();
  const long long peakAfter = testing::peakResidentBytes(pid);
  const long long peak = std::max(polled.load(), peakAfter > peakBefore ? peakAfter : 0);
  return peak - before;
}

// The service started on demand, and a client that never reads its replies.
class SilentClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(client.service(), 0); }

  testing::TempDir dir{"compute-service"};
  ScopedTemporaryDirectory tmp{dir.path()};
  xpc::ServiceActivator activator{dir / "cs.sock", COMPUTE_SERVICE_PATH};
  SilentClient client{activator};
};

// A client that sends thousands of calls and then 16 MiB ones without ever
// reading a reply: the service stops reading it instead of holding them all.
TEST_F(SilentClientTest, TheServiceStopsReadingAClientThatNeverReadsItsReplies) {
  int large = 0;
  const long long growth = residentGrowth(client.service(), [&] {
    for (int i = 0; i < 5000; ++i)
      if (!client.call("executionProgress:reply:")) return;
    const std::vector<std::uint8_t> blob(xpc::kMaxFrameBytes - xpc::kMaxHeaderBytes, 0x5a);
    for (; large < 40; ++large)
      if (!client.call("executeCPUBench:reply:", {blob})) return;
  });
  EXPECT_LT(growth, 64ll << 20) << "after " << large << " large calls";
  EXPECT_LT(large, 40) << "the service read every call of a client that never reads";
}

// A memfd far past what the key proof takes is refused unread: the service
// neither maps nor copies it, and answers at once.
TEST_F(SilentClientTest, AnOversizedKeyProofArgumentIsRefusedWithoutBeingRead) {
  // Sparse: the file costs this test nothing, but reading it would cost the
  // service its whole size.
  posix::UniqueFd memfd(::memfd_create("oversized-proof", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(memfd);
  ASSERT_EQ(::ftruncate(memfd.get(), 255ll << 20), 0);
  ASSERT_EQ(::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
  xpc::Frame reply;
  const long long growth = residentGrowth(client.service(), [&] {
    std::vector<posix::UniqueFd> fds;
    fds.push_back(std::move(memfd));
    ASSERT_TRUE(client.call("sealedExecutorKeyProof:reply:", {{}}, std::move(fds),
                            {{"sealedBlobs", nlohmann::json::array({nlohmann::json::array({0, 0})})}}));
    ASSERT_TRUE(xpc::receiveFrame(client.socket(), reply));
  });
  ASSERT_TRUE(reply.header.contains("error")) << reply.header.dump();
  EXPECT_EQ(reply.header["error"]["code"], xpc::kReplyInvalid);
  EXPECT_LT(growth, 32ll << 20);
  // Inline bytes past the method's cap are read past, not kept, and the
  // connection goes on.
  ASSERT_TRUE(client.call("sealedExecutorKeyProof:reply:", {std::vector<std::uint8_t>(4097, 1)}));
  ASSERT_TRUE(xpc::receiveFrame(client.socket(), reply));
  EXPECT_EQ(reply.header["error"]["code"], xpc::kReplyInvalid) << reply.header.dump();
}

TEST(TolvaneComputeServiceTest, AnswersTheLegacyExecuteWithUnsupportedRunner) {
  testing::TempDir dir("compute-service");
  ScopedTemporaryDirectory tmp(dir.path());
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  auto connection = openService(activator);
  auto reply = connection->call("execute:reply:");
  try {
    reply.get();
    FAIL() << "execute:reply: succeeded";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.domain(), kComputeServiceErrorDomain);
    EXPECT_EQ(error.code(), 3);
  }
}

TEST(TolvaneComputeServiceTest, SecondConnectionWhileAClaimIsActiveIsRefused) {
  testing::TempDir dir("compute-service");
  ScopedTemporaryDirectory tmp(dir.path());
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  auto first = openService(activator);
  try {
    openService(activator);
    FAIL() << "a second claim was granted while the first is active";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.code(), xpc::kConnectionInvalid);
  }
  auto stillServed = first->call("execute:reply:");
  try {
    stillServed.get();
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.code(), static_cast<int>(ComputeServiceError::unsupportedRunner)) << "the first stays served";
  }
}

TEST(TolvaneComputeServiceTest, AdmissionCreatesTheScratchDirectoryAndItsLockFile) {
  testing::TempDir dir("compute-service");
  ScopedTemporaryDirectory tmp(dir.path());
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  auto connection = openService(activator);
  EXPECT_EQ(callErrorCode(*connection, "execute:reply:"), 3);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);  // the lock file, the socket, the scratch directory
  EXPECT_TRUE(names[0].starts_with(".tv-request-scratch-") && names[0].ends_with(".lock")) << names[0];
  EXPECT_TRUE(names[2].starts_with("tv-request-scratch-")) << names[2];
  EXPECT_TRUE(fs::is_directory(dir / names[2]));
  EXPECT_TRUE(fs::is_empty(dir / names[2]));
}

TEST(TolvaneComputeServiceTest, RefusesConnectionsWhenTheTemporaryDirectoryIsNotProtected) {
  testing::TempDir dir("compute-service");
  ScopedTemporaryDirectory tmp(dir / "missing");
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  try {
    openService(activator);
    FAIL() << "admitted without protected storage";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.code(), xpc::kConnectionInvalid);
  }
}

TEST(TolvaneComputeServiceTest, RefusesConnectionsWhenAStaleScratchCannotBeReclaimed) {
  testing::TempDir dir("compute-service");
  ScopedTemporaryDirectory tmp(dir.path());
  std::ofstream(dir / "tv-request-scratch-1") << "not a directory";
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  try {
    openService(activator);
    FAIL() << "admitted without a scratch lease";
  } catch (const xpc::IpcError& error) {
    EXPECT_TRUE(error.code() == xpc::kConnectionInvalid || error.code() == xpc::kConnectionInterrupted)
        << error.code();
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "tv-request-scratch-1"));
}

TEST(TolvaneComputeServiceTest, AnswersTheExecutorKeyMethods) {
  testing::TempDir dir("compute-service");
  ScopedTemporaryDirectory tmp(dir.path());
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::unsetenv("STATE_DIRECTORY");
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  auto first = openService(activator);
  const auto answer = first->call("sealedExecutorKeyRegistration:").get();
  ASSERT_EQ(answer.blobs.size(), 1u);
  const auto registration =
      SealedExecutorKeyRegistration::fromJson(json::parse(std::string(answer.blobs[0].begin(), answer.blobs[0].end())));
  EXPECT_NO_THROW(registration.validate());
  first->invalidate();

  // The next connection of the same process: a 33-byte challenge is refused.
  auto second = openService(activator);
  xpc::Message args;
  args.blobs.emplace_back(33, 7);
  EXPECT_EQ(callErrorCode(*second, "sealedExecutorKeyProof:reply:", std::move(args)),
            static_cast<int>(SealedExecutorKeyContractError::Kind::invalidProofChallenge));
  second->invalidate();

  auto third = openService(activator);
  xpc::Message challenge;
  challenge.blobs.emplace_back(32, 9);
  const auto signature = third->call("sealedExecutorKeyProof:reply:", std::move(challenge)).get();
  ASSERT_EQ(signature.blobs.size(), 1u);
  const auto key = crypto::P256PublicKey::fromX963(json::base64UrlDecode(registration.publicKeyX963B64).value());
  EXPECT_TRUE(key.isValidDerSignature(signature.blobs[0], std::vector<std::uint8_t>(32, 9)));
  ::unsetenv("XDG_STATE_HOME");
}

// The packaged install: the service runs under an account of its own in a
// private network namespace (the unit's DynamicUser= and PrivateNetwork=),
// activated with the listening socket, and serves the app's uid only.
class TolvaneComputeServiceAccountTest : public ::testing::Test {
 protected:
  static constexpr uid_t kServiceUid = 61234;
  static constexpr uid_t kThirdUid = 61235;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the service under another uid needs root";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* name : {"tmp", "state"}) {
      fs::create_directory(dir / name);
      ASSERT_EQ(::chown((dir / name).c_str(), kServiceUid, kServiceUid), 0);
      ASSERT_EQ(::chmod((dir / name).c_str(), 0700), 0);
    }
    // The router key the service trusts for sealed manifests, read at its start.
    ::setenv("TOLVANE_TEST_ROUTER_KEYS", signer.routerKeyEnvironmentEntry().c_str(), 1);
    listener = xpc::bindServiceSocket(dir / "cs.sock");
    // Open to every uid here, so that the third uid reaches the service and
    // the service itself has to refuse it.
    ASSERT_EQ(::chmod((dir / "cs.sock").c_str(), 0777), 0);
    service = ::fork();
    ASSERT_GE(service, 0);
    if (service == 0) startService();
  }

  void TearDown() override {
    ::unsetenv("TOLVANE_TEST_ROUTER_KEYS");
    if (service > 0) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
  }

  // In the child: what systemd does for the units, then exec.
  [[noreturn]] void startService() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(120);
    if (::dup2(listener.get(), 3) < 0) ::_exit(121);
    if (listener.get() == 3) ::fcntl(3, F_SETFD, 0);
    if (::close_range(4, ~0U, 0) != 0) ::_exit(122);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ::setenv("STATE_DIRECTORY", (dir / "state").c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    if (::setgroups(serviceGroups.size(), serviceGroups.data()) != 0 || ::setgid(kServiceUid) != 0 ||
        ::setuid(kServiceUid) != 0)
      ::_exit(123);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::execl(COMPUTE_SERVICE_PATH, COMPUTE_SERVICE_PATH, "--app-uid", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // The app's own connector for a packaged install.
  std::shared_ptr<xpc::Connection> connectAsApp() {
    return testing::runSync(packagedComputeServiceConnector(dir / "cs.sock")());
  }

  testing::TempDir dir{"compute-service-account"};
  testing::EnvelopeSigner signer{"router-account-test"};
  posix::UniqueFd listener;
  pid_t service = -1;
  // The unit's SupplementaryGroups=.
  std::vector<gid_t> serviceGroups;
};

TEST_F(TolvaneComputeServiceAccountTest, AdmitsTheAppsUidAndRefusesAThird) {
  // A third user's client: the service closes its connection unanswered.
  const pid_t third = ::fork();
  ASSERT_GE(third, 0);
  if (third == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kThirdUid) != 0 || ::setuid(kThirdUid) != 0) ::_exit(2);
    try {
      connectAsApp();
      ::_exit(1);
    } catch (const xpc::IpcError& error) {
      ::_exit(error.code() == xpc::kConnectionInvalid ? 0 : 3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(third, &status, 0), third);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a third uid was admitted, 2: could not become it, 3: other error";

  // The app's uid is served, by the service's own account, with its real uid
  // (no user namespace hides it as the overflow id).
  auto connection = connectAsApp();
  EXPECT_EQ(connection->processIdentifier(), service);
  EXPECT_EQ(callErrorCode(*connection, "execute:reply:"), static_cast<int>(ComputeServiceError::unsupportedRunner));
  connection->invalidate();

  // Its executor key lives in its own state folder, owned by its account.
  auto keyConnection = connectAsApp();
  const auto answer = keyConnection->call("sealedExecutorKeyRegistration:").get();
  EXPECT_EQ(answer.blobs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  bool keyFound = false;
  for (const auto& entry : fs::directory_iterator(dir / "state")) {
    if (entry.path().filename().string().ends_with(".sealed-executor-key.v3")) {
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kServiceUid);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      keyFound = true;
    }
  }
  EXPECT_TRUE(keyFound);
}

TEST_F(TolvaneComputeServiceAccountTest, RunsASealedCPUBenchmarkAndKeepsItsReplayLedgerInItsOwnFolder) {
  auto keyConnection = connectAsApp();
  const auto answer = keyConnection->call("sealedExecutorKeyRegistration:").get();
  keyConnection->invalidate();
  const auto registration =
      SealedExecutorKeyRegistration::fromJson(json::parse(std::string(answer.blobs[0].begin(), answer.blobs[0].end())));
  const testing::TestSealer sealer(
      crypto::P256PublicKey::fromX963(json::base64UrlDecode(registration.publicKeyX963B64).value()), "executor-key-1",
      signer);
  const auto dek = crypto::randomBytes(32);
  const auto input = sealer.encryptInput(crypto::asBytes(std::string("{}")), dek, "account-task", 65'536);
  auto manifest = sealer.manifest("account-task", "cpu_bench", dek, input.descriptor, testing::EnvelopeSigner::nowMs());
  manifest.requiredTransport = "memory_messages";
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'112, 4'096};
  SealedXPCCPUBenchRequest request;
  request.signedManifestJSON = sealer.sign(manifest.toJson());
  request.inputCiphertext.assign(input.bytes.begin(), input.bytes.end());
  const std::string data = request.encode();
  auto args = [&data] {
    xpc::Message message;
    message.blobs.emplace_back(data.begin(), data.end());
    return message;
  };

  auto connection = connectAsApp();
  const auto reply = connection->call("executeSealedCPUBench:reply:", args()).get();
  connection->invalidate();
  const auto response =
      SealedXPCCPUBenchResponse::fromJson(json::parse(std::string(reply.blobs[0].begin(), reply.blobs[0].end())));
  const auto plaintext = sealer.decryptOutput(crypto::asBytes(response.outputCiphertext), response.outputDescriptor,
                                              dek, "account-task", manifest.attempt);
  EXPECT_EQ(json::parse(std::string(plaintext.begin(), plaintext.end())).at("task_id"), "account-task");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "state" / "sealed-manifest-ledger.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kServiceUid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto replay = connectAsApp();
  try {
    replay->call("executeSealedCPUBench:reply:", args()).get();
    ADD_FAILURE() << "a replayed manifest ran";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.domain(), "TolvaneComputeService.Envelope.VerifyError");
    EXPECT_EQ(error.code(), 4) << "the ledger refuses the nonce";
    // The text the app passes on as the failure reason.
    EXPECT_EQ(std::string(error.what()).rfind("envelope_replay: ", 0), 0u) << error.what();
  }
}

// The packaged shared model store: the app user's folder (setgid, the
// service's group, closed to others) in a stand-in for /var/lib, a snapshot
// staged there group-readable, and the service under its own account holding
// the group and started with --app-uid.
class TolvaneComputeServiceSharedStoreTest : public TolvaneComputeServiceAccountTest {
 protected:
  static constexpr gid_t kStoreGroup = 61236;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the service under another uid needs root";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fs::create_directories(container.parent_path());
    ASSERT_EQ(::chmod(container.parent_path().c_str(), 0711), 0);
    fs::create_directory(container);
    ASSERT_EQ(::chown(container.c_str(), 0, kStoreGroup), 0);
    ASSERT_EQ(::chmod(container.c_str(), 02750), 0);
    ::setenv("TOLVANE_TEST_MODEL_STORE_ROOT", (dir / "var-lib").c_str(), 1);
    serviceGroups = {kStoreGroup};
    TolvaneComputeServiceAccountTest::SetUp();
  }
  void TearDown() override {
    ::unsetenv("TOLVANE_TEST_MODEL_STORE_ROOT");
    TolvaneComputeServiceAccountTest::TearDown();
  }

  // Lays the chain model out as the app's stager leaves it in the shared
  // store (folders 2750, files 0640, the store's group); its manifest entry.
  json::Json stageChainModel(const std::string& modelID) {
    const fs::path model = dir / "model";
    lm::testing::writeChainModel(model.string(), {.pieces = {"Hello", " there."}});
    const auto files = testing::snapshotFiles(model);
    const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
    const fs::path snapshot = container / "VerifiedModels" / "snapshots" / "mlx" / tree;
    fs::create_directories(snapshot.parent_path());
    fs::rename(model, snapshot);
    for (fs::path level = snapshot; level != container; level = level.parent_path()) {
      EXPECT_EQ(::chmod(level.c_str(), 02750), 0);
    }
    for (const auto& f : files) {
      for (fs::path level = (snapshot / f.path).parent_path(); level != snapshot; level = level.parent_path()) {
        EXPECT_EQ(::chmod(level.c_str(), 02750), 0);
      }
      EXPECT_EQ(::chmod((snapshot / f.path).c_str(), 0640), 0);
    }
    for (const auto& entry : fs::recursive_directory_iterator(container / "VerifiedModels")) {
      EXPECT_EQ(::lchown(entry.path().c_str(), 0, kStoreGroup), 0);
    }
    return testing::snapshotEntry(files, "mlx", modelID, "mlx_llm");
  }

  const fs::path container = dir / "var-lib" / "io.tolvane.provider.group" / "0";
};

TEST_F(TolvaneComputeServiceSharedStoreTest, ReadsTheAppUsersSnapshotThroughTheGroupAndNamesAFolderItMayNotRead) {
  // Any measured model id: it only chooses the memory profile the tiny model is admitted under.
  const json::Json model = stageChainModel("phi-4-mini");
  const std::string manifest =
      signer.sign("model-manifest", {{"models", json::Json::array({model})}}, testing::EnvelopeSigner::Domain::modelManifest)
          .dump();
  auto chat = [&](const std::string& taskID) {
    XPCMLXLLMRequest request;
    request.taskID = taskID;
    request.modelID = "phi-4-mini";
    request.signedManifestJSON = manifest;
    request.payloadJSON = R"({"messages":[{"role":"user","content":"Hi"}],"temperature":0})";
    const std::string data = request.encode();
    xpc::Message args;
    args.blobs.emplace_back(data.begin(), data.end());
    auto connection = connectAsApp();
    const auto reply = connection->call("executeMLXLLM:reply:", std::move(args)).get();
    connection->invalidate();
    const auto response =
        XPCMLXLLMResponse::fromJson(json::parse(std::string(reply.blobs.at(0).begin(), reply.blobs.at(0).end())));
    return json::parse(response.inlineResultJSON).at("choices").at(0).at("message").at("content").get<std::string>();
  };

  // The group's bits taken away (a folder made by hand): the job fails as a
  // store the service cannot read, not as a missing model (its log names the
  // folder; a reply carries only the domain and code).
  ASSERT_EQ(::chmod(container.c_str(), 02700), 0);
  try {
    chat("shared-store-refused");
    ADD_FAILURE() << "the service read a store its group may not read";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.domain(), "TolvaneComputeService.VerifiedModelStore.StoreError");
    EXPECT_EQ(error.code(), static_cast<int>(VerifiedModelStore::StoreError::Kind::unavailable));
  }

  ASSERT_EQ(::chmod(container.c_str(), 02750), 0);
  EXPECT_EQ(chat("shared-store-chat"), "Hello there.");
}

TEST(ComputeServiceMethodTableTest, HasTheFixedOrderAndEnds) {
  const auto table = computeServiceMethodTable();
  ASSERT_EQ(table.size(), 81u);
  EXPECT_EQ(table[0], "sealedExecutorKeyRegistration:");
  EXPECT_EQ(table[2], "execute:reply:");
  EXPECT_EQ(table[13], "executionProgress:reply:");
  EXPECT_EQ(table[14], "executionText:after:reply:");
  EXPECT_EQ(table[80], "cancel:");
}

}  // namespace
}  // namespace tolvane
