/*
 * Waits for the kernel to signal memory pressure and calls a handler on a strand. A PSI trigger is
 * tried first, then the memory.events file of the process's own cgroup; if neither can be watched,
 * there is no source. The source and its watching coroutine share one state, which owns the
 * descriptor and lives until both have let go of it. Destroying the source stops the watch on the
 * strand, so the handler is not called afterwards.
 */
#include "compute-service/memory_pressure_source.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <system_error>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tolvane {
namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  // The same descriptor is read again after each change, so every read has to go back to the
  // start.
  if (::lseek(fd, 0, SEEK_SET) < 0) return text;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> readFile(const char* path) {
  posix::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return readAll(fd.get());
}

}  // namespace

// Sums the counters whose growth counts as pressure: "high 3", "max 2" and "oom 1" give 6. Keys
// are compared whole, so "oom_kill" is not added. Nothing is returned when no such line parses,
// which differs from a sum of 0.
std::optional<unsigned long long> MemoryPressureSource::limitEvents(std::string_view memoryEvents) {
  std::optional<unsigned long long> sum;
  while (!memoryEvents.empty()) {
    const std::size_t end = memoryEvents.find('\n');
    const std::string_view line = memoryEvents.substr(0, end);
    memoryEvents.remove_prefix(end == std::string_view::npos ? memoryEvents.size() : end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    if (key != "high" && key != "max" && key != "oom") continue;
    const std::string_view digits = line.substr(space + 1);
    unsigned long long value = 0;
    const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the rest of the line; a line with anything after its digits is skipped.
    if (error != std::errc() || rest != digits.data() + digits.size()) continue;
    sum = sum.value_or(0) + value;
  }
  return sum;
}

std::optional<std::string> MemoryPressureSource::memoryEventsPath(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    const std::size_t end = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, end);
    procSelfCgroup.remove_prefix(end == std::string_view::npos ? procSelfCgroup.size() : end + 1);
    // The cgroup v2 entry has the form "0::/path". Dropping three characters keeps the slash, so
    // "0::/a/b" leads to /sys/fs/cgroup/a/b/memory.events.
    if (!line.starts_with("0::/")) continue;
    const std::string_view path = line.substr(3);
    // A path that climbs out of the hierarchy is not ours to watch.
    if (path.find("/..") != std::string_view::npos) return std::nullopt;
    std::string events = "/sys/fs/cgroup";
    if (path != "/") events += path;
    return events + "/memory.events";
  }
  return std::nullopt;
}

struct MemoryPressureSource::State {
  State(asio::any_io_executor executor, std::string kind, posix::UniqueFd fd, Handler handler)
      : strand(asio::make_strand(std::move(executor))),
        watched(std::move(fd)),
        stream(strand, watched.get()),
        isPsi(kind == "psi"),
        onPressure(std::move(handler)) {}
  // The stream would close the descriptor too; releasing it first leaves a single owner.
  ~State() { stream.release(); }  // `watched` closes the descriptor

  // The order of these members matters: the stream is built from the strand and the descriptor, so
  // both must be initialised before it.
  asio::strand<asio::any_io_executor> strand;
  posix::UniqueFd watched;
  asio::posix::stream_descriptor stream;
  const bool isPsi;
  // On the strand only.
  Handler onPressure;
  bool stopped = false;
  std::optional<unsigned long long> lastLimitEvents;
};

namespace {

// What the descriptor reports now, without waiting.
short pendingEvents(int fd) {
  pollfd probe{fd, POLLPRI, 0};
  while (::poll(&probe, 1, 0) < 0)
    if (errno != EINTR) return POLLERR;
  return probe.revents;
}

asio::awaitable<void> watchPressure(std::shared_ptr<MemoryPressureSource::State> state) {
  for (;;) {
    boost::system::error_code error;
    // Makes a cancelled wait come back as an error code instead of an exception, so the coroutine
    // can simply return.
    auto waited = asio::redirect_error(asio::use_awaitable, error);
    co_await state->stream.async_wait(asio::posix::descriptor_base::wait_error, waited);
    // A wait that had already completed when the source stopped carries no error; the flag catches
    // it, since the handler is cleared by then.
    if (error || state->stopped) co_return;
    const short events = pendingEvents(state->watched.get());
    if (events & POLLNVAL) co_return;
    // POLLERR ends the watch for a trigger only; a changed cgroup file reports it along with
    // POLLPRI as its normal signal.
    if (state->isPsi) {
      if (events & POLLERR) co_return;  // the trigger is gone
      // Polling a trigger takes its event, and the wait polled it already:
      // every wake-up is one.
      state->onPressure();
      continue;
    }
    // memory.events changed: pressure only when a limit counter grew.
    const auto now = MemoryPressureSource::limitEvents(readAll(state->watched.get()));
    // From 3 to 5 is pressure; an unchanged sum means that some other counter in the file moved.
    // An unreadable file keeps the old baseline.
    if (now && state->lastLimitEvents && *now > *state->lastLimitEvents) state->onPressure();
    if (now) state->lastLimitEvents = now;
  }
}

}  // namespace

std::unique_ptr<MemoryPressureSource> MemoryPressureSource::watch(asio::any_io_executor executor, std::string kind,
                                                                 posix::UniqueFd watched, Handler onPressure) {
  auto state = std::make_shared<State>(std::move(executor), kind, std::move(watched), std::move(onPressure));
  // The baseline is taken before the watch starts, so limit events counted earlier in the cgroup's
  // life are not reported as new.
  if (!state->isPsi) state->lastLimitEvents = limitEvents(readAll(state->watched.get()));
  asio::co_spawn(state->strand, watchPressure(state), asio::detached);
  return std::unique_ptr<MemoryPressureSource>(new MemoryPressureSource(std::move(kind), std::move(state)));
}

std::unique_ptr<MemoryPressureSource> MemoryPressureSource::start(asio::any_io_executor executor,
                                                                 Handler onPressure) {
  // A descriptor the reactor refuses is no signal; the next kind is tried.
  auto tryWatch = [&](const char* kind, posix::UniqueFd fd) -> std::unique_ptr<MemoryPressureSource> {
    try {
      // The executor and the handler are passed as copies, because a second kind may still need
      // them after this one fails.
      return watch(executor, kind, std::move(fd), onPressure);
    } catch (const std::system_error&) {
      return nullptr;
    }
  };
  posix::UniqueFd psi(::open("/proc/pressure/memory", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  // The trigger is written with its terminating zero, and it lasts only as long as this descriptor
  // stays open.
  if (psi && ::write(psi.get(), kPressureTrigger, std::strlen(kPressureTrigger) + 1) >= 0) {
    if (auto source = tryWatch("psi", std::move(psi))) return source;
  }
  if (const auto cgroup = readFile("/proc/self/cgroup")) {
    if (const auto path = memoryEventsPath(*cgroup)) {
      posix::UniqueFd events(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
      // Tests that a sum exists, not that it is above zero: a cgroup with all its counters at 0 is
      // still watched.
      if (events && limitEvents(readAll(events.get()))) return tryWatch("cgroup", std::move(events));
    }
  }
  return nullptr;
}

MemoryPressureSource::MemoryPressureSource(std::string kind, std::shared_ptr<State> state)
    : kind_(std::move(kind)), state_(std::move(state)) {}

MemoryPressureSource::~MemoryPressureSource() {
  auto stop = [state = state_] {
    state->stopped = true;
    state->onPressure = nullptr;
    state->stream.cancel();
  };
  // Already on the strand, waiting for work queued there would block forever, so the stop runs
  // directly.
  if (state_->strand.running_in_this_thread()) {
    stop();
    return;
  }
  std::promise<void> stopped;
  asio::dispatch(state_->strand, [&stopped, stop] {
    stop();
    stopped.set_value();
  });
  // Blocks until the stop has run, which also keeps the captured promise alive. Some thread must
  // still be running the executor, or this wait does not end.
  stopped.get_future().wait();
}

}  // namespace tolvane
