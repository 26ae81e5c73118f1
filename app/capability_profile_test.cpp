/*
 * Pins the JSON form of the capability profile and the rules for its concurrency offer. A small
 * valid profile is the common base: the encoding tests fill in its optional fields, and the
 * decoding tests damage one copy of its JSON per case and compare the path in the resulting error.
 * Key names and key order are both checked, so renaming or reordering a key breaks these tests.
 * The last two tests cover the parsing of the system version and the memory tiers of the offer.
 */
#include "app/capability_profile.h"

#include <gtest/gtest.h>

#include "app/record_test_support.h"

namespace tolvane {
namespace capability_profile_test {

using record_test::keysOf;

using json::Json;
using json::JsonError;

// Leaves each optional field unset. It lists mlx_llm and 64 GB because the full-profile test
// derives its concurrency offer from these two values.
CapabilityProfile minimal() {
  CapabilityProfile p;
  p.chip = "AMD Ryzen 9 7950X";
  p.cpu = {16, 0, 32};
  p.gpu = {"unknown", 0, false, 0};
  p.ane = {false, 0, 0.0};
  p.media = {{"h264", "hevc", "prores"}, {"h264"}, 0};
  p.memoryGB = 64;
  p.runtimes = {"mlx_llm"};
  p.os = "12.5.0";
  return p;
}

TEST(CapabilityProfileTest, MinimalProfileWritesEightKeys) {
  Json encoded = minimal().toJson();
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"chip", "cpu", "gpu", "ane", "media", "os", "runtimes", "memory_gb"}));
  EXPECT_EQ(json::dump(encoded["gpu"]), R"({"family":"unknown","cores":0,"metal_3":false,"recommended_max_working_set_gb":0})");
  EXPECT_EQ(json::dump(encoded["cpu"]), R"({"performance_cores":16,"efficiency_cores":0,"logical":32})");
  // Unset optionals must vanish from the text rather than appear as null.
  EXPECT_EQ(json::dump(encoded).find("null"), std::string::npos);
}

TEST(CapabilityProfileTest, FullProfileKeyOrderAndRoundTrip) {
  CapabilityProfile p = minimal();
  // Empty but set, so the key must still appear, as [].
  p.sealedWorkloads = std::vector<std::string>{};
  p.sealedExecutionPolicyVersion = std::string(CapabilityProfile::kSealedExecutionPolicyVersion);
  p.xpcWorkloads = std::vector<std::string>{"mlx_llm"};
  p.isolatedVMWorkloads = std::vector<std::string>{};
  p.cluster = ClusterCapabilities{"c1", "leader", {"p1", "p2"}, "thunderbolt", 256, 0, 40.0};
  p.xcodeVersions = std::vector<std::string>{};
  p.freeDiskGB = 120;
  p.loadedModels = std::vector<std::string>{"qwen3-4b"};
  p.catalogModelIds = std::vector<std::string>{"qwen3-4b", "phi-4-mini"};
  p.stagingMLXBenchmarkCachedModels = std::vector<std::string>{"x"};
  p.verifiedModelCacheOnlyV1 = true;
  p.mlxColdQualificationV1 = true;
  p.stagingV1 = false;
  // With mlx_llm and 64 GB this yields an offer of 8 slots; an empty result would drop
  // concurrency_v1 and fail the key check below.
  p.concurrencyV1 = ChatBatchPolicy::ConcurrencyAdvert::offer(p.runtimes, p.memoryGB);
  Json encoded = p.toJson();
  EXPECT_EQ(keysOf(encoded),
            (std::vector<std::string>{"chip", "cpu", "gpu", "ane", "media", "cluster", "os", "runtimes", "memory_gb",
                                      "sealed_workloads", "sealed_execution_policy_version", "xpc_workloads",
                                      "isolated_vm_workloads", "xcode_versions", "free_disk_gb", "loaded_models",
                                      "catalog_model_ids", "staging_mlx_benchmark_cached_models",
                                      "verified_model_cache_only_v1", "mlx_cold_qualification_v1", "staging_v1",
                                      "concurrency_v1"}));
  EXPECT_EQ(json::dump(encoded["sealed_workloads"]), "[]");
  CapabilityProfile back = CapabilityProfile::fromJson(json::parse(json::dump(encoded)));
  // The profile declares no equality operator, so the round trip is compared as text, which covers
  // key order too.
  EXPECT_EQ(json::dump(back.toJson()), json::dump(encoded));
}

TEST(CapabilityProfileTest, DecodeRules) {
  Json base = minimal().toJson();
  {
    Json o = base;
    // Null in an optional field counts as unset, in contrast to the null chip below, which is an
    // error.
    o["free_disk_gb"] = nullptr;
    EXPECT_FALSE(CapabilityProfile::fromJson(o).freeDiskGB.has_value());
  }
  struct Case {
    std::string what;
    std::function<void(Json&)> edit;
    std::string path;
  };
  // Paths join nested keys with dots and give list positions from zero, so the number in ["a", 1]
  // is reported as runtimes[1]. The last case removes two keys and expects the one decoded first,
  // cpu. A fractional memory size is refused, not truncated.
  const Case cases[] = {
      {"metal3 spelled like the field", [](Json& o) { o["gpu"].erase("metal_3"); o["gpu"]["metal3"] = true; }, "gpu.metal_3"},
      {"free disk as text", [](Json& o) { o["free_disk_gb"] = "12"; }, "free_disk_gb"},
      {"chip null", [](Json& o) { o["chip"] = nullptr; }, "chip"},
      {"runtimes element", [](Json& o) { o["runtimes"] = Json::array({"a", 1}); }, "runtimes[1]"},
      {"cluster incomplete", [](Json& o) { o["cluster"] = Json{{"id", "c"}}; }, "cluster.role"},
      {"concurrency missing gpu", [](Json& o) { o["concurrency_v1"] = json::parse(R"({"slots":2,"engines":{},"memory_budget_mb":1,"chat_batch_max":2})"); }, "concurrency_v1.engines.gpu"},
      {"memory as float", [](Json& o) { o["memory_gb"] = 15.5; }, "memory_gb"},
      {"cpu before os", [](Json& o) { o.erase("cpu"); o.erase("os"); }, "cpu"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one edit from causing the next case's error.
    Json o = base;
    c.edit(o);
    EXPECT_EQ(record_test::errorPath([&] { CapabilityProfile::fromJson(o); }), c.path) << c.what;
  }
}

TEST(CapabilityProfileTest, EncodingRefusesNonFiniteTops) {
  CapabilityProfile p = minimal();
  p.ane.tops = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN. The expectation spans both calls, so the refusal may come from toJson or from
  // dump.
  EXPECT_THROW(json::dump(p.toJson()), JsonError);
}

TEST(CapabilityProfileTest, OsMajor) {
  struct Case {
    std::string os;
    std::int64_t major;
  };
  // Empty pieces are skipped, so "..6" gives 6, but the first non-empty piece must parse whole:
  // "14a" and " 14" give 0. One sign is accepted, two are not. A number too large for 64 bits
  // gives 0 instead of being clamped.
  const Case cases[] = {{"14.5.0", 14}, {"15", 15},   {".26.1", 26}, {"", 0},     {"abc.1", 0}, {" 14.0", 0},
                        {"+14.1", 14},  {"-3.0", -3}, {"..6", 6},    {"+-3", 0},  {"++3", 0},   {"+", 0},
                        {"-", 0},       {"14a.1", 0}, {"99999999999999999999.1", 0}, {"6.1.0-13-amd64", 6}};
  for (const auto& c : cases) {
    CapabilityProfile p;
    p.os = c.os;
    EXPECT_EQ(p.osMajor(), c.major) << '"' << c.os << '"';
  }
}

TEST(ConcurrencyAdvertTest, OffersByMemory) {
  using ChatBatchPolicy::ConcurrencyAdvert;
  // mlx_llm comes second to show that its position in the list does not matter.
  const std::vector<std::string> llm = {"whisper_ane", "mlx_llm"};
  // 32 falls in the tier from 24 to 47, hence 4 slots; 32 * 6144 / 10 is 19660.8, cut to 19660.
  EXPECT_EQ(json::dump(ConcurrencyAdvert::offer(llm, 32)->toJson()),
            R"({"slots":4,"engines":{"gpu":4},"memory_budget_mb":19660,"chat_batch_max":4})");
  // The braces follow declaration order, with the memory budget second, whereas the JSON above
  // puts engines second.
  EXPECT_EQ(*ConcurrencyAdvert::offer(llm, 64), (ConcurrencyAdvert{8, 39321, {8}, 8}));
  EXPECT_EQ(*ConcurrencyAdvert::offer(llm, 16), (ConcurrencyAdvert{2, 9830, {2}, 2}));
  // 24 and 48 are the first sizes of their tiers; one less would give 2 and 4 slots.
  EXPECT_EQ(ConcurrencyAdvert::offer(llm, 24)->slots, 4);
  EXPECT_EQ(ConcurrencyAdvert::offer(llm, 48)->slots, 8);
  // One below the minimum of 16; the next line has ample memory but lacks mlx_llm.
  EXPECT_FALSE(ConcurrencyAdvert::offer(llm, 15));
  EXPECT_FALSE(ConcurrencyAdvert::offer({"mlx_vlm"}, 64));
  // The values differ only in the nested gpu count, so equality must reach into Engines.
  EXPECT_NE((ConcurrencyAdvert{8, 39321, {8}, 8}), (ConcurrencyAdvert{8, 39321, {7}, 8}));
}

}  // namespace capability_profile_test
}  // namespace tolvane
