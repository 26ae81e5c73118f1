#include "platform/xpc/service_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/files/xdg_folders.h"
#include "platform/posix/child_environment.h"
#include "platform/xpc/ipc_error.h"

namespace tolvane::xpc {
namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) throw IpcError::invalidated("The service socket path is too long.");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// True once `pid` has begun to exit (PF_EXITING in the flags of
// /proc/<pid>/stat, set before the process closes its descriptors).
bool isExiting(pid_t pid) {
  constexpr unsigned long kProcessExiting = 0x4;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it are plain.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream fields(text.substr(close + 1));
  std::string state, skip;
  unsigned long flags = 0;
  fields >> state;
  for (int i = 0; i < 5; ++i) fields >> skip;  // ppid pgrp session tty_nr tpgid
  fields >> flags;
  return state == "Z" || state == "X" || (flags & kProcessExiting) != 0;
}

}  // namespace

std::filesystem::path serviceSocketPath(const std::string& serviceName) {
  try {
    return files::privateRuntimeFolder() / (serviceName + ".sock");
  } catch (const std::runtime_error&) {
    throw IpcError::invalidated("The service socket folder is not private to this user.");
  }
}

std::filesystem::path packagedServiceSocketPath(const std::string& serviceName, uid_t appUid) {
  return std::filesystem::path("/run/tolvane") / std::to_string(appUid) / (serviceName + ".sock");
}

posix::UniqueFd bindServiceSocket(const std::filesystem::path& path) {
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) posix::throwErrno(errno, "socket");
  sockaddr_un address = addressOf(path);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) posix::throwErrno(errno, "bind");
  if (::listen(fd.get(), 64) != 0) posix::throwErrno(errno, "listen");
  return fd;
}

std::optional<posix::UniqueFd> takeActivatedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::atol(pid) != ::getpid() || std::atoi(fds) < 1) return std::nullopt;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Only a listening stream socket will do: anything else at 3 would make
  // every accept fail.
  int listening = 0;
  int type = 0;
  socklen_t size = sizeof(int);
  if (::getsockopt(3, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) return std::nullopt;
  size = sizeof(int);
  if (::getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return std::nullopt;
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  return posix::UniqueFd(3);
}

posix::UniqueFd connectServiceSocket(const std::filesystem::path& path) {
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) posix::throwErrno(errno, "socket");
  sockaddr_un address = addressOf(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    auto cause = std::make_shared<IpcError>("NSPOSIXErrorDomain", errno, std::strerror(errno));
    throw IpcError(kCocoaErrorDomain, kConnectionInvalid, "The connection was invalidated.", cause);
  }
  return fd;
}

ServiceActivator::ServiceActivator(std::filesystem::path socketPath, std::filesystem::path executable,
                                   std::vector<std::string> arguments)
    : socketPath_(std::move(socketPath)), executable_(std::move(executable)), arguments_(std::move(arguments)) {
  listener_ = bindServiceSocket(socketPath_);
  wake_ = posix::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) posix::throwErrno(errno, "eventfd");
  watcher_ = std::thread([this] { watch(); });
}

ServiceActivator::~ServiceActivator() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  }
  watcher_.join();
  if (child_ > 0) {
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
  }
  ::unlink(socketPath_.c_str());
}

void ServiceActivator::watch() {
  for (;;) {
    int childFd = -1;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      childFd = childFd_.get();
      generation = generation_;
    }
    // childFd stays open while we poll: only this thread or a holder of the
    // lock that also bumps the generation and wakes us closes it, and a
    // closed descriptor merely fails to report.
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {childFd, POLLIN, 0}};
    if (::poll(fds, childFd >= 0 ? 2 : 1, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof(count));
    }
    if (childFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      std::lock_guard lock(mutex_);
      if (generation == generation_ && child_ > 0) childEndedLocked();
    }
  }
}

bool ServiceActivator::reapLocked(bool hang) {
  int status = 0;
  pid_t done = ::waitpid(child_, &status, hang ? 0 : WNOHANG);
  // A child on its way out (its sockets already closed, not yet a zombie)
  // would leave a new client waiting in the backlog: wait for it instead.
  if (done == 0 && isExiting(child_)) done = ::waitpid(child_, &status, 0);
  if (done == 0) return false;
  if (done == child_) {
    ended_.emplace_back(child_, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    if (ended_.size() > 16) ended_.pop_front();
    endedChanged_.notify_all();
  }
  return true;
}

std::optional<int> ServiceActivator::waitForExit(pid_t pid, std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  std::optional<int> found;
  endedChanged_.wait_for(lock, patience, [&] {
    for (const auto& [who, status] : ended_)
      if (who == pid) found = status;
    return found.has_value();
  });
  return found;
}

void ServiceActivator::childEndedLocked() {
  reapLocked(true);
  child_ = -1;
  childFd_.reset();
  ++generation_;
  dropWaitingConnectionsLocked();
}

void ServiceActivator::dropWaitingConnectionsLocked() {
  // No service is alive: whatever waits in the backlog was meant for the one
  // that died. Non-blocking, as a service sets it anyway (the flag lives on
  // the shared description), so a straggler holding the socket cannot make
  // this wait.
  const int flags = ::fcntl(listener_.get(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    const int waiting = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (waiting >= 0) {
      ::close(waiting);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return;
  }
}

pid_t ServiceActivator::ensureRunning() {
  std::lock_guard lock(mutex_);
  return ensureRunningLocked();
}

pid_t ServiceActivator::ensureRunningLocked() {
  if (child_ > 0) {
    if (!reapLocked(false)) return child_;
    // Reaped here, not by the watcher.
    child_ = -1;
    childFd_.reset();
    ++generation_;
    dropWaitingConnectionsLocked();
  }
  std::vector<std::string> argv = {executable_.string()};
  argv.insert(argv.end(), arguments_.begin(), arguments_.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix::ChildEnvironment environment(std::map<std::string, std::string>{{"LISTEN_FDS", "1"}});
  environment.reserveProcessID("LISTEN_PID");
  char* const* envp = environment.get();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) posix::throwErrno(errno, "fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    if (::dup2(listener_.get(), 3) < 0) ::_exit(1);
    if (listener_.get() == 3) ::fcntl(3, F_SETFD, 0);
    // The service gets the listening socket and nothing else of ours (the
    // app's TCP connections and files may lack close-on-exec).
    if (::close_range(4, ~0U, 0) != 0) ::_exit(1);
    environment.fillProcessID();
    ::execve(args[0], args.data(), envp);
    ::_exit(127);
  }
  child_ = pid;
  ++generation_;
  childFd_ = posix::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Without a pidfd (an old kernel) a dead child is still found by the next
  // ensureRunning; only the early notice is lost.
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  return pid;
}

posix::UniqueFd ServiceActivator::connect() {
  // Held across the connect so a child that dies in between cannot have its
  // backlog drained before our connection joins it and then leave it there.
  std::lock_guard lock(mutex_);
  ensureRunningLocked();
  return connectServiceSocket(socketPath_);
}

}  // namespace tolvane::xpc
