/*
 * Turns the kernel's memory figures into single pressure events by polling. Two /proc texts are
 * parsed into a reading, either half of which may be unknown, and the loop compares each verdict
 * on a reading with the one before, reporting only the change from not short to short.
 */
#include "compute-service/memory_pressure_poller.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/exec/sleep.h"

namespace tolvane {
namespace {

// The number after `key` in `text` (up to the next blank), or nothing.
template <class T>
std::optional<T> numberAfter(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  // When only blanks are left, find_first_not_of gives npos; the clamp keeps remove_prefix in
  // range and the empty rest then fails to parse.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  T value{};
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return value;
}

std::string readText(const char* path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool MemoryPressurePoller::isShort(const MemoryReading& reading) {
  return (reading.someStallPercent && *reading.someStallPercent >= kStallPercent) ||
         (reading.availableFraction && *reading.availableFraction < kMinAvailableFraction);
}

std::optional<double> MemoryPressurePoller::someStallPercent(std::string_view pressure) {
  const std::size_t line = pressure.find("some ");
  if (line == std::string_view::npos) return std::nullopt;
  // Cut to this one line, so that the avg10 of a later "full" line cannot be taken; without a
  // newline substr stops at the end of the text.
  const std::string_view some = pressure.substr(line, pressure.find('\n', line) - line);
  return numberAfter<double>(some, "avg10=");
}

std::optional<double> MemoryPressurePoller::availableFraction(std::string_view meminfo) {
  // Keys at the start of a line: "MemAvailable:" must not match inside another key.
  const std::string text = "\n" + std::string(meminfo);
  const auto total = numberAfter<unsigned long long>(text, "\nMemTotal:");
  const auto available = numberAfter<unsigned long long>(text, "\nMemAvailable:");
  if (!total || !available || *total == 0) return std::nullopt;
  return static_cast<double>(*available) / static_cast<double>(*total);
}

MemoryReading MemoryPressurePoller::readSystem() {
  // A file that cannot be opened reads as empty text, which leaves its half of the reading
  // unknown.
  return {someStallPercent(readText("/proc/pressure/memory")), availableFraction(readText("/proc/meminfo"))};
}

asio::awaitable<void> MemoryPressurePoller::run(exec::Clock& clock, Reader read, std::function<void()> onPressure,
                                                exec::CancelToken token) {
  bool wasShort = false;
  for (;;) {
    // The sleep comes first, so the first reading is one interval after the start; an interrupted
    // sleep is the loop's way out.
    if (co_await exec::sleep(clock, kInterval, token) == exec::SleepResult::interrupted) co_return;
    const bool nowShort = isShort(read());
    if (nowShort && !wasShort) onPressure();
    wasShort = nowShort;
  }
}

}  // namespace tolvane
