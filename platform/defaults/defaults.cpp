/*
 * Keeps settings in a dictionary in memory and in one JSON file, and reconciles the two on each
 * access. A read takes the mutex, compares the file's stat identity with that of the cached copy
 * and decodes again only when they differ; it takes no file lock. A write goes through modify,
 * which holds both the mutex and the lock file while it re-reads the document, applies one change,
 * replaces the file and then updates the cache. Readers answer as empty when the document is
 * unreadable or damaged, while writers throw for an unreadable one and move a damaged one aside.
 */
#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/defaults/defaults_codec.h"
#include "platform/files/atomic_write.h"
#include "platform/files/file_lock.h"
#include "platform/files/xdg_folders.h"
#include "platform/json/strict_json.h"
#include "platform/log/logger.h"

namespace tolvane::defaults {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("tolvane.platform", "defaults");
  return instance;
}

// The lock needs a file of its own because each write renames a new file over the document: a lock
// on the old inode would not hold back a process that opens the new one.
std::filesystem::path lockFileOf(const std::filesystem::path& file) { return file.string() + ".lock"; }

// Text counts as a number only when stod consumes all of it: "12" gives 12, "12 kWh" gives none.
// Text that is no number or is out of range makes stod throw, which also ends as none.
std::optional<double> numberOf(const Value& value) {
  if (auto v = value.get<std::int64_t>()) return static_cast<double>(*v);
  if (auto v = value.get<double>()) return *v;
  if (auto v = value.get<bool>()) return *v ? 1.0 : 0.0;
  if (auto v = value.get<std::string>()) {
    try {
      std::size_t used = 0;
      double parsed = std::stod(*v, &used);
      if (used == v->size()) return parsed;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The stored value when it is of kind T; none for an absent key or another kind.
template <class T>
std::optional<T> valueOf(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  if (const T* typed = value->get<T>()) return *typed;
  return std::nullopt;
}

// Far above any real settings document; a larger file is not read into memory.
constexpr std::int64_t kMaximumDocumentBytes = 16 << 20;

// The document's text, or nothing when there is no file. A file that exists
// but cannot be read is an error: taken for an empty document, the next write
// would replace every setting in it.
std::optional<std::string> readDocument(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the file type
  // check below then rejects it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only ENOENT means "no document yet". Other failures, such as ENOTDIR when a parent is a
    // regular file, are thrown.
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "open " + file.string());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw std::system_error(errno, std::generic_category(), "fstat " + file.string());
  // A folder can be opened read-only without an error, so the type has to be checked separately.
  if (!S_ISREG(info.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + file.string());
  if (info.st_size > kMaximumDocumentBytes) throw std::system_error(EFBIG, std::generic_category(), file.string());
  // The spare byte lets an unchanged file reach its end without growing the buffer: for 100 bytes
  // the first read can return 100, and the next asks for 1 and gets 0.
  std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // A full buffer means the file grew after fstat. Doubling happens only from sizes up to the
    // cap, so the buffer never exceeds twice the cap.
    if (used == text.size()) {
      if (text.size() > static_cast<std::size_t>(kMaximumDocumentBytes)) {
        throw std::system_error(EFBIG, std::generic_category(), file.string());
      }
      text.resize(text.size() * 2);
    }
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + file.string());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

}  // namespace

Defaults::Defaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path Defaults::standardFile() {
  return files::xdgBaseFolder(files::XdgBase::config) / "tolvane" / "defaults.json";
}

// The path is worked out once, on the first call; later changes to the environment do not move
// this store.
Defaults& Defaults::standard() {
  static Defaults instance(standardFile());
  return instance;
}

// A rename brings in another inode, while size and modification time reveal edits in place. Any
// stat failure gives none, the same answer as for an absent file.
std::optional<Defaults::Identity> Defaults::identityOnDisk() const {
  struct stat info{};
  if (::stat(file_.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino, static_cast<std::int64_t>(info.st_size),
                  static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// The caller holds mutex_, and the file lock too when it passes true. The read stays outside the
// try block so that an I/O error reaches the caller and is not mistaken for a damaged document.
Dictionary Defaults::loadLocked(bool setAsideWhenCorrupt) const {
  const std::optional<std::string> text = readDocument(file_);
  if (!text) return {};
  try {
    return decodeDocument(*text);
  } catch (const std::exception& error) {
    // A damaged document is kept for inspection, never silently overwritten.
    if (setAsideWhenCorrupt) {
      const std::filesystem::path aside = file_.string() + ".corrupt";
      std::error_code ignored;
      std::filesystem::rename(file_, aside, ignored);
      logger().error("settings file was damaged ({}); moved aside to {}", error.what(), aside.string());
    } else {
      logger().error("settings file is damaged ({}); reading it as empty", error.what());
    }
    return {};
  }
}

void Defaults::refreshLocked() const {
  // The identity is taken before the content. If the file is replaced in between, the new content
  // is cached under the old identity and the next read loads again; the other order could pin old
  // content to the new identity.
  const auto identity = identityOnDisk();
  // An absent file is cached as well, since two empty identities compare equal; loaded_ tells that
  // state from "never loaded".
  if (loaded_ && identity == cachedIdentity_) return;
  try {
    cache_ = loadLocked(false);
  } catch (const std::system_error& error) {
    // Reads answer as if nothing were stored and try again next time; writes
    // refuse (see modify), so the file is never replaced.
    logger().error("settings file cannot be read ({}); reading it as empty", error.what());
    cache_ = {};
    loaded_ = false;
    return;
  }
  cachedIdentity_ = identity;
  loaded_ = true;
}

// The change returns whether it altered anything; on false the file is left alone, but the cache
// still takes the freshly read values. Each exception leaves before the cache is assigned, so a
// failed change is not visible to later reads.
template <class Change>
void Defaults::modify(Change change) {
  std::lock_guard lock(mutex_);
  // The lock file lives in the same folder, so the folder must exist before the lock can be taken.
  files::createPrivateFolder(file_.parent_path());
  files::FileLock fileLock(lockFileOf(file_));
  Dictionary values = loadLocked(true);
  if (change(values)) {
    std::string text;
    try {
      text = encodeDocument(values);
    } catch (const json::JsonError& error) {
      throw std::invalid_argument(std::string("the value cannot be stored: ") + error.what());
    }
    files::writeFileAtomically(file_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               0600);
  }
  cache_ = std::move(values);
  // Still under the file lock, so no other writer using that lock can replace the file between the
  // write and this stat.
  cachedIdentity_ = identityOnDisk();
  loaded_ = true;
}

std::optional<Value> Defaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  auto found = cache_.find(key);
  if (found == cache_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the mutex is released and the cache is reloaded.
  return found->second;
}

bool Defaults::boolValue(std::string_view key) const {
  auto value = object(key);
  if (!value) return false;
  // Text is settled here and never reaches numberOf, so "12" reads as false although integer gives
  // 12 for it.
  if (auto text = value->get<std::string>()) return *text == "true" || *text == "YES" || *text == "1";
  auto number = numberOf(*value);
  return number && *number != 0.0;
}

std::int64_t Defaults::integer(std::string_view key) const {
  auto value = object(key);
  if (!value) return 0;
  if (auto v = value->get<std::int64_t>()) return *v;
  auto number = numberOf(*value);
  // Converting a double outside the int64 range is undefined, and the limits stay just inside
  // 2^63, about 9.223e18. The negated form also rejects NaN, for which both comparisons are false.
  if (!number || !(*number > -9.2e18 && *number < 9.2e18)) return 0;
  return static_cast<std::int64_t>(*number);
}

double Defaults::doubleValue(std::string_view key) const {
  auto value = object(key);
  if (!value) return 0.0;
  return numberOf(*value).value_or(0.0);
}

std::optional<std::string> Defaults::string(std::string_view key) const { return valueOf<std::string>(object(key)); }

std::optional<Bytes> Defaults::data(std::string_view key) const { return valueOf<Bytes>(object(key)); }

std::optional<Date> Defaults::date(std::string_view key) const { return valueOf<Date>(object(key)); }

std::vector<std::string> Defaults::keys() const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  std::vector<std::string> out;
  out.reserve(cache_.size());
  for (const auto& [key, value] : cache_) out.push_back(key);
  return out;
}

void Defaults::set(std::string_view key, Value value) {
  modify([&](Dictionary& values) {
    // Moving the captured value is fine because modify calls the change at most once.
    values.insert_or_assign(std::string(key), std::move(value));
    return true;
  });
}

void Defaults::remove(std::string_view key) {
  modify([&](Dictionary& values) {
    auto found = values.find(key);
    if (found == values.end()) return false;
    values.erase(found);
    return true;
  });
}

void Defaults::removeKeysWithPrefix(std::string_view prefix) {
  modify([&](Dictionary& values) {
    return std::erase_if(values, [&](const auto& item) { return item.first.starts_with(prefix); }) > 0;
  });
}

}  // namespace tolvane::defaults
