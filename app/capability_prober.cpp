/*
 * Describes the machine's hardware and system from Linux's /proc and /sys files, system calls and
 * FFmpeg's codec list. snapshot() calls one probe for each part; the readings come through
 * replaceable functions in `probes_`, while the parsers work on plain text. An unset function or a
 * failed read leads to a fallback such as 0, "Unknown" or "0.0.0", not to an error. The chip name
 * has to be read first, because the variant lookup and the media probe depend on it.
 */
#include "app/capability_prober.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/media/codec_probe.h"

namespace tolvane {
namespace {

// A longer file is cut at 1 MiB, not refused.
constexpr std::size_t kMaxProbeFileBytes = 1 << 20;

// Returns nothing if the file cannot be opened; a file that opens but is empty gives an empty
// string.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Files in /proc report a size of 0, so the size cannot be asked for in advance. The buffer
  // starts at the limit and is cut to the bytes actually read.
  std::string text(kMaxProbeFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The result points into the argument's memory, so the text must outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // Device tree strings end in a NUL byte, which would otherwise stay in the board name.
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '\0')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of `key` in "key<tab>: value" lines of /proc/cpuinfo or /proc/meminfo.
std::vector<std::string_view> fieldValues(std::string_view text, std::string_view key) {
  // Holds one view per matching line, in file order, all pointing into `text`. /proc/cpuinfo
  // repeats its keys for each CPU, which lets probeCPU count the "processor" lines and pair the
  // others by index.
  std::vector<std::string_view> values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text advances before the line is examined, so skipping a line without a colon cannot
    // stall the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trimmed(line.substr(0, colon)) == key) values.push_back(trimmed(line.substr(colon + 1)));
  }
  return values;
}

// Accepts the text only if all of it is one number in range: "12" gives 12, while "12kB", " 12"
// and an empty text give nothing.
std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

// Picks a row by generation and tier. "Apple M2 Pro" finds "m2" (index 1) and "pro" (tier 1),
// which gives 19 GPU cores and one media engine. A name without a known generation gives a default
// variant.
ChipVariant ChipVariantTable::lookup(std::string_view chipName) {
  struct Row {
    const char* name;
    std::int64_t gpu;
    std::int64_t generation;
    double tops;
    std::int64_t media;
  };
  // [generation][tier: base, pro, max, ultra]
  static constexpr std::array<std::array<Row, 4>, 4> kRows = {{
      {{{"M1", 8, 14, 11.0, 1}, {"M1 Pro", 16, 14, 11.0, 1}, {"M1 Max", 32, 14, 11.0, 2}, {"M1 Ultra", 64, 14, 22.0, 4}}},
      {{{"M2", 10, 15, 15.0, 1}, {"M2 Pro", 19, 15, 15.0, 1}, {"M2 Max", 38, 15, 15.0, 2}, {"M2 Ultra", 76, 15, 31.0, 4}}},
      {{{"M3", 10, 16, 18.0, 1}, {"M3 Pro", 18, 16, 18.0, 1}, {"M3 Max", 40, 16, 18.0, 2}, {"M3 Ultra", 80, 16, 36.0, 4}}},
      {{{"M4", 10, 18, 38.0, 1}, {"M4 Pro", 20, 18, 38.0, 1}, {"M4 Max", 40, 18, 38.0, 2}, {"M4 Ultra", 80, 18, 76.0, 4}}},
  }};
  const std::string name = lowered(chipName);
  int generation = -1;
  // This is a plain substring search, so a name from another maker can match as well; probeMedia
  // therefore checks for the "Apple" prefix before it uses the row.
  for (int g = 3; g >= 0; --g) {
    const std::string token = "m" + std::to_string(g + 1);
    if (name.find(token) != std::string::npos) {
      generation = g;
      break;
    }
  }
  if (generation < 0) return ChipVariant{};
  int tier = 0;
  if (name.find("ultra") != std::string::npos) {
    tier = 3;
  } else if (name.find("max") != std::string::npos) {
    tier = 2;
  } else if (name.find("pro") != std::string::npos) {
    tier = 1;
  }
  const Row& row = kRows[static_cast<std::size_t>(generation)][static_cast<std::size_t>(tier)];
  return ChipVariant{row.name, row.gpu, row.generation, row.tops, row.media};
}

// Only the two memory block readings go through cached(), which is what the clock is for; the
// other functions ask the system on each call.
CapabilityProber::HostProbes CapabilityProber::HostProbes::system(std::shared_ptr<const exec::Clock> clock) {
  if (!clock) throw std::invalid_argument("CapabilityProber: the host probes need a clock");
  HostProbes probes;
  probes.cpuinfo = [] { return readSmallFile("/proc/cpuinfo"); };
  probes.deviceTreeModel = [] { return readSmallFile("/sys/firmware/devicetree/base/model"); };
  // The kernel has the cpu_core and cpu_atom directories on hybrid Intel machines. Elsewhere both
  // reads return nothing and probeCPU treats the cores as uniform.
  probes.performanceCPUList = [] { return readSmallFile("/sys/devices/cpu_core/cpus"); };
  probes.efficiencyCPUList = [] { return readSmallFile("/sys/devices/cpu_atom/cpus"); };
  probes.onlineProcessors = []() -> std::optional<long> {
    // sysconf returns -1 on failure, which must not pass for a processor count.
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return n;
  };
  probes.memoryBlockSize = cached<std::optional<std::string>>(
      [] { return readSmallFile("/sys/devices/system/memory/block_size_bytes"); }, clock, kMemoryRefresh);
  probes.memoryBlocksOnline = cached<std::optional<std::vector<bool>>>([]() -> std::optional<std::vector<bool>> {
    std::error_code ec;
    std::vector<bool> blocks;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/memory", ec)) {
      const std::string name = entry.path().filename().string();
      // Keeps only entries named "memory" plus a suffix, such as memory0; other files in the
      // directory, such as block_size_bytes, lack the prefix.
      if (name.rfind("memory", 0) != 0 || name.size() == 6) continue;
      auto online = readSmallFile(entry.path() / "online");
      // A block whose state cannot be read stays in the list as offline and adds nothing to the
      // total.
      blocks.push_back(online && trimmed(*online) == "1");
    }
    // No directory or no blocks counts as no reading, which sends probeMemoryBytes to MemTotal.
    if (ec || blocks.empty()) return std::nullopt;
    return blocks;
  }, clock, kMemoryRefresh);
  probes.meminfo = [] { return readSmallFile("/proc/meminfo"); };
  probes.osRelease = []() -> std::optional<std::string> {
    if (auto text = readSmallFile("/etc/os-release")) return text;
    return readSmallFile("/usr/lib/os-release");
  };
  probes.freeDiskBytes = []() -> std::optional<std::uint64_t> {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME measures the root file system instead.
    struct statvfs info {};
    if (::statvfs(home && *home ? home : "/", &info) != 0) return std::nullopt;
    // f_bavail is the space open to unprivileged processes, counted in units of f_frsize. The cast
    // comes first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  };
  // The video codecs FFmpeg can open here.
  probes.videoCodecs = [] {
    media::CodecSupport support = media::probeVideoCodecs();
    return std::pair(std::move(support.encoders), std::move(support.decoders));
  };
  return probes;
}

std::optional<std::string> CapabilityProber::cpuinfoBrand(std::string_view cpuinfo) {
  // The order of the keys is their priority. Only the first value of a key is considered, and if
  // it is empty the next key is tried.
  for (std::string_view key : {"model name", "Model", "Hardware", "cpu model"}) {
    auto values = fieldValues(cpuinfo, key);
    if (!values.empty() && !values.front().empty()) return std::string(values.front());
  }
  return std::nullopt;
}

// Counts the CPUs in a kernel list: "0-3,8" gives 4 + 1 = 5.
std::int64_t CapabilityProber::cpuListCount(std::string_view list) {
  list = trimmed(list);
  if (list.empty()) return 0;
  std::int64_t count = 0;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view range = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    const auto dash = range.find('-');
    auto first = parseInt(range.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parseInt(range.substr(dash + 1));
    // One malformed or reversed range discards the whole list, so a partial count is not returned.
    if (!first || !last || *last < *first || *first < 0) return 0;
    count += *last - *first + 1;
  }
  return count;
}

// Reduces the release to three numbers and fills missing ones with 0. "22.04" becomes "22.4.0",
// since the parts are parsed as numbers and lose leading zeros; a text that does not start with a
// digit becomes "0.0.0".
std::string CapabilityProber::osVersionText(std::string_view osRelease) {
  std::string_view version;
  for (std::string_view key : {"VERSION_ID", "VERSION"}) {
    std::string_view text = osRelease;
    while (!text.empty() && version.empty()) {
      const auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      // The "=" must follow the key directly, otherwise "VERSION" would also match a VERSION_ID
      // line.
      if (line.substr(0, key.size()) == key && line.size() > key.size() && line[key.size()] == '=') {
        version = trimmed(line.substr(key.size() + 1));
        if (version.size() >= 2 && (version.front() == '"' || version.front() == '\'')) {
          version = version.substr(1, version.size() - 2);
        }
      }
    }
    if (!version.empty()) break;
  }
  std::array<std::int64_t, 3> parts{0, 0, 0};
  std::size_t index = 0;
  std::size_t i = 0;
  while (index < parts.size() && i < version.size() && std::isdigit(static_cast<unsigned char>(version[i]))) {
    std::int64_t value = 0;
    // The bound prevents overflow by keeping at most seven digits. For "12345678" the part is
    // 1234567, and the remaining 8 is not a dot, so parsing ends there.
    while (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])) && value < 1'000'000) {
      value = value * 10 + (version[i] - '0');
      ++i;
    }
    parts[index++] = value;
    if (i < version.size() && version[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// MemTotal leaves out memory reserved by the firmware and the kernel, so it lies below the
// installed size. 16265432 kB is about 15.5 GiB and is rounded up to 16 GiB; an exact multiple
// stays as it is.
std::optional<std::uint64_t> CapabilityProber::memTotalRoundedUp(std::string_view meminfo) {
  auto values = fieldValues(meminfo, "MemTotal");
  if (values.empty()) return std::nullopt;
  std::string_view text = values.front();
  const auto space = text.find(' ');
  auto kb = parseInt(text.substr(0, space));
  if (!kb || *kb <= 0) return std::nullopt;
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::uint64_t bytes = static_cast<std::uint64_t>(*kb) * 1024;
  return (bytes + kGiB - 1) / kGiB * kGiB;
}

std::string CapabilityProber::readChipName() const {
  std::optional<std::string> brand;
  // An unset function is treated like a failed read, here and in the probes below.
  if (auto text = probes_.cpuinfo ? probes_.cpuinfo() : std::nullopt) brand = cpuinfoBrand(*text);
  if (brand && !brand->empty()) return *brand;
  // Arm machines often name only the board.
  if (auto model = probes_.deviceTreeModel ? probes_.deviceTreeModel() : std::nullopt) {
    std::string_view name = trimmed(*model);
    if (!name.empty()) return std::string(name);
  }
  return "Unknown";
}

// Finds logical and physical counts first, then splits the physical cores into performance and
// efficiency cores.
CPUCapabilities CapabilityProber::probeCPU() const {
  CPUCapabilities cpu;
  const long online = probes_.onlineProcessors ? probes_.onlineProcessors().value_or(0) : 0;
  std::optional<std::string> cpuinfo = probes_.cpuinfo ? probes_.cpuinfo() : std::nullopt;
  std::int64_t logical = 0;
  std::int64_t physical = 0;
  if (cpuinfo) {
    logical = static_cast<std::int64_t>(fieldValues(*cpuinfo, "processor").size());
    // Physical cores: distinct (package, core) pairs; absent on most arm kernels.
    auto packages = fieldValues(*cpuinfo, "physical id");
    auto cores = fieldValues(*cpuinfo, "core id");
    // The two lists are paired by index, which makes sense only if each CPU block has both fields.
    if (!cores.empty() && packages.size() == cores.size()) {
      std::set<std::pair<std::string, std::string>> distinct;
      // Core ids repeat across packages, so the package belongs in the key. Two packages of four
      // cores with two threads each list 16 CPUs but give 8 distinct pairs.
      for (std::size_t i = 0; i < cores.size(); ++i) distinct.emplace(packages[i], cores[i]);
      physical = static_cast<std::int64_t>(distinct.size());
    }
  }
  // The system's online count takes precedence; the "processor" lines are the fallback.
  cpu.logical = online > 0 ? online : logical;
  // Without topology data each logical CPU counts as one core.
  if (physical == 0) physical = cpu.logical;
  const auto efficiencyList = probes_.efficiencyCPUList ? probes_.efficiencyCPUList() : std::nullopt;
  const auto performanceList = probes_.performanceCPUList ? probes_.performanceCPUList() : std::nullopt;
  if (efficiencyList && performanceList) {
    // Hybrid: efficiency cores have no second thread, so their CPU count is their core count.
    cpu.efficiencyCores = cpuListCount(*efficiencyList);
    // Subtracting avoids counting the second threads in the performance list, which is needed only
    // for its presence. With 16 physical cores and the efficiency list "16-23", 8 are efficiency
    // cores and 8 remain. The lower bound of 0 covers readings that disagree.
    cpu.performanceCores = std::max<std::int64_t>(0, physical - cpu.efficiencyCores);
  } else {
    cpu.performanceCores = physical;
    cpu.efficiencyCores = 0;
  }
  return cpu;
}

GPUCapabilities CapabilityProber::probeGPU() const {
  // No GPU family or working set is queried here and the GPU core count is 0.
  return GPUCapabilities{};
}

ANECapabilities CapabilityProber::probeANE(const std::string&, const ChipVariant&) const {
  // There is no Neural Engine to use on this platform: reported unavailable
  // with no generation or throughput, so the fields stay truthful.
  return ANECapabilities{false, 0, 0};
}

MediaCapabilities CapabilityProber::probeMedia(const std::string& chip, const ChipVariant& variant) const {
  MediaCapabilities media;
  if (probes_.videoCodecs) std::tie(media.encoders, media.decoders) = probes_.videoCodecs();
  // Media engines exist only on the chips the table names (Linux on Apple silicon).
  media.engines = chip.rfind("Apple", 0) == 0 ? variant.mediaEngines : 0;
  return media;
}

// Prefers online blocks times block size and falls back to the rounded MemTotal if either reading
// is missing or unusable. 0 means that neither source gave an answer.
std::uint64_t CapabilityProber::probeMemoryBytes() const {
  auto sizeText = probes_.memoryBlockSize ? probes_.memoryBlockSize() : std::nullopt;
  auto blocks = probes_.memoryBlocksOnline ? probes_.memoryBlocksOnline() : std::nullopt;
  if (sizeText && blocks) {
    std::string_view hex = trimmed(*sizeText);
    std::uint64_t blockSize = 0;
    // The kernel writes the block size in hexadecimal without a prefix: "8000000" is 128 MiB, so
    // 128 online blocks make 16 GiB.
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), blockSize, 16);
    if (ec == std::errc() && ptr == hex.data() + hex.size() && blockSize > 0) {
      const auto online = static_cast<std::uint64_t>(std::count(blocks->begin(), blocks->end(), true));
      if (online > 0) return online * blockSize;
    }
  }
  if (auto meminfo = probes_.meminfo ? probes_.meminfo() : std::nullopt) {
    if (auto bytes = memTotalRoundedUp(*meminfo)) return *bytes;
  }
  return 0;
}

std::string CapabilityProber::probeOSVersion() const {
  auto text = probes_.osRelease ? probes_.osRelease() : std::nullopt;
  return osVersionText(text ? std::string_view(*text) : std::string_view{});
}

std::int64_t CapabilityProber::probeFreeDiskGB() const {
  auto bytes = probes_.freeDiskBytes ? probes_.freeDiskBytes() : std::nullopt;
  // Whole GiB, rounded down: 1.9 GiB free is reported as 1, and a failed reading as 0.
  return bytes ? static_cast<std::int64_t>(*bytes >> 30) : 0;
}

// The order matters in two places: the chip name leads to the variant that probeANE and probeMedia
// receive, and the memory bytes must be known before the GB figure.
HardwareSnapshot CapabilityProber::snapshot() const {
  HardwareSnapshot hw;
  hw.chip = readChipName();
  hw.variant = ChipVariantTable::lookup(hw.chip);
  hw.cpu = probeCPU();
  hw.gpu = probeGPU();
  hw.ane = probeANE(hw.chip, hw.variant);
  hw.media = probeMedia(hw.chip, hw.variant);
  hw.memoryBytes = probeMemoryBytes();
  hw.memoryGB = static_cast<std::int64_t>(hw.memoryBytes >> 30);
  hw.os = probeOSVersion();
  hw.xcodeVersions = {};  // no Xcode on this platform
  hw.freeDiskGB = probeFreeDiskGB();
  return hw;
}

}  // namespace tolvane
