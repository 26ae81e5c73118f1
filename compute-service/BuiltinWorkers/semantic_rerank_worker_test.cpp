// The semantic rerank's arithmetic and its refusals on a small vector file.
#include "compute-service/BuiltinWorkers/semantic_rerank_worker.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>

#include "app/Execution/contract_conventions.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::handlers {
namespace {

// Writes three words of two components each: a text header, then per word its name, a space and
// the raw floats, lowest byte first whatever the host's order, so 1.0f becomes 00 00 80 3F.
// Nothing separates one record from the next. "up" is "north" at twice the length, which must not
// change a cosine.
void writeRerankVectors(const std::filesystem::path& path) {
  const std::pair<const char*, std::array<float, 2>> words[] = {{"north", {0, 1}}, {"east", {1, 0}}, {"up", {0, 2}}};
  std::string bytes = "3 2\n";
  for (const auto& [word, vector] : words) {
    bytes += std::string(word) + " ";
    for (float v : vector) {
      const auto bits = std::bit_cast<std::uint32_t>(v);
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
  }
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // caller opens it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives the code of the contract error that the call raises, or -1 if it returns normally;
// exceptions of other types pass through.
int contractCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const contracts::ContractError& error) {
    return error.code();
  }
  return -1;
}

TEST(SemanticRerankWorkerTest, CosineOverTheShorterVector) {
  const std::vector<double> a = {3, 4}, b = {6, 8, 100}, zero = {0, 0}, none = {};
  EXPECT_DOUBLE_EQ(SystemSemanticRerankWorker::cosine(a, b), 1.0);
  // -12 + 12 = 0, a true right angle; the two checks after it get their 0 from a length of 0
  // instead.
  EXPECT_DOUBLE_EQ(SystemSemanticRerankWorker::cosine(a, std::vector<double>{-4, 3}), 0.0);
  EXPECT_DOUBLE_EQ(SystemSemanticRerankWorker::cosine(a, zero), 0.0);
  EXPECT_DOUBLE_EQ(SystemSemanticRerankWorker::cosine(none, a), 0.0);
}

TEST(SemanticRerankWorkerTest, RanksBestFirstWithTiesInOrderAndUnknownDocumentsLast) {
  testing::TempDir dir;
  writeRerankVectors(dir / "en.bin");
  // Five documents with topK 4, so "zebra", the one without a vector, is cut. "North" and "North!"
  // must both find the entry "north".
  const XPCRerankRequest request{"rerank-1", "North", {"east", "zebra", "up", "North!", "east north"}, 4};
  const XPCRerankResponse response = SystemSemanticRerankWorker::execute(
      request, dir / "en.bin", [] {}, *exec::systemClock());
  EXPECT_EQ(response.engineUsed, "bge_rerank:isolated_v1");
  EXPECT_EQ(response.queryCount, 1);
  const json::Json result = json::parse(response.inlineResultJSON);
  // "up" and "North!" both point north (cosine 1): document order breaks the tie.
  const std::vector<std::pair<int, double>> expected = {{2, 1.0}, {3, 1.0}, {4, std::sqrt(0.5)}, {0, 0.0}};
  // The third score belongs to "east north", which lies halfway between the two axes: the cosine
  // of 45 degrees is sqrt(0.5), about 0.707.
  ASSERT_EQ(result["results"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result["results"][i]["index"], expected[i].first) << i;
    EXPECT_NEAR(result["results"][i]["score"].get<double>(), expected[i].second, 1e-12) << i;
  }
  // topK 5 keeps every document, so "zebra" now appears last with its -1, below even "east" at 0.
  const XPCRerankResponse all = SystemSemanticRerankWorker::execute(
      {"rerank-2", "north", request.documents, 5}, dir / "en.bin", [] {}, *exec::systemClock());
  EXPECT_EQ(json::parse(all.inlineResultJSON)["results"][4]["score"], -1.0) << "no known word";
  EXPECT_EQ(json::parse(all.inlineResultJSON)["results"][4]["index"], 1);
}

TEST(SemanticRerankWorkerTest, RefusalsAndCancellation) {
  testing::TempDir dir;
  writeRerankVectors(dir / "en.bin");
  const auto unavailable = static_cast<int>(XPCRerankContractError::executionUnavailable);
  EXPECT_EQ(contractCode([&] {
              SystemSemanticRerankWorker::execute(
                  {"r", "north", {"east"}, 1}, dir / "missing.bin", [] {}, *exec::systemClock());
            }),
            unavailable);
  EXPECT_EQ(contractCode([&] {
              SystemSemanticRerankWorker::execute(
                  {"r", "zebra", {"east"}, 1}, dir / "en.bin", [] {}, *exec::systemClock());
            }),
            unavailable)
      << "a query without a vector";
  // Asking for the top 2 of one document is refused by the request's validation, before the
  // vectors are opened.
  EXPECT_EQ(contractCode([&] {
              SystemSemanticRerankWorker::execute(
                  {"r", "north", {"east"}, 2}, dir / "en.bin", [] {}, *exec::systemClock());
            }),
            static_cast<int>(XPCRerankContractError::invalidInput));
  // The callback throws ahead of the first document, and its exception must reach the caller as it
  // is, not turned into a contract error.
  EXPECT_THROW(
      SystemSemanticRerankWorker::execute(
          {"r", "north", {"east"}, 1}, dir / "en.bin", [] { throw exec::CancellationError(); }, *exec::systemClock()),
      exec::CancellationError);
}

}  // namespace
}  // namespace tolvane::handlers
