/*
 * Sends every logger's messages through one fixed distributing sink, behind which the real outputs
 * (memory, stderr, a rotating file) can be swapped at run time. The text outputs share one line
 * format, while the memory output keeps structured entries that can be read back by time and
 * subsystem. The state is created on first use, so logging works before configure is called, with
 * memory and stderr as outputs.
 */
#include "platform/log/log_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <deque>
#include <mutex>
#include <system_error>

#include "platform/files/atomic_write.h"
#include "platform/files/xdg_folders.h"
#include "platform/log/log_channels.h"

namespace tolvane::log {

namespace {

// The channel name is "<subsystem> <category>"; a subsystem has no spaces.
std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
  // Splits at the first space only: "app net io" gives "app" and "net io". A name without a space
  // has an empty category.
  const auto space = name.find(' ');
  if (space == std::string_view::npos) return {name, {}};
  return {name.substr(0, space), name.substr(space + 1)};
}

Entry entryOf(const spdlog::details::log_msg& message) {
  auto [subsystem, category] = splitName(std::string_view(message.logger_name.data(), message.logger_name.size()));
  // The message only views its name and payload, so both are copied to outlive the logging call.
  return Entry{message.time,
               static_cast<int>(::getpid()),
               detail::fromSpdlog(message.level),
               std::string(subsystem),
               std::string(category),
               std::string(message.payload.data(), message.payload.size())};
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) override {
    std::string line = formatLine(entryOf(message));
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Keeps the newest messages of this process, for reading back.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit MemorySink(std::size_t capacity) : capacity_(capacity) {}

  std::vector<Entry> select(std::chrono::system_clock::time_point since, std::string_view subsystem,
                            std::size_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    // Entries are stored in arrival order and scanned from the oldest, so when more than `limit`
    // match, the earliest of them are returned.
    for (const Entry& entry : entries_) {
      if (out.size() >= limit) break;
      if (entry.time >= since && entry.subsystem == subsystem) out.push_back(entry);
    }
    return out;
  }

 protected:
  // Called by base_sink with mutex_ already held, the same mutex select takes; locking it here
  // would deadlock.
  void sink_it_(const spdlog::details::log_msg& message) override {
    // Without this, a capacity of zero would equal the empty size and pop from an empty deque.
    if (capacity_ == 0) return;
    if (entries_.size() == capacity_) entries_.pop_front();
    entries_.push_back(entryOf(message));
  }
  void flush_() override {}

 private:
  std::size_t capacity_;
  std::deque<Entry> entries_;
};

// The mutex covers reconfiguration and the `memory` pointer. `dist` must stay the same object,
// because loggers hold the pointer sharedSink gave them.
struct Outputs {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<MemorySink> memory;
};

Outputs& outputs() {
  static Outputs* instance = [] {
    auto* made = new Outputs();  // lives for the whole process: loggers may run in static destructors
    made->memory = std::make_shared<MemorySink>(Options{}.memoryCapacity);
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(std::make_unique<LineFormatter>());
    made->dist->set_sinks({made->memory, err});
    return made;
  }();
  return *instance;
}

// Creates the file with owner-only access before spdlog opens it by name. An existing file keeps
// its contents and mode, and a symbolic link as the last path component is refused.
void createPrivateFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the log file " + file.string());
  ::close(fd);
}

}  // namespace

namespace detail {

std::shared_ptr<spdlog::sinks::sink> sharedSink() { return outputs().dist; }

}  // namespace detail

// Builds the new outputs first and hands them to the loggers in one step, after everything about
// the file that can throw. Each call starts an empty memory buffer, so recentEntries no longer
// returns what was kept before.
void configure(const Options& options) {
  Outputs& out = outputs();
  std::lock_guard lock(out.mutex);
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  out.memory = std::make_shared<MemorySink>(options.memoryCapacity);
  sinks.push_back(out.memory);
  if (options.toStderr) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(std::make_unique<LineFormatter>());
    sinks.push_back(err);
  }
  if (!options.file.empty()) {
    files::createPrivateFolder(options.file.parent_path());
    createPrivateFile(options.file);
    // Rotates at 5 MiB and keeps up to three older files beside the current one.
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(options.file.string(), 5 * 1024 * 1024, 3);
    file->set_formatter(std::make_unique<LineFormatter>());
    sinks.push_back(file);
  }
  // The distributing sink takes its own lock here, so a message being logged meanwhile goes to the
  // old set or the new one, not a mix.
  out.dist->set_sinks(sinks);
  detail::setMinimumLevel(options.minimum);
}

std::filesystem::path defaultLogFile(std::string_view processName) {
  std::filesystem::path base;
  try {
    base = files::xdgBaseFolder(files::XdgBase::state);
  } catch (const std::runtime_error&) {
    base = std::filesystem::temp_directory_path();  // logging never stops the process
  }
  return base / "tolvane" / "logs" / (std::string(processName) + ".log");
}

// Returns nothing on success, or the reason the file could not be used. In that case logging
// continues in memory alone, as stderr is off in both attempts.
std::optional<std::string> logToDefaultFile(std::string_view processName) {
  Options options;
  options.file = defaultLogFile(processName);
  options.toStderr = false;
  try {
    configure(options);
  } catch (const std::exception& error) {
    options.file.clear();
    configure(options);
    return error.what();
  }
  return std::nullopt;
}

std::vector<Entry> recentEntries(std::chrono::system_clock::time_point since, std::string_view subsystem,
                                 std::size_t limit) {
  // The pointer is copied under the lock and searched outside it: configure need not wait for the
  // search, and the buffer survives being replaced meanwhile.
  std::shared_ptr<MemorySink> memory;
  {
    Outputs& out = outputs();
    std::lock_guard lock(out.mutex);
    memory = out.memory;
  }
  return memory->select(since, subsystem, limit);
}

std::string formatLine(const Entry& entry) {
  using namespace std::chrono;
  const auto sinceEpoch = entry.time.time_since_epoch();
  // floor keeps the milliseconds non-negative for times before 1970: -0.25 s becomes second -1 and
  // 750 ms, where truncation would give -250.
  const auto secs = floor<seconds>(sinceEpoch);
  const auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
  const time_t t = static_cast<time_t>(secs.count());
  tm utc{};
  gmtime_r(&t, &utc);
  // One message is one line: text from outside cannot forge further lines.
  std::string message;
  message.reserve(entry.message.size());
  for (char c : entry.message) {
    if (c == '\n') {
      message += "\\n";
    } else if (c == '\r') {
      message += "\\r";
    } else {
      message += c;
    }
  }
  // tm counts years from 1900 and months from 0. An entry 1.25 s after the epoch starts with
  // "1970-01-01T00:00:01.250Z".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} {} {} {}: {}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis, entry.pid, levelName(entry.level),
                     entry.subsystem, entry.category, message);
}

}  // namespace tolvane::log
