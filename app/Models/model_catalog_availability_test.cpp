/*
 * Pins the compiled model table, the subset of it that is available, and the snapshot pins, so
 * that a changed row or count shows up as a failure. The table is checked as a whole by id and
 * then by column for selected rows. Availability is checked first with nothing retired and then
 * with one id retired through the process-wide served catalogue, which a guard resets afterwards.
 * The pin tests then tie each snapshot back to its table row by repository, revision and framework
 * label.
 */
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/served_catalog_store.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace model_catalog_availability_test {

namespace Policy = GeneratedOfferingPolicy;

// Restores an empty served catalogue, so no retirement leaks between tests.
struct RetireGuard {
  // Retires the given ids by applying a payload that holds just this list. The store is shared by
  // the whole process, so the effect lasts until the destructor applies an empty object.
  explicit RetireGuard(std::vector<std::string> ids) {
    json::Json payload = json::Json::object();
    payload["retired_model_ids"] = json::Json::array();
    for (const auto& id : ids) payload["retired_model_ids"].push_back(id);
    ServedCatalogStore::shared().apply(payload);
  }
  ~RetireGuard() { ServedCatalogStore::shared().apply(json::Json::object()); }
};

// Keeps row order, so comparing the result with a list checks order as well as membership.
std::vector<std::string> idsOf(const std::vector<MLXCatalogEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& e : rows) out.push_back(e.id);
  return out;
}

// Row positions matter to the next test, which addresses rows by number, so an inserted or moved
// row has to be reflected in both.
TEST(MLXModelCatalogTest, TableHoldsTheEightyOneRowsInOrder) {
  const std::vector<std::string> expected = {
      "llama-3.2-1b", "smollm3-3b", "llama-3.2-3b", "phi-4-mini", "qwen3-4b", "qwen3.5-4b", "arex-turbo-4b",
      "llama-3.1-8b", "minicpm4-8b", "qwen3-8b", "gemma-4-e4b", "gemma-3n-e4b", "qwen3.5-9b", "gemma-3-12b",
      "magentic-brain-8b", "qwen3-14b", "gpt-oss-20b", "mistral-small-3.2-24b", "devstral-small", "gemma-3-27b",
      "qwen3-coder-30b", "qwen3-30b-a3b", "qwen-2.5-coder-32b", "qwen3-32b", "qwen3.6-35b-a3b", "llama-3.3-70b",
      "qwen3-next-80b", "glm-4.5-air", "qwen3-8b-8bit", "qwen3-14b-8bit", "qwen3-32b-8bit", "qwen3-30b-a3b-8bit",
      "qwen3-coder-30b-8bit", "llama-3.3-70b-8bit", "glm-4.5-air-8bit", "qwen3-235b-a22b", "glm-4.6",
      "qwen3-coder-480b", "deepseek-v3.1", "glm-ocr", "glm-ocr-8bit", "qwen2-vl-2b", "lfm2-vl-1.6b", "qwen3-vl-2b",
      "qwen2.5-vl-3b", "nanonets-ocr2-3b", "smolvlm2-2.2b", "qwen3-vl-4b", "qwen2.5-vl-7b", "olmocr-2-7b", "fara-7b",
      "qwen3-vl-8b", "pixtral-12b", "fara1.5-9b", "qwen3-vl-30b-a3b", "qwen2.5-vl-32b", "qwen3-0.6b", "gemma-3-1b",
      "gemma-4-e2b", "qwen2.5-coder-7b", "deepseek-r1-distill-14b", "mistral-small-3.1-24b", "devstral-small-2-24b",
      "gemma-4-26b-a4b", "qwen3.6-27b", "gemma-4-31b", "qwen3.6-35b-a3b-4bit", "qwen3-coder-next", "gpt-oss-120b",
      "qwen3.5-397b-a17b", "gemma-4-31b-vision", "qwen3.8-27b-vision-8bit", "qwen3.8-27b", "gemma-4-12b",
      "minilm-l6-v2", "bge-small-en", "e5-small-multi", "bge-m3", "qwen3-embed-0.6b", "qwen3-reranker-0.6b",
      "glm-4.7-flash"};
  const auto& rows = MLXModelCatalog::entries();
  EXPECT_EQ(idsOf(rows), expected);

  // A missing key starts at zero, so a kind without rows would count as 0 and fail below.
  std::map<MLXModelKind, int> kinds;
  for (const auto& e : rows) {
    ++kinds[e.kind];
    // One row, the reranker, comes from another organisation and is named in full; other rows must
    // be under mlx-community.
    const bool hubOrg = e.repo.starts_with("mlx-community/") || e.repo == "Qwen/Qwen3-Reranker-0.6B";
    EXPECT_TRUE(hubOrg) << e.id;
    EXPECT_GT(e.weightsGB, 0) << e.id;
    // The memory floor has to be one of these steps. A value such as 20 would fail even though it
    // lies between two of them.
    const std::vector<std::int64_t> floors = {8, 16, 24, 32, 48, 64, 96, 128, 192, 384, 512};
    EXPECT_NE(std::find(floors.begin(), floors.end(), e.minMemoryGB), floors.end()) << e.id;
  }
  // The four counts add up to the 81 rows: 56 + 19 + 5 + 1.
  EXPECT_EQ(kinds[MLXModelKind::llm], 56);
  EXPECT_EQ(kinds[MLXModelKind::vlm], 19);
  EXPECT_EQ(kinds[MLXModelKind::embedding], 5);
  EXPECT_EQ(kinds[MLXModelKind::rerank], 1);
}

// The expected columns of one table row, addressed by its place in the table and not looked up by
// id, so a shifted row is noticed too.
struct TellingRow {
  std::size_t row;  // 1-based
  const char* id;
  const char* repo;
  MLXModelKind kind;
  std::int64_t minMemoryGB;
  double weightsGB;
};

// Every offered row, and the first, smallest, largest and not-offered default
// and alias targets, with every column but the revision.
TEST(MLXModelCatalogTest, TellingRowsHoldTheirColumns) {
  const TellingRow rows[] = {
      {1, "llama-3.2-1b", "mlx-community/Llama-3.2-1B-Instruct-4bit", MLXModelKind::llm, 8, 0.7},
      {3, "llama-3.2-3b", "mlx-community/Llama-3.2-3B-Instruct-4bit", MLXModelKind::llm, 8, 1.81},
      {4, "phi-4-mini", "mlx-community/Phi-4-mini-instruct-4bit", MLXModelKind::llm, 8, 2.16},
      {5, "qwen3-4b", "mlx-community/Qwen3-4B-Instruct-2507-4bit", MLXModelKind::llm, 8, 2.26},
      {6, "qwen3.5-4b", "mlx-community/Qwen3.5-4B-MLX-4bit", MLXModelKind::llm, 16, 3.03},
      {8, "llama-3.1-8b", "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", MLXModelKind::llm, 24, 4.52},
      {13, "qwen3.5-9b", "mlx-community/Qwen3.5-9B-MLX-4bit", MLXModelKind::llm, 24, 5.95},
      {17, "gpt-oss-20b", "mlx-community/gpt-oss-20b-MXFP4-Q8", MLXModelKind::llm, 32, 12.08},
      {18, "mistral-small-3.2-24b", "mlx-community/Mistral-Small-3.2-24B-Instruct-2506-4bit", MLXModelKind::llm, 32, 13.26},
      {21, "qwen3-coder-30b", "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit", MLXModelKind::llm, 32, 17.18},
      {25, "qwen3.6-35b-a3b", "mlx-community/Qwen3.6-35B-A3B-8bit", MLXModelKind::llm, 64, 37.72},
      {37, "glm-4.6", "mlx-community/GLM-4.6-4bit", MLXModelKind::llm, 512, 198.58},
      {38, "qwen3-coder-480b", "mlx-community/Qwen3-Coder-480B-A35B-Instruct-4bit", MLXModelKind::llm, 512, 270.1},
      {39, "deepseek-v3.1", "mlx-community/DeepSeek-V3.1-4bit", MLXModelKind::llm, 512, 377.62},
      {40, "glm-ocr", "mlx-community/GLM-OCR-4bit", MLXModelKind::vlm, 16, 1.25},
      {42, "qwen2-vl-2b", "mlx-community/Qwen2-VL-2B-Instruct-4bit", MLXModelKind::vlm, 16, 1.25},
      {44, "qwen3-vl-2b", "mlx-community/Qwen3-VL-2B-Instruct-4bit", MLXModelKind::vlm, 16, 1.78},
      {48, "qwen3-vl-4b", "mlx-community/Qwen3-VL-4B-Instruct-8bit", MLXModelKind::vlm, 16, 5.1},
      {49, "qwen2.5-vl-7b", "mlx-community/Qwen2.5-VL-7B-Instruct-4bit", MLXModelKind::vlm, 24, 5.64},
      {50, "olmocr-2-7b", "mlx-community/olmOCR-2-7B-1025-4bit", MLXModelKind::vlm, 24, 5.64},
      {52, "qwen3-vl-8b", "mlx-community/Qwen3-VL-8B-Instruct-4bit", MLXModelKind::vlm, 24, 5.76},
      {57, "qwen3-0.6b", "mlx-community/Qwen3-0.6B-4bit", MLXModelKind::llm, 8, 0.34},
      {63, "devstral-small-2-24b", "mlx-community/Devstral-Small-2-24B-Instruct-2512-4bit", MLXModelKind::llm, 32, 15.1},
      {64, "gemma-4-26b-a4b", "mlx-community/gemma-4-26b-a4b-it-4bit", MLXModelKind::llm, 32, 15.34},
      {65, "qwen3.6-27b", "mlx-community/Qwen3.6-27B-4bit", MLXModelKind::llm, 32, 16.05},
      {66, "gemma-4-31b", "mlx-community/gemma-4-31b-it-4bit", MLXModelKind::llm, 48, 18.41},
      {67, "qwen3.6-35b-a3b-4bit", "mlx-community/Qwen3.6-35B-A3B-4bit", MLXModelKind::llm, 48, 20.4},
      {68, "qwen3-coder-next", "mlx-community/Qwen3-Coder-Next-4bit", MLXModelKind::llm, 96, 44.84},
      {69, "gpt-oss-120b", "mlx-community/gpt-oss-120b-MXFP4-Q8", MLXModelKind::llm, 128, 63.39},
      {70, "qwen3.5-397b-a17b", "mlx-community/Qwen3.5-397B-A17B-4bit", MLXModelKind::llm, 384, 223.86},
      {71, "gemma-4-31b-vision", "mlx-community/gemma-4-31b-it-8bit", MLXModelKind::vlm, 96, 33.76},
      {72, "qwen3.8-27b-vision-8bit", "mlx-community/Qwen3.8-27B-8bit", MLXModelKind::vlm, 64, 29.5},
      {73, "qwen3.8-27b", "mlx-community/Qwen3.8-27B-4bit", MLXModelKind::llm, 32, 16.05},
      {74, "gemma-4-12b", "mlx-community/gemma-4-12B-it-qat-OptiQ-4bit", MLXModelKind::llm, 24, 9.0},
      {75, "minilm-l6-v2", "mlx-community/all-MiniLM-L6-v2-4bit", MLXModelKind::embedding, 8, 0.01},
      {80, "qwen3-reranker-0.6b", "Qwen/Qwen3-Reranker-0.6B", MLXModelKind::rerank, 8, 1.19},
      {81, "glm-4.7-flash", "mlx-community/GLM-4.7-Flash-4bit", MLXModelKind::llm, 32, 16.85},
  };
  const auto& table = MLXModelCatalog::entries();
  for (const auto& r : rows) {
    // Guards the index below against a table that has become shorter, where reading past the end
    // would be undefined.
    ASSERT_LE(r.row, table.size());
    // Row numbers start at 1, so row 17, gpt-oss-20b, is read from index 16.
    const MLXCatalogEntry& e = table[r.row - 1];
    EXPECT_EQ(e.id, r.id) << r.row;
    EXPECT_EQ(e.repo, r.repo) << r.id;
    EXPECT_EQ(e.kind, r.kind) << r.id;
    EXPECT_EQ(e.minMemoryGB, r.minMemoryGB) << r.id;
    // Allows for a few units of rounding in the last place, which plain equality would not.
    EXPECT_DOUBLE_EQ(e.weightsGB, r.weightsGB) << r.id;
  }
}

// Relies on nothing being retired at this point, since availableEntries() also leaves out retired
// ids. The sizes per kind add up to the total: 18 + 8 + 1 + 1 = 28.
TEST(MLXModelCatalogTest, AvailableRowsAreTheOfferedOnesInTableOrder) {
  const auto available = MLXModelCatalog::availableEntries();
  ASSERT_EQ(available.size(), 28u);
  // The expected order comes from walking the full table and keeping the offered ids, so it
  // follows the table and not the order of the offered set.
  std::vector<std::string> expectedOrder;
  for (const auto& e : MLXModelCatalog::entries()) {
    if (Policy::offeredModelIDs().contains(e.id)) expectedOrder.push_back(e.id);
  }
  EXPECT_EQ(idsOf(available), expectedOrder);
  EXPECT_EQ(MLXModelCatalog::ids(MLXModelKind::llm).size(), 18u);
  EXPECT_EQ(MLXModelCatalog::ids(MLXModelKind::vlm).size(), 8u);
  EXPECT_EQ(MLXModelCatalog::ids(MLXModelKind::embedding), std::vector<std::string>{"minilm-l6-v2"});
  EXPECT_EQ(MLXModelCatalog::ids(MLXModelKind::rerank), std::vector<std::string>{"qwen3-reranker-0.6b"});
  // Pinned yet not offered: never available.
  EXPECT_FALSE(MLXModelCatalog::entry("qwen2-vl-2b"));
  // The lookup compares ids exactly, so the same id in upper case finds nothing.
  EXPECT_FALSE(MLXModelCatalog::entry("QWEN3-4B"));
  EXPECT_TRUE(MLXModelCatalog::entry("qwen3-4b"));
}

// The retired set is read afresh on each call, so no restart or reload is needed. One id fewer
// leaves 27 of the 28 available rows.
TEST(MLXModelCatalogTest, RetiredIdLeavesEveryListingAtTheNextCall) {
  // Must stay a named variable: a temporary would be destroyed at once and undo the retirement
  // before the checks run.
  RetireGuard guard({"qwen3-4b"});
  EXPECT_EQ(MLXModelCatalog::availableEntries().size(), 27u);
  EXPECT_FALSE(MLXModelCatalog::entry("qwen3-4b"));
  const auto llm = MLXModelCatalog::ids(MLXModelKind::llm);
  EXPECT_EQ(std::count(llm.begin(), llm.end(), "qwen3-4b"), 0);
  // The full table ignores retirement, so the row is still there exactly once.
  const auto all = idsOf(MLXModelCatalog::entries());
  EXPECT_EQ(std::count(all.begin(), all.end(), "qwen3-4b"), 1);
}

// Looks ids up through entry(), which searches only available rows, so a default or alias pointing
// at a model that is in the table but not offered fails here.
TEST(MLXModelCatalogTest, DefaultsAndAliasesAreOfferedCatalogueModelsOfTheirKind) {
  for (MLXModelKind kind : {MLXModelKind::llm, MLXModelKind::vlm, MLXModelKind::embedding, MLXModelKind::rerank}) {
    const auto id = MLXModelCatalog::defaultModelID(kind);
    const auto e = MLXModelCatalog::entry(id);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(e) << "default not offered: " << id;
    EXPECT_EQ(e->kind, kind) << id;
  }
  for (const auto& [alias, target] : MLXModelCatalog::aliases()) {
    // Compares the alias with a lower-case copy of itself, so an alias with a capital letter
    // fails. The lambda takes unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    EXPECT_EQ(alias, [&] {
      std::string lower = alias;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      return lower;
    }()) << alias;
    EXPECT_TRUE(MLXModelCatalog::entry(target)) << alias << " -> " << target << " is not offered";
  }
}

// These labels are also what the snapshot pins store as their framework, so the two have to change
// together.
TEST(MLXModelCatalogTest, FrameworkLabelPerKind) {
  EXPECT_EQ(MLXModelCatalog::frameworkLabel(MLXModelKind::llm), "MLXLLM");
  EXPECT_EQ(MLXModelCatalog::frameworkLabel(MLXModelKind::vlm), "MLXVLM");
  EXPECT_EQ(MLXModelCatalog::frameworkLabel(MLXModelKind::embedding), "MLXEmbedding");
  EXPECT_EQ(MLXModelCatalog::frameworkLabel(MLXModelKind::rerank), "MLXRerank");
}

// Walks from pins to rows, not the other way, because a row may have no pin: 66 of the 81 rows
// have one.
TEST(GeneratedOfferingPolicyTest, PinsMatchTheCatalogueRows) {
  const auto& pins = Policy::modelCacheSnapshots();
  ASSERT_EQ(pins.size(), 67u);
  std::map<std::string, int> labels;
  for (const auto& [id, pin] : pins) {
    ++labels[pin.framework];
    // The lengths of a full commit id and a SHA-256 digest in hex.
    EXPECT_EQ(pin.revision.size(), 40u) << id;
    EXPECT_EQ(pin.treeSHA256.size(), 64u) << id;
    const auto& rows = MLXModelCatalog::entries();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const MLXCatalogEntry& e) { return e.id == id; });
    // The speech model is the one pin without a row in this table. The continue also keeps the end
    // iterator from being dereferenced below.
    if (row == rows.end()) {
      EXPECT_EQ(id, "whisper-large-v3-turbo");
      continue;
    }
    EXPECT_EQ(pin.repo, row->repo) << id;
    // A row and its pin must name the same commit, so moving a model to a new revision means
    // changing both.
    EXPECT_EQ(pin.revision, row->revision) << id;
    EXPECT_EQ(pin.framework, MLXModelCatalog::frameworkLabel(row->kind)) << id;
  }
  // Together these make the 67 pins: 51 + 15 + 1. No embedding or rerank model is among them.
  EXPECT_EQ(labels["MLXLLM"], 51);
  EXPECT_EQ(labels["MLXVLM"], 15);
  EXPECT_EQ(labels["MLXWhisper"], 1);

  int offeredPinned = 0;
  // The comparison adds 1 for an id that has a pin and 0 otherwise. Of the 28 offered table rows,
  // the embedding and rerank models have no pin, which leaves 26; the speech model brings the
  // count to 27.
  for (const auto& id : Policy::offeredModelIDs()) offeredPinned += Policy::snapshotPin(id) != nullptr;
  EXPECT_EQ(offeredPinned, 27);
  // An id without a pin gives a null pointer, so callers have to test for it. The last two ids are
  // in the model table, which shows that a row alone does not bring a pin.
  for (const char* unpinned : {"minilm-l6-v2", "qwen3-reranker-0.6b", "kokoro-82m-mlx", "birefnet", "flux2-klein-4b",
                               "wan2.2-ti2v-5b", "gemma-3-1b", "qwen3.5-397b-a17b"}) {
    EXPECT_EQ(Policy::snapshotPin(unpinned), nullptr) << unpinned;
  }
  const auto* whisper = Policy::snapshotPin("whisper-large-v3-turbo");
  // The pointer is used right after this, so a missing pin has to end the test here.
  ASSERT_NE(whisper, nullptr);
  EXPECT_EQ(whisper->framework, "MLXWhisper");
  EXPECT_EQ(whisper->repo, "mlx-community/whisper-large-v3-turbo-8bit");
}

TEST(GeneratedOfferingPolicyTest, WhisperSnapshotListsSevenFilesOfKnownTotalSize) {
  // at() throws for an unknown id, so a missing list fails the test instead of passing as an empty
  // one.
  const auto& files = Policy::whisperCacheFiles().at("whisper-large-v3-turbo");
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files.front().path, "CONVERSION_LICENSE");
  // The start value sets the type of the running sum. A plain 0 would make it an int and narrow
  // each step.
  const auto total = std::accumulate(files.begin(), files.end(), std::int64_t{0},
                                     [](std::int64_t sum, const auto& f) { return sum + f.bytes; });
  // The sum is in bytes, so a change in the size of one file shows up here even when the number of
  // files stays at seven.
  EXPECT_EQ(total, 864491015);
}

}  // namespace model_catalog_availability_test
}  // namespace tolvane
