/*
 * Checks the profile table against the catalogue and the offering policy, the memory arithmetic
 * with made-up profiles, and the refusal sentences against fixed machines and the real host. The
 * made-up profiles use round GiB figures so that every term can be added by hand, and most have a
 * low memory floor that does not hide the sum. The tests share no mutable state and can run in any
 * order.
 */
#include "app/Models/model_resource_profile.h"

#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"

namespace tolvane {
namespace model_resource_profile_test {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Throwing names the missing id in the failure, where dereferencing null would end the whole run.
const ModelResourceProfile& profileOf(std::string_view id) {
  const ModelResourceProfile* p = GeneratedModelResourceProfiles::profile(id);
  if (p == nullptr) throw std::logic_error("no profile for " + std::string(id));
  return *p;
}

TEST(GeneratedModelResourceProfilesTest, OneProfilePerOfferedLanguageAndVisionModelAgreeingWithTheCatalogue) {
  // A set, so a model offered under both workloads is expected once.
  std::set<std::string> expected;
  for (const char* workload : {"mlx_llm", "mlx_vlm"}) {
    for (const auto& id : GeneratedOfferingPolicy::offeredModelIDsByWorkloadID().at(workload)) expected.insert(id);
  }
  std::set<std::string> actual;
  for (const auto& [id, profile] : GeneratedModelResourceProfiles::profiles()) actual.insert(id);
  // The fixed count makes adding or removing a model a deliberate change here too, even when table
  // and policy still agree.
  EXPECT_EQ(actual.size(), 26u);
  EXPECT_EQ(actual, expected);

  for (const auto& [id, profile] : GeneratedModelResourceProfiles::profiles()) {
    const auto entry = MLXModelCatalog::entry(id);
    // Must be an ASSERT, because the lines below dereference the entry.
    ASSERT_TRUE(entry) << id;
    EXPECT_EQ(profile.revision, entry->revision) << id;
    EXPECT_EQ(profile.minimumMemoryGB, entry->minMemoryGB) << id;
    EXPECT_EQ(profile.vision, entry->kind == MLXModelKind::vlm) << id;
    // Catalogue weights are in decimal GB. Half a hundredth is what rounding to two decimals can
    // lose, and 1e-9 absorbs floating-point error at that limit.
    EXPECT_NEAR(static_cast<double>(profile.weightsBytes) / 1e9, entry->weightsGB, 0.005 + 1e-9) << id;
    // At the admission context the floor is the larger term for every profile of this build.
    EXPECT_EQ(profile.requiredMemoryBytes(4096), profile.minimumMemoryGB * kGiB) << id;
  }
  EXPECT_EQ(profileOf("glm-ocr").minimumGPUCores, 8);
  EXPECT_EQ(GeneratedModelResourceProfiles::profile("qwen2-vl-2b"), nullptr);
}

TEST(ModelResourceProfileTest, RequiredMemoryGrowsWithTheKeyValueCacheAndSaturates) {
  ModelResourceProfile p{"", 8, 8, 30 * kGiB, 1024, false};
  // weights + one tenth overhead (above 2 GiB) + 2 GiB + 4352 tokens of cache
  EXPECT_EQ(p.requiredMemoryBytes(4096), 30 * kGiB + 3 * kGiB + 2 * kGiB + 1024 * 4352);
  // 255 + 256 = 511 rounds down to 256, so a short context pays for one block.
  EXPECT_EQ(p.requiredMemoryBytes(255), 30 * kGiB + 3 * kGiB + 2 * kGiB + 1024 * 256);
  // A small vision model's overhead floor is 4 GiB; the memory floor wins when larger.
  ModelResourceProfile v{"", 0, 10, 10 * kGiB, 1024, true};
  EXPECT_EQ(v.requiredMemoryBytes(4096), 10 * kGiB + 4 * kGiB + 2 * kGiB + 1024 * 4352);
  // The sum above is 16 GiB plus about 4 MiB of cache, so a floor of 32 GiB now decides.
  v.minimumMemoryGB = 32;
  EXPECT_EQ(v.requiredMemoryBytes(4096), 32 * kGiB);
  // Weights one below the maximum leave no room for the overhead, so the very first addition
  // overflows.
  ModelResourceProfile huge{"", 0, 0, std::numeric_limits<std::int64_t>::max() - 1, 1, true};
  EXPECT_EQ(huge.requiredMemoryBytes(4096), std::numeric_limits<std::int64_t>::max());
}

struct CheckCase {
  const char* model;
  std::int64_t memoryBytes;
  std::int64_t gpuCores;
  std::optional<std::string> expected;
};

TEST(ModelResourceProfileTest, HardwareBlockReasonTable) {
  // The first row has ample memory, showing that an unknown core count refuses by itself. The
  // second lacks both cores and memory, and the sentence names cores. The glm-ocr and phi-4-mini
  // rows that pass match their limits exactly, and the last row is a single byte short.
  const CheckCase cases[] = {
      {"phi-4-mini", 512 * kGiB, 0, "GPU core count could not be verified. Download is unavailable."},
      {"qwen3-vl-2b", 4 * kGiB, 8, "Needs 10 GPU cores; this computer has 8."},
      {"glm-ocr", 16 * kGiB, 8, std::nullopt},
      {"phi-4-mini", 8 * kGiB, 8, std::nullopt},
      {"qwen3.5-9b", 16 * kGiB, 10,
       "Needs 24 GB memory including KV cache, runtime and the system; this computer has 16 GB."},
      {"qwen3-vl-2b", 16 * kGiB - 1, 10,
       "Needs 16 GB memory including KV cache, runtime and the system; this computer has 15 GB."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profileOf(c.model).hardwareBlockReason(c.memoryBytes, c.gpuCores), c.expected)
        << c.model << " " << c.memoryBytes << " " << c.gpuCores;
  }
}

// The host is written as memory bytes, GPU cores, logical CPUs.
struct AdmissionCase {
  const char* machine;
  HostCompute host;
  const char* model;
  std::optional<std::string> expected;
};

// Linux hosts report no GPU cores; the gate then counts logical CPUs.
TEST(ModelResourceProfileTest, AdmissionTableOverMachineProfiles) {
  // The laptop has exactly enough memory, so only its 4 CPUs fail it. The GPU box has 12 GPU cores
  // and 4 CPUs and still passes a 10-core gate, since CPUs count only when no GPU cores are
  // reported.
  const AdmissionCase cases[] = {
      {"small laptop", {8 * kGiB, 0, 4}, "phi-4-mini", "Needs 8 GPU cores; this computer has 4."},
      {"desktop", {16 * kGiB, 0, 16}, "phi-4-mini", std::nullopt},
      {"desktop", {16 * kGiB, 0, 16}, "qwen3-vl-2b", std::nullopt},
      {"desktop", {16 * kGiB, 0, 16}, "qwen3.5-9b",
       "Needs 24 GB memory including KV cache, runtime and the system; this computer has 16 GB."},
      {"server", {64 * kGiB, 0, 32}, "qwen3.6-35b-a3b", std::nullopt},
      {"server", {64 * kGiB, 0, 32}, "gpt-oss-120b",
       "Needs 128 GB memory including KV cache, runtime and the system; this computer has 64 GB."},
      {"GPU box", {24 * kGiB, 12, 4}, "qwen3-vl-8b", std::nullopt},
      {"GPU box", {24 * kGiB, 12, 4}, "gemma-4-31b-vision",
       "Needs 96 GB memory including KV cache, runtime and the system; this computer has 24 GB."},
      {"no count", {64 * kGiB, 0, 0}, "phi-4-mini", "GPU core count could not be verified. Download is unavailable."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hardwareBlockReason(profileOf(c.model), c.host), c.expected) << c.machine << " / " << c.model;
  }
}

// Runs on whatever machine builds the project, so expectations are derived from the host's own
// figures instead of being fixed.
TEST(ModelResourceProfileTest, ThisMachineIsJudgedOnItsMemoryAndLogicalCPUs) {
  const HostCompute host = HostCompute::thisMachine();
  EXPECT_GT(host.memoryBytes, 0);
  EXPECT_GE(host.logicalCPUs, 1);
  EXPECT_EQ(host.gpuCores, 0);
  EXPECT_EQ(host.admissionCores(), host.logicalCPUs);
  int admitted = 0;
  for (const auto& [id, profile] : GeneratedModelResourceProfiles::profiles()) {
    const auto reason = hardwareBlockReason(profile, host);
    // The free function must agree with the member called with logical CPUs, since this host
    // reports no GPU cores.
    EXPECT_EQ(reason, profile.hardwareBlockReason(host.memoryBytes, host.logicalCPUs)) << id;
    if (!reason) ++admitted;
    // Comparing with the floor alone is enough only because the floor is the larger term at 4096
    // tokens for every table profile. A profile whose sum outgrew its floor could break this on
    // some hosts.
    const bool fits = host.logicalCPUs >= profile.minimumGPUCores && host.memoryBytes >= profile.minimumMemoryGB * kGiB;
    EXPECT_EQ(!reason, fits) << id;
  }
  // The smallest offered model is never refused for want of a GPU on a host that fits it.
  if (host.logicalCPUs >= 8 && host.memoryBytes >= 8 * kGiB) {
    // phi-4-mini and qwen3-4b need just 8 cores and 8 GiB, so such a host admits at least one
    // model.
    EXPECT_GT(admitted, 0);
  }
}

// The figures the app's gating and the compute service's admission both read,
// where the floor does not hide them: no key-value term below 1 token, block
// rounding from the first token, and saturation instead of overflow.
TEST(ModelResourceProfileTest, RequiredMemoryEdges) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const ModelResourceProfile p{"", 8, 8, 30 * kGiB, 1024, false};
  // 35 GiB, well above the profile's 8 GiB floor, so each case shows the sum itself.
  const std::int64_t base = 30 * kGiB + 3 * kGiB + 2 * kGiB;
  struct Case {
    std::int64_t tokens;
    std::int64_t required;
  };
  // 1 token pads to 256 and 256 tokens pad to 512. kMax - 256 can still take the extra block, so
  // there it is the multiplication by 1024 that overflows.
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), base},
      {-1, base},
      {0, base},
      {1, base + 1024 * 256},
      {256, base + 1024 * 512},
      {kMax - 256, kMax},  // the cache's bytes overflow
      {kMax, kMax},        // the token count plus one block overflows
  };
  for (const Case& c : cases) EXPECT_EQ(p.requiredMemoryBytes(c.tokens), c.required) << c.tokens;
  EXPECT_EQ(p.kvBytes(255), 1024 * 256);
  EXPECT_EQ(p.runtimeOverheadBytes(), 3 * kGiB);
  const ModelResourceProfile perByte{"", 0, 0, 0, 1, false};
  // With no weights, the 2 GiB overhead and 2 GiB reserve make 4 GiB. 2^40 is already a multiple
  // of 256, so padding adds exactly one block of 256 bytes.
  EXPECT_EQ(perByte.requiredMemoryBytes(std::int64_t{1} << 40), 4 * kGiB + (std::int64_t{1} << 40) + 256);
  // A thousandth of the maximum times 4352 tokens overflows, and adding the other terms must keep
  // the result saturated.
  const ModelResourceProfile huge{"", 0, 0, 1, kMax / 1000, false};
  EXPECT_EQ(huge.kvBytes(4096), kMax);
  EXPECT_EQ(huge.requiredMemoryBytes(4096), kMax);
  // Here the sum is small and the floor's conversion to bytes overflows, so that product has to
  // saturate as well.
  const ModelResourceProfile hugeFloor{"", kMax / 2, 0, 1, 1, false};
  EXPECT_EQ(hugeFloor.requiredMemoryBytes(0), kMax);
}

}  // namespace model_resource_profile_test
}  // namespace tolvane
