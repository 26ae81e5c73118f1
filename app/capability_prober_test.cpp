/*
 * Checks the prober against made-up machines: most tests fill HostProbes with lambdas returning
 * fixed text, build a CapabilityProber and compare its snapshot or a single probe with worked
 * figures. The chip table and the text rules are called directly, without probes. Time comes from
 * a virtual clock, so cache expiry is tested to the nanosecond without waiting. The codec test is
 * the one that takes a snapshot of the real host, so its result depends on the FFmpeg installed
 * there. The model test changes the process-wide served catalogue and empties it again at its end.
 */
#include "app/capability_prober.h"

#include "app/Models/mlx_model_catalog.h"
#include "app/Models/served_catalog_store.h"
#include "platform/exec/virtual_clock.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tolvane {
namespace capability_prober_test {

// Both parts of the name matter to the figures: M2 Max and M2 Ultra share generation 15, yet Ultra
// has 31 TOPS and 4 media engines against 15 and 2. Rows with several generations or tiers in one
// name pin the search order, and the empty name must give the zero row.
TEST(ChipVariantTableTest, GenerationAndTierDecideTheRow) {
  struct Row {
    const char* name;
    const char* variant;
    std::int64_t generation;
    double tops;
    std::int64_t media;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"", "Unknown", 0, 0.0, 0},
           {"Intel(R) Xeon(R) CPU", "Unknown", 0, 0.0, 0},
           {"Apple M3 Pro", "M3 Pro", 16, 18.0, 1},
           {"Apple M2 Max", "M2 Max", 15, 15.0, 2},
           {"Apple M1 Ultra", "M1 Ultra", 14, 22.0, 4},
           {"Apple M4", "M4", 18, 38.0, 1},
           {"apple m2 ultra max", "M2 Ultra", 15, 31.0, 4},  // ultra wins over max
           {"Apple M3 Max Pro", "M3 Max", 16, 18.0, 2},      // max wins over pro
           {"m1 and m4", "M4", 18, 38.0, 1},                 // m4 is looked for first
       }) {
    const ChipVariant v = ChipVariantTable::lookup(row.name);
    EXPECT_EQ(v.name, row.variant) << row.name;
    EXPECT_EQ(v.aneGeneration, row.generation) << row.name;
    EXPECT_DOUBLE_EQ(v.aneTOPS, row.tops) << row.name;
    EXPECT_EQ(v.mediaEngines, row.media) << row.name;
  }
}

// A whole snapshot traced from raw text. The probes left unset (device tree, meminfo, codecs) also
// show that a partly filled HostProbes is usable.
TEST(CapabilityProberTest, ReadsAHybridMachineFromItsProbes) {
  CapabilityProber::HostProbes probes;
  probes.cpuinfo = [] {
    std::string text;
    // Two performance cores with two threads each, two efficiency cores.
    const char* rows[][3] = {{"0", "0", "0"}, {"1", "0", "0"}, {"2", "0", "4"}, {"3", "0", "4"},
                             {"4", "0", "8"}, {"5", "0", "9"}};
    // Each row is processor, physical id, core id. Threads of one core repeat the same physical
    // and core id, so six processors form four distinct cores: 0, 4, 8 and 9.
    for (auto& r : rows) {
      text += std::string("processor\t: ") + r[0] + "\nmodel name\t: 12th Gen Intel(R) Core(TM) i7-1260P\n" +
              "physical id\t: " + r[1] + "\ncore id\t\t: " + r[2] + "\n\n";
    }
    return std::optional<std::string>(text);
  };
  // The list names logical CPUs, not cores: 0-3 is four threads but only core ids 0 and 4, hence
  // the two performance cores expected below. CPUs 4-5 lie on cores 8 and 9, so there the two
  // counts agree. The trailing newline imitates sysfs text and must be tolerated.
  probes.performanceCPUList = [] { return std::optional<std::string>("0-3\n"); };
  probes.efficiencyCPUList = [] { return std::optional<std::string>("4-5\n"); };
  probes.onlineProcessors = [] { return std::optional<long>(6); };
  // The text is hexadecimal without a 0x prefix: 0x8000000 is 134217728 bytes. Read as decimal it
  // would give a block of about 7.6 MiB and a wrong total.
  probes.memoryBlockSize = [] { return std::optional<std::string>("8000000\n"); };  // 128 MiB
  probes.memoryBlocksOnline = [] {
    std::vector<bool> blocks(130, true);  // 16.25 GiB installed, two blocks offline
    blocks[3] = false;
    blocks[7] = false;
    return std::optional<std::vector<bool>>(blocks);
  };
  probes.osRelease = [] { return std::optional<std::string>("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"); };
  // The odd 12345 bytes above 50 GiB show that free disk is rounded down, unlike MemTotal, which
  // is rounded up.
  probes.freeDiskBytes = [] { return std::optional<std::uint64_t>((50ull << 30) + 12345); };
  const HardwareSnapshot hw = CapabilityProber(probes).snapshot();
  EXPECT_EQ(hw.chip, "12th Gen Intel(R) Core(TM) i7-1260P");
  EXPECT_EQ(hw.cpu.logical, 6);
  EXPECT_EQ(hw.cpu.efficiencyCores, 2);
  EXPECT_EQ(hw.cpu.performanceCores, 2);
  // Only online blocks count: 130 less 2 leaves 128 blocks of 128 MiB, exactly 16 GiB.
  EXPECT_EQ(hw.memoryBytes, 128ull * (128ull << 20));
  EXPECT_EQ(hw.memoryGB, 16);
  EXPECT_EQ(hw.os, "12.0.0");
  EXPECT_EQ(hw.freeDiskGB, 50);
  // The Intel brand matches no row of the chip table, so the generation and the media engines stay
  // zero.
  EXPECT_FALSE(hw.ane.available);
  EXPECT_EQ(hw.ane.generation, 0);
  EXPECT_EQ(hw.gpu.cores, 0);
  EXPECT_EQ(hw.gpu.family, "unknown");
  EXPECT_TRUE(hw.media.encoders.empty());
  EXPECT_EQ(hw.media.engines, 0);
  EXPECT_TRUE(hw.xcodeVersions.empty());
}

// Every function in a default HostProbes is empty, and calling an empty std::function throws
// std::bad_function_call. The snapshot must therefore test each probe before using it and put the
// fallback in its place.
TEST(CapabilityProberTest, EveryProbeFallsBackWhenItsSourceIsMissing) {
  const HardwareSnapshot hw = CapabilityProber(CapabilityProber::HostProbes{}).snapshot();
  EXPECT_EQ(hw.chip, "Unknown");
  EXPECT_EQ(hw.cpu.logical, 0);
  EXPECT_EQ(hw.memoryGB, 0);
  EXPECT_EQ(hw.os, "0.0.0");
  EXPECT_EQ(hw.freeDiskGB, 0);
}

// This cpuinfo has no model name line, so the name has to come from the device tree.
TEST(CapabilityProberTest, ArmBoardsAreNamedByTheDeviceTreeAndAppleChipsKeepTheirMediaEngines) {
  CapabilityProber::HostProbes probes;
  probes.cpuinfo = [] { return std::optional<std::string>("processor\t: 0\nBogoMIPS\t: 48.00\n"); };
  // The length is passed because construction from a plain char pointer would stop at the first
  // NUL. The 43 bytes are 41 visible characters, the written NUL and the literal's own terminator;
  // the expected chip name has neither NUL.
  probes.deviceTreeModel = [] { return std::optional<std::string>(std::string("Apple MacBook Pro (14-inch, M1 Max, 2021)\0", 43)); };
  const HardwareSnapshot hw = CapabilityProber(probes).snapshot();
  EXPECT_EQ(hw.chip, "Apple MacBook Pro (14-inch, M1 Max, 2021)");
  // The name holds both "Pro" and "M1 Max"; max is looked for before pro, so the M1 Max row with 2
  // engines applies.
  EXPECT_EQ(hw.media.engines, 2);
  EXPECT_FALSE(hw.ane.available);
}

// The system probe asks FFmpeg which encoders and decoders open here.
TEST(CapabilityProberTest, TheSystemProbeListsTheVideoCodecsFFmpegOpens) {
  const HardwareSnapshot hw = CapabilityProber(CapabilityProber::HostProbes::system(std::make_shared<exec::VirtualClock>())).snapshot();
  // ASSERT rather than EXPECT, since front() on an empty vector is undefined and the test must
  // stop here.
  ASSERT_FALSE(hw.media.encoders.empty());
  EXPECT_EQ(hw.media.encoders.front(), "h264");
  for (const auto& codec : hw.media.encoders) EXPECT_TRUE(codec == "h264" || codec == "hevc" || codec == "prores") << codec;
  EXPECT_NE(std::find(hw.media.decoders.begin(), hw.media.decoders.end(), "vp9"), hw.media.decoders.end());
}

TEST(CapabilityProberTest, TheSystemProbesRefuseToStartWithoutAClock) {
  EXPECT_THROW(CapabilityProber::HostProbes::system(nullptr), std::invalid_argument);
}

// 32617592 kB is about 31.1 GiB and becomes 32. An exact multiple such as 16777216 kB stays at 16,
// while one kB more gives 17. Text without a MemTotal line gives no value, not zero.
TEST(CapabilityProberTest, MemoryFallsBackToMemTotalRoundedUpToWholeGiB) {
  EXPECT_EQ(CapabilityProber::memTotalRoundedUp("MemTotal:       32617592 kB\n"), 32ull << 30);
  EXPECT_EQ(CapabilityProber::memTotalRoundedUp("MemTotal: 16777216 kB\n"), 16ull << 30);
  EXPECT_EQ(CapabilityProber::memTotalRoundedUp("MemTotal: 16777217 kB\n"), 17ull << 30);
  EXPECT_FALSE(CapabilityProber::memTotalRoundedUp("MemFree: 1 kB\n"));
}

// Follows one cached answer up to and across its refresh limit, as seen through probeMemoryBytes.
TEST(CapabilityProberTest, ACachedProbeIsReadAgainOnlyOnceItsRefreshHasPassed) {
  auto clock = std::make_shared<exec::VirtualClock>();
  int reads = 0;
  auto probe = CapabilityProber::cached<std::optional<std::vector<bool>>>(
      [&]() -> std::optional<std::vector<bool>> {
        ++reads;
        // The nth read reports n online blocks, so the byte total tells which read an answer came
        // from.
        return std::vector<bool>(static_cast<std::size_t>(reads), true);
      },
      clock, CapabilityProber::HostProbes::kMemoryRefresh);
  // The prober holds copies of the function, but they share one held answer through its
  // shared_ptr, so copying starts no new cache.
  const CapabilityProber prober([&] {
    CapabilityProber::HostProbes probes;
    probes.memoryBlockSize = [] { return std::optional<std::string>("8000000"); };
    probes.memoryBlocksOnline = probe;
    return probes;
  }());
  const std::uint64_t first = prober.probeMemoryBytes();
  EXPECT_EQ(first, 0x8000000u);
  for (int admission = 0; admission < 50; ++admission) EXPECT_EQ(prober.probeMemoryBytes(), first);
  // One nanosecond short of the limit. The age runs from the last real read, and answers served
  // from the cache do not extend it.
  clock->advance(CapabilityProber::HostProbes::kMemoryRefresh - std::chrono::nanoseconds(1));
  EXPECT_EQ(prober.probeMemoryBytes(), first);
  EXPECT_EQ(reads, 1) << "warm admissions read no memory block";
  // The age now equals the refresh exactly, and the comparison is >=, so this call reads again and
  // finds two blocks.
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(prober.probeMemoryBytes(), 2 * first) << "a hot-added block shows after the refresh";
  EXPECT_EQ(reads, 2);
}

// In the first list the ranges include both ends: 4 + 1 + 2 = 7. Version parts are read as
// numbers, so "04" becomes 4; quotes of either kind are dropped, a fourth part is ignored, and
// VERSION serves when VERSION_ID is absent.
TEST(CapabilityProberTest, PureRules) {
  EXPECT_EQ(CapabilityProber::cpuListCount("0-3,8,10-11\n"), 7);
  EXPECT_EQ(CapabilityProber::cpuListCount(""), 0);
  EXPECT_EQ(CapabilityProber::cpuListCount("3-1"), 0);
  EXPECT_EQ(CapabilityProber::cpuListCount("a-b"), 0);
  EXPECT_EQ(CapabilityProber::osVersionText("VERSION_ID=22.04\n"), "22.4.0");
  EXPECT_EQ(CapabilityProber::osVersionText("VERSION_ID='39'\n"), "39.0.0");
  EXPECT_EQ(CapabilityProber::osVersionText("VERSION=\"12 (bookworm)\"\n"), "12.0.0");
  EXPECT_EQ(CapabilityProber::osVersionText("VERSION_ID=1.2.3.4\n"), "1.2.3");
  EXPECT_EQ(CapabilityProber::osVersionText("NAME=Arch\n"), "0.0.0");
}

// The served catalogue's verified models, kept where the build offers them;
// a catalogued language model only where its resource profile fits.
TEST(CapabilityProberTest, ResolvableModelsAreTheServedOfferedOnesThatFitThisMachine) {
  // Builds one served row for a model that must be in the built-in catalogue, because its repo and
  // revision are copied from that entry. The hashes are filler of SHA-256 length.
  const auto row = [](const std::string& id, const std::string& workload, const std::string& framework) {
    const std::optional<MLXCatalogEntry> entry = MLXModelCatalog::entry(id);
    json::Json file = {{"path", "model.safetensors"}, {"sha256", std::string(64, 'a')}, {"size_bytes", 1024}};
    json::Json supply = {{"kind", "snapshot"},       {"framework", framework},       {"repo", entry->repo},
                         {"revision", entry->revision}, {"tree_sha256", std::string(64, 'b')},
                         {"files", json::Json::array({file})}};
    return json::Json{{"id", id}, {"workload_id", workload}, {"supply", supply}};
  };
  // The store is shared by the whole process, so what is applied here stays visible to later tests
  // until it is replaced.
  ServedCatalogStore& store = ServedCatalogStore::shared();
  store.apply({{"models", json::Json::array({row("phi-4-mini", "mlx_llm", "MLXLLM"),
                                             row("minilm-l6-v2", "llama_embed", "MLXEmbedding"),
                                             row("qwen3-reranker-0.6b", "mlx_rerank", "MLXRerank")})}});
  struct Case {
    const char* name;
    std::int64_t memoryGiB;
    std::vector<std::string> expected;
  };
  // Expected ids are in sorted order, not the order applied. With 2 GiB only phi-4-mini drops out:
  // the embedding and reranking models are not language models, so their memory needs are not
  // checked.
  for (const Case& c : {Case{"roomy", 64, {"minilm-l6-v2", "phi-4-mini", "qwen3-reranker-0.6b"}},
                        Case{"too small for the language model", 2, {"minilm-l6-v2", "qwen3-reranker-0.6b"}}}) {
    HostCompute host;
    host.memoryBytes = c.memoryGiB << 30;
    host.logicalCPUs = 16;
    // Whisper, Parakeet and the word vectors are not offered in this build: none shows.
    EXPECT_EQ(CapabilityProber::resolvableModelIds(host), c.expected) << c.name;
  }
  // An object without models leaves nothing served. The roomy host then rules out lack of memory
  // as the reason for an empty result.
  store.apply(json::Json::object());
  HostCompute roomy{std::int64_t{64} << 30, 0, 16};
  EXPECT_TRUE(CapabilityProber::resolvableModelIds(roomy).empty()) << "nothing served, nothing resolvable";
}

}  // namespace capability_prober_test
}  // namespace tolvane
