/*
 * Keeps one provider per user by holding a file lock and writing the holder's process id into the
 * locked file. acquire() tries the lock first and the result decides the rest: an exception or a
 * held lock becomes a refusal sentence, a free lock gets this process's id and an owning object.
 * The id serves only that sentence; the lock alone decides who runs.
 */
#include "app/provider_instance_lock.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files/file_lock.h"
#include "platform/files/xdg_folders.h"

namespace tolvane {
namespace {

// The holder's process id as it wrote it; a few digits at most.
std::optional<long> recordedHolder(const std::filesystem::path& file) {
  // A file that cannot be opened or is empty yields zero bytes and so no value; "4242\n" yields
  // 4242, since strtol stops at the newline.
  std::ifstream in(file);
  std::string text(32, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

ProviderInstanceLock::ProviderInstanceLock(std::unique_ptr<files::FileLock> lock) : lock_(std::move(lock)) {}

// The body runs before lock_ is destroyed, so the file is emptied while the lock is still held and
// a successor's id cannot be erased.
ProviderInstanceLock::~ProviderInstanceLock() {
  // The next holder writes its own id; an empty file never names a dead process.
  if (lock_) [[maybe_unused]] const int cleared = ::ftruncate(lock_->fd(), 0);
}

ProviderInstanceLock::Outcome ProviderInstanceLock::acquire(const std::optional<std::filesystem::path>& folder) {
  Outcome outcome;
  std::filesystem::path file;
  std::unique_ptr<files::FileLock> lock;
  try {
    file = (folder ? *folder : files::privateRuntimeFolder()) / kFileName;
    lock = files::FileLock::tryLock(file);
  } catch (const std::exception& error) {
    outcome.refusal = std::string("Tolvane cannot make sure it runs only once for this user: ") + error.what() + ".";
    return outcome;
  }
  if (!lock) {
    const std::optional<long> holder = recordedHolder(file);
    outcome.refusal = "Tolvane is already running for this user" +
                      (holder ? " (process " + std::to_string(*holder) + ")" : std::string()) +
                      ". Quit it first; one computer runs one provider.";
    return outcome;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written only under the lock. If this fails the lock still counts, and a later refusal merely
  // lacks the process number.
  if (::ftruncate(lock->fd(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(lock->fd(), pid.data(), pid.size(), 0);
  }
  // The constructor is private, so std::make_unique cannot call it.
  outcome.lock.reset(new ProviderInstanceLock(std::move(lock)));
  return outcome;
}

}  // namespace tolvane
