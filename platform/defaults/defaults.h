#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/defaults_value.h"

namespace tolvane::defaults {

// The app's settings store: typed values under text keys, kept in one JSON
// document. Every change is written through at once, atomically (new file,
// fsync, rename) under one lock: a mutex within the process and a flock on
// "<file>.lock" across processes; a change re-reads the document under that
// lock first, so changes made by another process are not lost. Reads see
// changes of other processes too. Safe to use from any thread.
class Defaults {
 public:
  explicit Defaults(std::filesystem::path file);

  // "$XDG_CONFIG_HOME/tolvane/defaults.json" (XDG_CONFIG_HOME defaults to
  // "$HOME/.config").
  static std::filesystem::path standardFile();
  // The process-wide store at `standardFile()`.
  static Defaults& standard();

  const std::filesystem::path& file() const { return file_; }

  std::optional<Value> object(std::string_view key) const;
  // Typed reads. Absent keys and values of another kind read as false / 0 /
  // none; numbers convert between integer and floating point and to a Bool
  // (non-zero), and the texts "true"/"YES"/"1" and "false"/"NO"/"0" read as
  // Bools.
  bool boolValue(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  double doubleValue(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<Bytes> data(std::string_view key) const;
  std::optional<Date> date(std::string_view key) const;
  std::vector<std::string> keys() const;

  // Store or remove a value; the change is on disk when the call returns.
  // Throws std::system_error when the document cannot be written or when a
  // document exists that cannot be read (it is left as it is; reads meanwhile
  // answer as if nothing were stored) (the value is then not changed) and std::invalid_argument for a value that cannot be
  // stored (a non-finite number, a text that is not UTF-8).
  void set(std::string_view key, Value value);
  void remove(std::string_view key);
  // Removes every key that begins with `prefix`, in one write.
  void removeKeysWithPrefix(std::string_view prefix);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  template <class Change>
  void modify(Change change);
  void refreshLocked() const;
  Dictionary loadLocked(bool setAsideWhenCorrupt) const;
  std::optional<Identity> identityOnDisk() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable Dictionary cache_;
  mutable std::optional<Identity> cachedIdentity_;
  mutable bool loaded_ = false;
};

}  // namespace tolvane::defaults
