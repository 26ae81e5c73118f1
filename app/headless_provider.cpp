#include "app/headless_provider.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "app/Diagnostics/diagnostics_reporter.h"
#include "app/Networking/trusted_download.h"
#include "app/device_state.h"
#include "app/headless_report.h"
#include "app/provider_host.h"
#include "app/provider_instance_lock.h"
#include "platform/log/log_store.h"
#include "platform/exec/worker_pool.h"
#include "platform/log/logger.h"
#include "app/startup_cleanup.h"

#if TOLVANE_TESTING
#include "app/dev_coordinator.h"
#endif

namespace tolvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartDeadline = 120s;
constexpr auto kStopDeadline = 30s;
// How long `--sign-in` waits for the enrolment before it gives up.
constexpr auto kEnrolDeadline = 120s;
constexpr auto kStatusPeriod = 200ms;
// An e-mail address or a password longer than this was not typed by a person.
constexpr std::size_t kMaxCredentialBytes = 1024;

struct Arguments {
  bool signIn = false;
  std::optional<std::string> passwordFile;
  std::optional<std::string> devCoordinator;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") continue;
    if (arg == "--sign-in") {
      parsed.signIn = true;
    } else if (arg == "--password-file" && i + 1 < argc) {
      parsed.passwordFile = argv[++i];
#if TOLVANE_TESTING
    } else if (arg == "--dev-coordinator" && i + 1 < argc) {
      parsed.devCoordinator = argv[++i];
#endif
    } else {
      return std::nullopt;
    }
  }
  if (parsed.passwordFile && !parsed.signIn) return std::nullopt;
  return parsed;
}

// One line of at most `limit` bytes, without its line end; none at the end of
// the input or when the line is longer.
std::optional<std::string> readLine(std::istream& in, std::size_t limit) {
  std::string line;
  char c = 0;
  while (in.get(c) && c != '\n') {
    if (line.size() == limit) return std::nullopt;
    line.push_back(c);
  }
  if (line.empty() && !in) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password typed on the terminal, never shown on it.
std::optional<std::string> readPasswordFromTerminal() {
  std::fputs("Password: ", stdout);
  std::fflush(stdout);
  termios saved{};
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::optional<std::string> password = readLine(std::cin, kMaxCredentialBytes);
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return password;
}

// The first line of the file (a script's way to give the password).
std::optional<std::string> readPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return readLine(in, kMaxCredentialBytes);
}

std::string usageText() {
#if TOLVANE_TESTING
  return "usage: tolvane --headless [--dev-coordinator FILE]\n"
         "       tolvane --headless --sign-in [--password-file FILE] [--dev-coordinator FILE]\n";
#else
  return "usage: tolvane --headless\n"
         "       tolvane --headless --sign-in [--password-file FILE]\n";
#endif
}

template <class T>
std::optional<T> waitFor(std::future<T>& future, std::chrono::seconds deadline) {
  if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

void say(const std::string& line) {
  std::printf("tolvane: %s\n", line.c_str());
  std::fflush(stdout);
}

// The provider's loop on an io_context of its own, stopped by SIGINT or SIGTERM.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)), signals_(io_, SIGINT, SIGTERM) {
    signals_.async_wait([this](const boost::system::error_code& error, int signal) {
      if (!error) stopRequested_.set_value(signal);
    });
    stop_ = stopRequested_.get_future();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { shutdown(); }
  // Stops the loop and its threads; the host's objects then end on this thread.
  void shutdown() {
    signals_.cancel();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  asio::io_context& io() { return io_; }
  // The signal that asked to stop, once one came within `wait`.
  std::optional<int> stopSignal(std::chrono::milliseconds wait) {
    if (stop_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    if (!signal_) signal_ = stop_.get();
    return signal_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::signal_set signals_;
  std::promise<int> stopRequested_;
  std::future<int> stop_;
  std::optional<int> signal_;
  std::vector<std::thread> threads_;
};

// Restores the session and starts the engine; false (with the reason said)
// when it cannot start: not signed in, the session expired, no answer in time.
bool startProvider(Runtime& runtime, ProviderHost& host,
                   ProviderStartMode mode = ProviderStartMode::online) {
  try {
    auto start = asio::co_spawn(runtime.io(), host.start(mode), asio::use_future);
    if (start.wait_for(kStartDeadline) != std::future_status::ready) throw std::runtime_error("the start did not finish");
    start.get();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvane: %s\n", error.what());
    return false;
  }
  return true;
}

// Takes the provider offline; false when it did not finish in time.
bool goOffline(Runtime& runtime, ProviderHost& host) {
  auto offline = asio::co_spawn(runtime.io(), host.stop(), asio::use_future);
  if (offline.wait_for(kStopDeadline) != std::future_status::ready) return false;
  offline.get();
  return true;
}

int signInAndEnrol(Runtime& runtime, const std::shared_ptr<ProviderHost>& host, const Arguments& arguments) {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  if (!arguments.passwordFile && !terminal) {
    std::fputs("tolvane: there is no terminal to ask for the password on; give it with --password-file FILE\n",
               stderr);
    return 1;
  }
  if (terminal) {
    std::fputs("E-mail: ", stdout);
    std::fflush(stdout);
  }
  const std::optional<std::string> email = readLine(std::cin, kMaxCredentialBytes);
  if (!email || email->empty()) {
    std::fputs("tolvane: no e-mail address was given\n", stderr);
    return 1;
  }
  std::optional<std::string> password;
  if (arguments.passwordFile) {
    password = readPasswordFile(*arguments.passwordFile);
    if (!password) {
      std::fprintf(stderr, "tolvane: the password file %s cannot be read\n", arguments.passwordFile->c_str());
      return 1;
    }
  } else {
    password = readPasswordFromTerminal();
  }
  if (!password || password->empty()) {
    std::fputs("tolvane: no password was given\n", stderr);
    return 1;
  }

  try {
    auto signIn = asio::co_spawn(runtime.io(), host->signIn(*email, *password), asio::use_future);
    if (!waitFor(signIn, kStartDeadline)) throw std::runtime_error("the sign-in did not finish");
  } catch (const std::exception& error) {
    // The control plane's own message when it refused.
    std::fprintf(stderr, "tolvane: sign-in failed: %s\n", error.what());
    return 1;
  }
  say("signed in as " + *email + "; enrolling this computer");

  // Enrolment is the engine's start without its router link (no job is
  // taken); it ends when a device id is known or the start failed for good.
  if (!startProvider(runtime, *host, ProviderStartMode::enrolOnly)) return 1;
  const exec::Clock& clock = *host->clock();
  const auto until = clock.monotonicNow() + kEnrolDeadline;
  DeviceState::Status status;
  while (clock.monotonicNow() < until && !runtime.stopSignal(kStatusPeriod)) {
    status = asio::co_spawn(runtime.io(), host->engine()->status(), asio::use_future).get();
    if (status.deviceId || status.authFailed) break;
  }
  const bool offline = goOffline(runtime, *host);
  if (!status.deviceId) {
    std::fprintf(stderr, "tolvane: signed in, but this computer is not enrolled yet%s\n",
                 status.statusError ? (": " + *status.statusError).c_str() : "");
    return 1;
  }
  say("this computer is enrolled as device " + *status.deviceId + "; start the provider with `tolvane --headless`");
  return offline ? 0 : 1;
}

int runProvider(Runtime& runtime, const std::shared_ptr<ProviderHost>& host) {
  if (!startProvider(runtime, *host)) return 1;

  const log::Logger logger("ai.tolvane.app", "headless");
  HeadlessReport report;
  const auto reportChanges = [&] {
    const DeviceState::Status status = asio::co_spawn(runtime.io(), host->engine()->status(), asio::use_future).get();
    std::vector<JobRecord> finished =
        asio::co_spawn(runtime.io(), host->engine()->drainPendingJobs(), asio::use_future).get();
    for (const std::string& line : report.lines(status, finished)) {
      logger.info("{}", line);
      say(line);
    }
  };
  std::optional<int> received;
  while (!(received = runtime.stopSignal(kStatusPeriod))) reportChanges();
  // Jobs that ended since the last look are told before the provider goes.
  reportChanges();
  say(std::string(*received == SIGINT ? "SIGINT" : "SIGTERM") + " received, going offline");
  if (!goOffline(runtime, *host)) {
    std::fputs("tolvane: the provider did not go offline in time\n", stderr);
    return 1;
  }
  say("offline");
  return 0;
}

}  // namespace

std::string headlessUsage() { return usageText(); }

int runHeadlessProvider(int argc, char** argv) {
  const std::optional<Arguments> arguments = parse(argc, argv);
  if (!arguments) {
    std::fputs(usageText().c_str(), stderr);
    return 1;
  }
  const std::shared_ptr<exec::Clock> clock = exec::systemClock();
  ProviderHostOptions options;
  options.clock = clock;
#if TOLVANE_TESTING
  std::optional<DevCoordinator> dev;
  if (arguments->devCoordinator) {
    try {
      dev = DevCoordinator::read(*arguments->devCoordinator);
      dev->use(options, clock);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tolvane: the local coordinator's description is unusable: %s\n", error.what());
      return 1;
    }
    say("development mode: local coordinator; disk encryption and an idle machine assumed");
  }
#endif
  // After the local coordinator's settings: they name the download hosts of a test build.
  TrustedDownload::installShared(clock);

  // One provider per user: a second one would come online as the same device.
  ProviderInstanceLock::Outcome instance = ProviderInstanceLock::acquire();
  if (!instance.lock) {
    std::fprintf(stderr, "tolvane: %s\n", instance.refusal.c_str());
    return 1;
  }
  if (const auto problem = log::logToDefaultFile("tolvane")) {
    std::fprintf(stderr, "tolvane: no log file (%s)\n", problem->c_str());
  }
  // Only the instance that holds the lock clears what a killed one left.
  StartupCleanup::run(exec::workerPool(), clock);

  Runtime runtime;
  DiagnosticsReporter::startForProgram(options.apiBase, runtime.io().get_executor());
  std::shared_ptr<ProviderHost> host = ProviderHost::create(runtime.io().get_executor(), std::move(options));
  const int status = [&] {
    if (arguments->signIn) return signInAndEnrol(runtime, host, *arguments);
#if TOLVANE_TESTING
    if (dev && dev->email && !host->keychain().loadSession()) {
      try {
        auto signIn = asio::co_spawn(runtime.io(), host->signIn(*dev->email, *dev->password), asio::use_future);
        if (!waitFor(signIn, kStartDeadline)) throw std::runtime_error("the sign-in did not finish");
      } catch (const std::exception& error) {
        std::fprintf(stderr, "tolvane: %s\n", error.what());
        return 1;
      }
    }
#endif
    return runProvider(runtime, host);
  }();
  runtime.shutdown();
  return status;
}

}  // namespace tolvane
