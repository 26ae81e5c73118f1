/*
 * Finds out whether the storage behind a device number or an open file is encrypted, removable or
 * internal, by walking the sysfs tree. A probe first asks the override, if one is set; otherwise
 * it settles the real block device, through the mount table when the number is anonymous, and then
 * follows the device stack downwards. The mount table is cached for the process under one mutex
 * and read again when the kernel signals a change. The override has a mutex of its own. A device
 * that cannot be resolved gives no facts rather than guessed ones.
 */
#include "platform/storage/block_device_facts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, which the callers treat as the attribute not
// being set.
std::string readSysfsLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Resolves the link "dev/block/8:1", for example, to the real device directory. The bus search
// needs this full path, since the link's own name says nothing about the bus. Empty when the
// device is unknown.
fs::path sysfsBlockPath(const fs::path& sysfsRoot, unsigned major_number, unsigned minor_number) {
  std::error_code ec;
  fs::path link = sysfsRoot / "dev" / "block" / (std::to_string(major_number) + ":" + std::to_string(minor_number));
  fs::path resolved = fs::canonical(link, ec);
  return ec ? fs::path() : resolved;
}

// A partition's attributes (removable) live on its parent disk.
fs::path diskOf(const fs::path& block) {
  if (fs::exists(block / "partition")) return block.parent_path();
  return block;
}

// True as soon as one device in the stack below `block` is an encrypted mapping. The depth limit
// ends the recursion with false.
bool reachesLuks(const fs::path& block, int depth) {
  if (depth > 16) return false;
  if (readSysfsLine(block / "dm" / "uuid").rfind("CRYPT-", 0) == 0) return true;
  std::error_code ec;
  // With `ec` passed, a device without a "slaves" directory gives an empty loop instead of an
  // exception. The entries are links, so each is resolved before the walk goes on.
  for (const auto& slave : fs::directory_iterator(block / "slaves", ec)) {
    fs::path resolved = fs::canonical(slave.path(), ec);
    if (!ec && reachesLuks(resolved, depth + 1)) return true;
  }
  // A partition of an encrypted whole-disk mapping inherits its protection.
  if (fs::exists(block / "partition")) return reachesLuks(block.parent_path(), depth + 1);
  return false;
}

// Matches parts of the resolved path, so "/usb" also finds a numbered bus such as "/usb2". One
// hotplug device anywhere below is enough.
bool onHotplugBus(const fs::path& block, int depth) {
  if (depth > 16) return false;
  const std::string text = block.string();
  for (const char* bus : {"/usb", "/firewire", "/mmc", "/memstick"}) {
    if (text.find(bus) != std::string::npos) return true;
  }
  std::error_code ec;
  for (const auto& slave : fs::directory_iterator(block / "slaves", ec)) {
    fs::path resolved = fs::canonical(slave.path(), ec);
    if (!ec && onHotplugBus(resolved, depth + 1)) return true;
  }
  return false;
}

bool anyRemovable(const fs::path& block, int depth) {
  if (depth > 16) return false;
  if (readSysfsLine(diskOf(block) / "removable") == "1") return true;
  std::error_code ec;
  for (const auto& slave : fs::directory_iterator(block / "slaves", ec)) {
    fs::path resolved = fs::canonical(slave.path(), ec);
    if (!ec && anyRemovable(resolved, depth + 1)) return true;
  }
  return false;
}

// The mount id of an open descriptor, from its fdinfo.
std::optional<std::string> mountIdOf(int descriptor) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(descriptor));
  std::string key, value;
  // Each fdinfo line starts with a name and a value, as in "mnt_id: 29", so reading words in pairs
  // reaches the id.
  while (info >> key >> value)
    if (key == "mnt_id:") return value;
  return std::nullopt;
}

// The process's mount table as last read, and the open table whose poll
// tells when it changed.
struct MountTableCache {
  // Guards the descriptor, the owner and the text. `reads` is atomic because it is read without
  // the lock.
  std::mutex mutex;
  int descriptor = -1;
  pid_t owner = -1;  // /proc/self named this process at open; a forked child opens its own
  std::string text;
  std::atomic<std::uint64_t> reads{0};
};

MountTableCache& mountTableCache() {
  static MountTableCache cache;
  return cache;
}

constexpr std::size_t kMaximumMountTableBytes = 16 * 1024 * 1024;

// The caller holds the mutex. The new text replaces the old one only after a complete read; an
// error or a table over 16 MiB returns false, and `mountTable` then drops the cache.
bool readMountTable(MountTableCache& cache) {
  if (::lseek(cache.descriptor, 0, SEEK_SET) != 0) return false;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(cache.descriptor, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaximumMountTableBytes) return false;
  }
  cache.text = std::move(text);
  cache.reads.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// File systems such as btrfs report an anonymous st_dev, which is not even
// the one the mount table lists; the mount's source names the real device.
std::optional<dev_t> backingDevice(dev_t device, std::optional<std::string> mountId) {
  if (major(device) != 0) return device;
  std::istringstream mountinfo(mountTable());
  const auto source = mountSourceIn(mountinfo, mountId, device);
  struct stat st {};
  // A source such as "tmpfs" names no block device and yields nothing. `st_rdev` is the device the
  // node stands for; `st_dev` would be the file system that holds the node.
  if (!source || ::stat(source->c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

std::optional<BlockDeviceFacts> probeFromSysfs(dev_t device, std::optional<std::string> mountId) {
  const auto backing = backingDevice(device, std::move(mountId));
  if (!backing) return std::nullopt;
  return probeSysfsBlockDevice("/sys", major(*backing), minor(*backing));
}

}  // namespace

std::string mountTable() {
  MountTableCache& cache = mountTableCache();
  std::lock_guard lock(cache.mutex);
  // After a fork the inherited descriptor still shows the parent's mounts, so the child closes its
  // copy and opens its own table.
  if (cache.descriptor >= 0 && cache.owner != ::getpid()) {
    ::close(cache.descriptor);
    cache.descriptor = -1;
  }
  bool changed = false;
  if (cache.descriptor < 0) {
    cache.descriptor = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (cache.descriptor < 0) return {};
    cache.owner = ::getpid();
    // A fresh descriptor has no change pending, so the first read has to be forced.
    changed = true;
  } else {
    // The kernel raises POLLPRI (with POLLERR) once per change of the
    // namespace's mounts and clears it as the poll reports it.
    pollfd ready{cache.descriptor, POLLPRI, 0};
    // The zero timeout makes this a check without waiting. Polling comes before reading, so a
    // mount change during the read is reported by the next call's poll.
    changed = ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLPRI | POLLERR)) != 0;
  }
  if (changed && !readMountTable(cache)) {
    // Unreadable now: read again next time rather than trust a stale copy.
    ::close(cache.descriptor);
    cache.descriptor = -1;
    cache.text.clear();
  }
  return cache.text;
}

#ifdef TOLVANE_TESTING
std::uint64_t mountTableReadsForTesting() { return mountTableCache().reads.load(std::memory_order_relaxed); }
#endif

// Takes the first line that fits: by mount id when one is given, otherwise by device number. In
// "29 1 0:25 / / rw shared:1 - btrfs /dev/sda2 rw" the id is 29 and the source is "/dev/sda2". The
// fields before " - " vary in number, so the source is counted from that separator.
std::optional<std::string> mountSourceIn(std::istream& mountinfo, const std::optional<std::string>& mountId,
                                         dev_t device) {
  std::string line;
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, majmin;
    fields >> id >> parent >> majmin;
    if (mountId ? id != *mountId : majmin != wanted) continue;
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) return std::nullopt;
    std::istringstream tail(line.substr(separator + 3));
    std::string type, source;
    tail >> type >> source;
    return source;
  }
  return std::nullopt;
}

std::optional<BlockDeviceFacts> probeSysfsBlockDevice(const std::filesystem::path& sysfsRoot, unsigned majorNumber,
                                                      unsigned minorNumber) {
  const fs::path block = sysfsBlockPath(sysfsRoot, majorNumber, minorNumber);
  if (block.empty()) return std::nullopt;
  BlockDeviceFacts facts;
  facts.encrypted = reachesLuks(block, 0);
  facts.removable = anyRemovable(block, 0);
  facts.internal = !onHotplugBus(block, 0);
  return facts;
}

namespace {

std::mutex& probeMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or replaced only with `probeMutex` held; an empty function means that sysfs is asked.
std::function<std::optional<BlockDeviceFacts>(dev_t)>& probeOverride() {
  static std::function<std::optional<BlockDeviceFacts>(dev_t)> probe;
  return probe;
}

}  // namespace

std::optional<BlockDeviceFacts> probeBlockDeviceFacts(dev_t device) {
  {
    // The override runs with the lock held, so it must not call back into these functions, or it
    // would deadlock. The block releases the lock before the slower sysfs walk.
    std::lock_guard lock(probeMutex());
    if (probeOverride()) return probeOverride()(device);
  }
  return probeFromSysfs(device, std::nullopt);
}

std::optional<BlockDeviceFacts> probeBlockDeviceFactsOf(int descriptor) {
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) return std::nullopt;
  {
    std::lock_guard lock(probeMutex());
    if (probeOverride()) return probeOverride()(st.st_dev);
  }
  // The descriptor's mount id picks out its own mount even where `st_dev` differs from the number
  // in the mount table. Without an id the search falls back to the device number.
  return probeFromSysfs(st.st_dev, mountIdOf(descriptor));
}

std::string fileSystemTypeName(long magic) {
  // Keeps the low 32 bits, since a value with the top bit set can arrive sign-extended:
  // 0xFFFFFFFF9123683E becomes 0x9123683E and matches "btrfs".
  switch (static_cast<unsigned long>(magic) & 0xffffffffUL) {
    case 0xEF53UL: return "ext4";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    case 0xF2F52010UL: return "f2fs";
    case 0x01021994UL: return "tmpfs";
    case 0x794C7630UL: return "overlay";
    case 0x6969UL: return "nfs";
    case 0xFF534D42UL: return "cifs";
    case 0x65735546UL: return "fuse";
    default: return "unknown";
  }
}

bool blockDeviceFactsProbeOverridden() {
  std::lock_guard lock(probeMutex());
  return static_cast<bool>(probeOverride());
}

#ifdef TOLVANE_TESTING
// Passing an empty function removes the override and brings back the sysfs probe.
void setBlockDeviceFactsProbeForTesting(std::function<std::optional<BlockDeviceFacts>(dev_t)> probe) {
  std::lock_guard lock(probeMutex());
  probeOverride() = std::move(probe);
}
#endif

}  // namespace tolvane
