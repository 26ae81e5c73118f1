/*
 * Starts a dbus-daemon as a child process on a temporary configuration and runs fake services on
 * it from a thread. PrivateBus learns the bus address from the line the daemon prints on its
 * standard output, and that address is what a FakeBusService connects to. A failed start leaves
 * the address empty and a reason in failure_. A service should be destroyed before its bus,
 * because the bus destructor ends the daemon.
 */
#include "test-support/dbus/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>


namespace tolvane::testing {

namespace {

// A session bus with no service folders: nothing on it can be activated, so a
// desktop service installed on this machine (a notification daemon, a
// keyring) never answers in place of a test's fake, nor starts behind its back.
std::string writeHermeticConfig() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return {};
  std::string path = (folder / "tolvane-bus-XXXXXX").string();
  // mkstemp replaces the X's in place, so `path` names the created file afterwards. Each failure
  // in this function returns an empty string.
  const int fd = mkstemp(path.data());
  if (fd < 0) return {};
  const std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:tmpdir=" + folder.string() + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  const bool written = write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
  close(fd);
  if (!written) {
    unlink(path.c_str());
    return {};
  }
  return path;
}

}  // namespace

PrivateBus::PrivateBus() {
  const std::string config = writeHermeticConfig();
  if (config.empty()) {
    failure_ = "cannot write the private bus's configuration";
    return;
  }
  const std::string configArgument = "--config-file=" + config;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the daemon; the dup2 copy on standard output loses
  // that flag and survives the exec.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    failure_ = "cannot create a pipe";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The daemon ends with the test process, even when that is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(pipeFds[1], STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDERR_FILENO);
    execlp("dbus-daemon", "dbus-daemon", configArgument.c_str(), "--nofork", "--nopidfile", "--print-address",
           static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // The parent must give up its write end, or a daemon that fails to start would never show as end
  // of file and the loop below would run to its deadline.
  close(pipeFds[1]);
  if (pid_ < 0) {
    close(pipeFds[0]);
    failure_ = "cannot fork";
    return;
  }
  std::string line;
  pollfd wait{pipeFds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The address may arrive in pieces, so reading goes on until a newline. Polling in slices of 200
  // ms lets the 10 second deadline be checked even when nothing arrives.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&wait, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  // Read once at start: the file is not needed any more.
  unlink(config.c_str());
  if (const auto end = line.find('\n'); end != std::string::npos) {
    address_ = line.substr(0, end);
  } else {
    failure_ = "dbus-daemon did not start (is the dbus-daemon package installed?)";
  }
}

PrivateBus::~PrivateBus() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

FakeBusService::FakeBusService(const std::string& address, std::function<bool(sd_bus*)> setup) {
  if (sd_bus_new(&bus_) < 0) return;
  // `setup` runs on the constructing thread before the serving thread exists, so the two never use
  // the connection at once. Marking it as a bus client makes sd-bus introduce itself to the
  // daemon.
  if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
      sd_bus_start(bus_) < 0 || !setup(bus_)) {
    return;
  }
  ready_ = true;
  thread_ = std::thread([this] {
    while (!stop_) {
      const int processed = sd_bus_process(bus_, nullptr);
      if (processed < 0) break;
      // A positive result means more may be queued, so the loop processes again at once. Only when
      // idle does it wait, at most 50,000 microseconds, which bounds how late stop_ is noticed.
      if (processed == 0) sd_bus_wait(bus_, 50'000);
    }
  });
}

FakeBusService::~FakeBusService() {
  stop_ = true;
  // The thread must have ended before the connection is released, because it uses bus_ without a
  // lock. After a failed setup there is no thread to join, but the connection is still released.
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

}  // namespace tolvane::testing
