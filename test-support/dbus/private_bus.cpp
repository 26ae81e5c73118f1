#include "test-support/dbus/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

extern char** environ;

namespace tolvane::testing {

PrivateBus::PrivateBus() {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    failure_ = "cannot create a pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                  const_cast<char*>("--nopidfile"), const_cast<char*>("--print-address"), nullptr};
  const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(pipeFds[0]);
    failure_ = "dbus-daemon cannot be started (is the dbus-daemon package installed?)";
    return;
  }
  std::string line;
  pollfd wait{pipeFds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&wait, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  if (const auto end = line.find('\n'); end != std::string::npos) {
    address_ = line.substr(0, end);
  } else {
    failure_ = "dbus-daemon printed no address within 10 s";
  }
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

FakeBusService::FakeBusService(const std::string& address, std::function<bool(sd_bus*)> setup) {
  if (sd_bus_new(&bus_) < 0) return;
  if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
      sd_bus_start(bus_) < 0 || !setup(bus_)) {
    return;
  }
  ready_ = true;
  thread_ = std::thread([this] {
    while (!stop_) {
      const int processed = sd_bus_process(bus_, nullptr);
      if (processed < 0) break;
      if (processed == 0) sd_bus_wait(bus_, 50'000);
    }
  });
}

FakeBusService::~FakeBusService() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

}  // namespace tolvane::testing
