/*
 * Works out how much memory a model needs, turns a shortfall into a sentence for the owner, and
 * holds the profile table. A check against a host first picks the core count to judge by, then
 * compares cores, then compares memory with the need at a fixed context size. Sums and products
 * saturate instead of wrapping, so an absurd profile looks too large rather than small. Lookups
 * and test additions share one table without a lock, so additions have to finish before other
 * threads read it.
 */
#include "app/Models/model_resource_profile.h"

#include "platform/posix/test_build_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tolvane {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kMax = ModelResourceProfile::kSaturated;
constexpr std::int64_t kReserve = 2 * kGiB;
constexpr std::int64_t kAdmissionContextTokens = 4096;

// On overflow `out` holds the wrapped value, so callers must test the result before using it.
bool addOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) noexcept {
  return __builtin_add_overflow(a, b, &out);
}

// Overflow gives kMax whatever its sign, so this is meant for operands that are not negative.
std::int64_t saturatingMul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

}  // namespace

// The tenth takes over above 20 GiB of weights, or above 40 GiB with vision. For example,
// 37,721,403,002 bytes give 3,772,140,300, more than the 2 GiB floor.
std::int64_t ModelResourceProfile::runtimeOverheadBytes() const noexcept {
  return std::max(weightsBytes / 10, vision ? 4 * kGiB : 2 * kGiB);
}

std::int64_t ModelResourceProfile::kvBytes(std::int64_t tokens) const noexcept {
  std::int64_t padded = 0;
  // The block is added before rounding down, so an exact multiple still gains one: 256 becomes
  // 512, while 255 becomes 511 and then 256.
  if (addOverflows(tokens, 256, padded)) return kSaturated;
  return saturatingMul(kvBytesPerToken, padded & ~std::int64_t{0xFF});
}

std::int64_t ModelResourceProfile::requiredMemoryBytes(std::int64_t tokens) const noexcept {
  // kvBytes would charge a whole block even for 0 tokens, so counts below 1 must not reach it.
  const std::int64_t kv = tokens < 1 ? 0 : kvBytes(tokens);
  std::int64_t sum = 0;
  // The chain stops at the first overflow, so a wrapped sum is never added to. A cache term that
  // is already saturated overflows the last addition and gives the same result.
  if (addOverflows(weightsBytes, runtimeOverheadBytes(), sum) || addOverflows(sum, kReserve, sum) ||
      addOverflows(sum, kv, sum))
    return kSaturated;
  // For phi-4-mini at 4096 tokens the sum is 2,158,100,796 + 2 GiB + 2 GiB + 262,144 * 4352 =
  // 7,593,918,780 bytes, below its 8 GiB floor, so the floor is returned.
  return std::max(sum, saturatingMul(minimumMemoryGB, kGiB));
}

std::optional<std::string> ModelResourceProfile::hardwareBlockReason(std::int64_t memoryBytes,
                                                                     std::int64_t gpuCores) const {
  // Cores are judged before memory, so a host that fails both is told only about cores.
  if (gpuCores < 1) return "GPU core count could not be verified. Download is unavailable.";
  if (gpuCores < minimumGPUCores) {
    return "Needs " + std::to_string(minimumGPUCores) + " GPU cores; this computer has " + std::to_string(gpuCores) + ".";
  }
  const std::int64_t required = requiredMemoryBytes(kAdmissionContextTokens);
  if (memoryBytes >= required) return std::nullopt;
  // The need is rounded up and the host's memory down, so the sentence cannot show the same figure
  // twice: 16 GiB needed against one byte less reads as 16 and 15.
  const auto needGB = static_cast<std::int64_t>(std::ceil(static_cast<double>(required) / static_cast<double>(kGiB)));
  const std::int64_t haveGB = memoryBytes / kGiB;
  return "Needs " + std::to_string(needGB) +
         " GB memory including KV cache, runtime and the system; this computer has " + std::to_string(haveGB) + " GB.";
}

HostCompute HostCompute::thisMachine() {
  HostCompute host;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it has no answer; memory then stays 0 and the memory check refuses the
  // host.
  if (pages > 0 && pageSize > 0) host.memoryBytes = saturatingMul(pages, pageSize);
  // This may be 0 when the count is unknown, which leads to the "could not be verified" refusal.
  host.logicalCPUs = static_cast<std::int64_t>(std::thread::hardware_concurrency());
  host.gpuCores = 0;  // no GPU core count is reported on Linux
  return host;
}

std::optional<std::string> hardwareBlockReason(const ModelResourceProfile& profile, const HostCompute& host) {
  return profile.hardwareBlockReason(host.memoryBytes, host.admissionCores());
}

namespace {
// Each row is filled by position: revision, memory floor in GiB, GPU cores, weight bytes, cache
// bytes per token, vision. Ids must be unique, because the map keeps just one row per key without
// complaint. The table is built on first use and handed out as mutable so that test builds can add
// to it.
std::map<std::string, ModelResourceProfile, std::less<>>& profileTable() {
  // Revisions equal the catalogue's pins of the same ids; revisions and weight
  // bytes are written by scripts/pin-models.
  static std::map<std::string, ModelResourceProfile, std::less<>> table = {
      {"phi-4-mini", {"ac8278e0a9ba39edb7b432b4299af128cb6e8003", 8, 8, 2158100796, 262144, false}},
      {"qwen3-4b", {"e49b9f104c796afa7b4ad2c52e60944741aab896", 8, 8, 2263022417, 294912, false}},
      {"qwen3.5-4b", {"00dd25573d7d6e2cd071e9b73eb4fc159c719b30", 16, 8, 3034300695, 262144, false}},
      {"qwen3.5-9b", {"08d34a65cd7281b532c5b5bbdc2cdeb2c7b70b9c", 24, 8, 5950221072, 262144, false}},
      {"gpt-oss-20b", {"585f63845529443277994d2d3df645df4e08effa", 32, 8, 12076207568, 98304, false}},
      {"mistral-small-3.2-24b", {"8d6e1651a48a3172fecdc3f6bf122006af652977", 32, 8, 13260192731, 327680, false}},
      {"qwen3-coder-30b", {"c687e4254294f8cd3e80cfd4c14b5ac9e77f4383", 32, 8, 17181071994, 196608, false}},
      {"qwen3.6-35b-a3b", {"7120162c4c519d1a2b41b73982132efd46b68bc5", 64, 8, 37721403002, 163840, false}},
      {"glm-ocr", {"62bb10a3dc650f7a76cff238ccddc4255a8be3de", 16, 8, 1247191941, 131072, true}},
      {"qwen3-vl-2b", {"722256451e475a11c3503f173698eaba4469cee1", 16, 10, 1782040921, 229376, true}},
      {"qwen3-vl-4b", {"2dc0881c35830de66489fd61e93b0211c60456d5", 16, 10, 5104903807, 294912, true}},
      {"qwen2.5-vl-7b", {"b4e25d6b4fe5d3644f26e47250a0f0f5d67a4fa6", 24, 10, 5637501774, 114688, true}},
      {"olmocr-2-7b", {"97b1b553c6213952782b27650021d81bbffdfff7", 24, 10, 5637502701, 114688, true}},
      {"qwen3-vl-8b", {"a0affac048150785607b5b4ac0c884eec746f49d", 24, 10, 5760665246, 294912, true}},
      {"devstral-small-2-24b", {"3aba1a188ee36cf39506345cacdb8ddac69a5d38", 32, 8, 15102831624, 327680, false}},
      {"gemma-4-26b-a4b", {"d8804934d59ba3baf3345e4f31777dc63ddb70a4", 32, 8, 15341205776, 983040, false}},
      {"qwen3.6-27b", {"9b749d4df5e3ac9087ca250a8264b4d9fa6737cb", 32, 8, 16054541599, 524288, false}},
      {"gemma-4-31b", {"516a76963273adb6d9c332ef90e8fc610390eb31", 48, 8, 18412016676, 3932160, false}},
      {"qwen3.6-35b-a3b-4bit", {"7a0b407af0f75a128e8dfcbc34bcb986a8cdc64e", 48, 8, 20402204271, 163840, false}},
      {"qwen3-coder-next", {"6fb7d793159ab52f31891a27b989866fae65a065", 96, 8, 44844286500, 196608, false}},
      {"gpt-oss-120b", {"2855b82cd56b6218ee5ca78e05b22fa4c50164c2", 128, 8, 63386948506, 147456, false}},
      {"gemma-4-31b-vision", {"bbd958ea7c40a8b2f82fec32b6ba505c8dfa5e2c", 96, 10, 33763120415, 3932160, true}},
      {"qwen3.8-27b-vision-8bit", {"f8a82093bfe9ded861ccdd0da71700ba96460b5f", 64, 10, 29501218479, 524288, true}},
      {"qwen3.8-27b", {"2a419772752ce6b12f2b6b17447a70bda39fec7e", 32, 8, 16054541349, 524288, false}},
      {"gemma-4-12b", {"f3f253a30b6c3e0ee9fb50d91e674956e4ab4413", 24, 8, 9003966484, 1572864, false}},
      {"glm-4.7-flash", {"931b6923758549c6365607147e9d9b4d39ed1fad", 32, 8, 16852441819, 1925120, false}},
  };
  return table;
}

}  // namespace

const std::map<std::string, ModelResourceProfile, std::less<>>& GeneratedModelResourceProfiles::profiles() {
  return profileTable();
}

#if TOLVANE_TESTING
// Replaces a profile already held under the id. Map nodes do not move, so pointers obtained
// earlier stay valid and see the new values.
void GeneratedModelResourceProfiles::addForTesting(const std::string& modelID, ModelResourceProfile profile) {
  profileTable().insert_or_assign(modelID, std::move(profile));
}

// Entries look like "m|r|8|100|2" and are joined with ';', so ids and revisions must contain
// neither separator. GPU cores and vision are not carried.
std::string GeneratedModelResourceProfiles::encodeForTesting(const std::string& modelID,
                                                             const ModelResourceProfile& profile) {
  return modelID + "|" + profile.revision + "|" + std::to_string(profile.minimumMemoryGB) + "|" +
         std::to_string(profile.weightsBytes) + "|" + std::to_string(profile.kvBytesPerToken);
}

void GeneratedModelResourceProfiles::addFromTestBuildSetting() {
  const std::string setting = posix::testBuildSetting(posix::TestBuildSetting::modelProfiles).value_or("");
  std::size_t start = 0;
  while (start < setting.size()) {
    std::size_t end = setting.find(';', start);
    if (end == std::string::npos) end = setting.size();
    std::vector<std::string> fields;
    // `at <= end` lets a trailing '|' yield an empty last field, so "a|b|" counts as three.
    // Capping at `end` keeps a '|' of the next entry out of this one.
    for (std::size_t at = start; at <= end;) {
      const std::size_t bar = std::min(setting.find('|', at), end);
      fields.push_back(setting.substr(at, bar - at));
      at = bar + 1;
    }
    // Moves on before the field count is checked; otherwise a skipped entry would be read again
    // forever.
    start = end + 1;
    if (fields.size() != 5) continue;
    // stoll throws on text that is no number or is out of range; catching inside the loop drops
    // that entry alone.
    try {
      ModelResourceProfile profile;
      profile.revision = fields[1];
      profile.minimumMemoryGB = std::stoll(fields[2]);
      // The encoding has no core count, and 1 lets any host with a known count pass that check.
      profile.minimumGPUCores = 1;
      profile.weightsBytes = std::stoll(fields[3]);
      profile.kvBytesPerToken = std::stoll(fields[4]);
      addForTesting(fields[0], std::move(profile));
    } catch (const std::exception&) {
    }
  }
}
#endif

// Returns null for an unknown id, otherwise a pointer into the static table that callers must not
// free.
const ModelResourceProfile* GeneratedModelResourceProfiles::profile(std::string_view modelID) {
  const auto& table = profiles();
  auto it = table.find(modelID);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace tolvane
