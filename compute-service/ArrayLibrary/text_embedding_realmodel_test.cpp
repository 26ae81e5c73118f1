// sentence-transformers/all-MiniLM-L6-v2 as published against the reference
// that test-support/reference/embeddings_minilm.py made with the tokenizers
// library and sentence-transformers (float32) on the same commit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "compute-service/ArrayLibrary/text_embedding_model.h"
#include "compute-service/ArrayLibrary/wordpiece_tokenizer.h"
#include "test-support/realmodel/real_model.h"

namespace tolvane::array {
namespace {

nlohmann::json reference(const char* name) {
  std::ifstream in(std::string(TOLVANE_REFERENCE_DATA) + "/" + name);
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in);
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

struct Rows {
  std::vector<std::string> texts;
  std::vector<std::vector<std::int32_t>> ids;
  std::vector<std::vector<float>> vectors;
};

Rows rowsOf(const nlohmann::json& file) {
  Rows rows;
  for (const auto& row : file.at("rows")) {
    rows.texts.push_back(row.at("text").get<std::string>());
    rows.ids.push_back(row.at("ids").get<std::vector<std::int32_t>>());
    rows.vectors.push_back(row.at("embedding").get<std::vector<float>>());
  }
  return rows;
}

TEST(EmbeddingRealModelTest, MiniLmMatchesTokenizersAndSentenceTransformers) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, "sentence-transformers/all-MiniLM-L6-v2");
  const nlohmann::json file = reference("all-MiniLM-L6-v2.json");
  ASSERT_EQ(model.commit, file.at("commit").get<std::string>())
      << "the hub's commit moved: run test-support/reference/embeddings_minilm.py again";
  const Rows rows = rowsOf(file);

  const WordPieceTokenizer tokenizer = WordPieceTokenizer::load(model.folder / "tokenizer.json");
  for (std::size_t i = 0; i < rows.texts.size(); ++i) {
    SCOPED_TRACE(rows.texts[i]);
    std::vector<std::int32_t> ids = tokenizer.encode(rows.texts[i], true);
    truncateEmbeddingTokens(ids);
    EXPECT_EQ(ids, rows.ids[i]);
  }

  // One run, so that the texts share padded passes as a job's do.
  const auto embedding = TextEmbeddingModel::load(model.folder);
  const EmbeddingOutcome outcome = embedding->embed(rows.texts, EmbeddingPooling::meanNormalized);
  ASSERT_EQ(outcome.vectors.size(), rows.texts.size());
  EXPECT_EQ(outcome.truncatedInputs, 1);
  for (std::size_t i = 0; i < rows.texts.size(); ++i) {
    SCOPED_TRACE(rows.texts[i]);
    EXPECT_GE(cosine(outcome.vectors[i], rows.vectors[i]), 0.99999);
  }
}

// The offered 4-bit conversion: compared with the reference on its
// dequantized weights once the hub serves it; skipped with the hub's answer
// until then.
TEST(EmbeddingRealModelTest, MiniLm4BitMatchesItsDequantizedReference) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, "mlx-community/all-MiniLM-L6-v2-4bit");
  FAIL() << "the hub now serves " << model.repo << " at " << model.commit
         << ": make its reference on the dequantized weights (test-support/reference/embeddings_minilm.py)";
}

}  // namespace
}  // namespace tolvane::array
