#include "compute-service/memory_pressure_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace tolvane {
namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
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

std::unique_ptr<MemoryPressureSource> MemoryPressureSource::start(Handler onPressure) {
  posix::UniqueFd psi(::open("/proc/pressure/memory", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (psi && ::write(psi.get(), kPressureTrigger, std::strlen(kPressureTrigger) + 1) >= 0) {
    return std::unique_ptr<MemoryPressureSource>(new MemoryPressureSource("psi", std::move(psi), std::move(onPressure)));
  }
  if (const auto cgroup = readFile("/proc/self/cgroup")) {
    if (const auto path = memoryEventsPath(*cgroup)) {
      posix::UniqueFd events(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
      if (events && limitEvents(readAll(events.get()))) {
        return std::unique_ptr<MemoryPressureSource>(
            new MemoryPressureSource("cgroup", std::move(events), std::move(onPressure)));
      }
    }
  }
  return nullptr;
}

MemoryPressureSource::MemoryPressureSource(std::string kind, posix::UniqueFd watched, Handler onPressure)
    : kind_(std::move(kind)),
      watched_(std::move(watched)),
      wake_(::eventfd(0, EFD_CLOEXEC)),
      onPressure_(std::move(onPressure)) {
  if (kind_ == "cgroup") lastLimitEvents_ = limitEvents(readAll(watched_.get()));
  thread_ = std::thread([this] { run(); });
}

MemoryPressureSource::~MemoryPressureSource() {
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof(one)) < 0) {
  }
  thread_.join();
}

void MemoryPressureSource::run() {
  for (;;) {
    pollfd fds[2] = {{watched_.get(), POLLPRI, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLNVAL) return;
    if (kind_ == "psi") {
      if (fds[0].revents & POLLERR) return;  // the trigger is gone
      if (fds[0].revents & POLLPRI) onPressure_();
      continue;
    }
    // memory.events changed: pressure only when a limit counter grew.
    const auto now = limitEvents(readAll(watched_.get()));
    if (now && lastLimitEvents_ && *now > *lastLimitEvents_) onPressure_();
    if (now) lastLimitEvents_ = now;
  }
}

}  // namespace tolvane
