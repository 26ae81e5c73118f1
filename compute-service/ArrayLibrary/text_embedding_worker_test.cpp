#include "compute-service/ArrayLibrary/text_embedding_worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include <sched.h>

#include "compute-service/ArrayLibrary/blas_configuration.h"
#include "platform/array/array_weights.h"
#include "compute-service/ArrayLibrary/text_encoder.h"
#include "compute-service/resident_model_store.h"
#include "compute-service/ArrayLibrary/tiny_text_encoder.h"
#include "engine/testing/safetensors_writer.h"
#include "platform/exec/virtual_clock.h"
#include "engine/text/tokenizer_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

namespace nt = nerrin::testing;
using array::EmbeddingOutcome;
using array::EmbeddingPass;
using array::EmbeddingPooling;
using array::TextEmbeddingModel;

using array::testing::kHidden;
using array::testing::kLayers;
using array::testing::kVocab;
using array::testing::textOfTokens;
using array::testing::WeightTable;
using array::testing::writeTinyEncoder;

// The encoder computed the plain way, one sequence without padding, in double.
struct ScalarEncoder {
  // A reference, not a copy: the weight table must outlive this struct.
  const WeightTable& w;
  using Rows = std::vector<std::vector<double>>;

  // Computes weight times x plus bias for each token. The output width comes from the bias and the
  // input width from the first row, so x must not be empty.
  Rows linear(const Rows& x, const std::string& name) const {
    const std::vector<float>& weight = w.at(name + ".weight");
    const std::vector<float>& bias = w.at(name + ".bias");
    const std::size_t out = bias.size(), in = x.front().size();
    Rows y(x.size(), std::vector<double>(out));
    for (std::size_t t = 0; t < x.size(); ++t)
      for (std::size_t o = 0; o < out; ++o) {
        double sum = bias[o];
        // Weights lie row by row, one row per output: with 4 inputs, output 2 reads weight[8] to
        // weight[11].
        for (std::size_t i = 0; i < in; ++i) sum += weight[o * in + i] * x[t][i];
        y[t][o] = sum;
      }
    return y;
  }
  // Layer normalization in place, each token on its own. The variance divides by the full count,
  // not count minus one, and the small term inside the root keeps a constant row from dividing by
  // zero.
  void norm(Rows& x, const std::string& name) const {
    for (auto& row : x) {
      double mean = 0, var = 0;
      for (double v : row) mean += v;
      mean /= row.size();
      for (double v : row) var += (v - mean) * (v - mean);
      var /= row.size();
      for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = (row[i] - mean) / std::sqrt(var + 1e-12) * w.at(name + ".weight")[i] + w.at(name + ".bias")[i];
    }
  }
  // Returns the last layer's state for each token. There is no attention mask because the input
  // has no padding; this makes it the yardstick for the batched encoder, whose padding must not
  // change real tokens.
  Rows forward(const std::vector<std::int32_t>& ids) const {
    const std::size_t n = ids.size();
    Rows x(n, std::vector<double>(kHidden));
    // The token type term has no row offset, so every token is type 0, matching the zero
    // tokenTypeIDs given to the real encoder.
    for (std::size_t t = 0; t < n; ++t)
      for (std::int64_t k = 0; k < kHidden; ++k)
        x[t][k] = w.at("embeddings.word_embeddings.weight")[ids[t] * kHidden + k] +
                  w.at("embeddings.position_embeddings.weight")[t * kHidden + k] +
                  w.at("embeddings.token_type_embeddings.weight")[k];
    norm(x, "embeddings.LayerNorm");
    // Each head works on its own slice of the hidden vector: head h covers components h x size up
    // to (h + 1) x size - 1.
    const std::int64_t heads = 2, size = kHidden / heads;
    for (int layer = 0; layer < kLayers; ++layer) {
      const std::string p = "encoder.layer." + std::to_string(layer) + ".";
      const Rows q = linear(x, p + "attention.self.query"), k = linear(x, p + "attention.self.key"),
                 v = linear(x, p + "attention.self.value");
      Rows context(n, std::vector<double>(kHidden, 0.0));
      for (std::int64_t h = 0; h < heads; ++h)
        for (std::size_t i = 0; i < n; ++i) {
          std::vector<double> score(n);
          double top = -1e300, total = 0;
          for (std::size_t j = 0; j < n; ++j) {
            double dot = 0;
            for (std::int64_t d = 0; d < size; ++d) dot += q[i][h * size + d] * k[j][h * size + d];
            score[j] = dot / std::sqrt(static_cast<double>(size));
            top = std::max(top, score[j]);
          }
          // Softmax with the largest score subtracted first, so the largest exponential is exactly
          // 1 and none can overflow. The assignment inside the sum stores each exponential for the
          // division that follows.
          for (double& s : score) total += (s = std::exp(s - top));
          for (std::size_t j = 0; j < n; ++j)
            for (std::int64_t d = 0; d < size; ++d) context[i][h * size + d] += score[j] / total * v[j][h * size + d];
        }
      Rows attended = linear(context, p + "attention.output.dense");
      // The layer's input is added before normalizing, so x must keep its old value until the sum
      // is done. The feed-forward half follows the same order.
      for (std::size_t t = 0; t < n; ++t)
        for (std::int64_t c = 0; c < kHidden; ++c) attended[t][c] += x[t][c];
      norm(attended, p + "attention.output.LayerNorm");
      x = attended;
      Rows inner = linear(x, p + "intermediate.dense");
      // The exact GELU through erf; the tanh approximation would give slightly different values.
      for (auto& row : inner)
        for (double& value : row) value = 0.5 * value * (1.0 + std::erf(value / std::sqrt(2.0)));
      Rows out = linear(inner, p + "output.dense");
      for (std::size_t t = 0; t < n; ++t)
        for (std::int64_t c = 0; c < kHidden; ++c) out[t][c] += x[t][c];
      norm(out, p + "output.LayerNorm");
      x = out;
    }
    return x;
  }
};

double norm(const std::vector<float>& vector) {
  double sum = 0;
  for (float v : vector) sum += static_cast<double>(v) * v;
  return std::sqrt(sum);
}

class TextEmbeddingModelTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with its own folder.
  testing::TempDir dir{"array-embedding"};
};

TEST(EmbeddingTruncationTest, KeepsTheFirst255TokensAndTheLast) {
  struct Case {
    std::size_t length;
    bool truncated;
  };
  for (const Case c : {Case{1, false}, Case{255, false}, Case{256, false}, Case{257, true}, Case{1000, true}}) {
    SCOPED_TRACE(c.length);
    std::vector<std::int32_t> tokens(c.length);
    // Each token equals its own position, so the values left after truncation show which positions
    // were kept.
    for (std::size_t i = 0; i < c.length; ++i) tokens[i] = static_cast<std::int32_t>(i);
    EXPECT_EQ(array::truncateEmbeddingTokens(tokens), c.truncated);
    ASSERT_EQ(tokens.size(), std::min<std::size_t>(c.length, 256));
    // For length 1000 the result has 256 tokens: position 254 still holds 254, and position 255
    // holds 999, the old last token.
    EXPECT_EQ(tokens.back(), static_cast<std::int32_t>(c.length - 1));
    if (c.truncated) {
      EXPECT_EQ(tokens[254], 254);
    }
  }
}

// Runs two rows of unequal length in one padded batch and compares each with an unpadded scalar
// pass. If attention reached the padding, the short row would drift from its reference.
TEST_F(TextEmbeddingModelTest, EncoderMatchesAPlainForwardPassAndIgnoresPadding) {
  const WeightTable weights = writeTinyEncoder(dir.path(), true);
  const auto encoder = array::TextEncoder::load(dir.path());
  ASSERT_TRUE(encoder->hasPooler());
  // Row 0: five real tokens and padding; row 1: nine real tokens.
  const std::vector<std::int32_t> shortRow = {1, 40, 7, 399, 2};
  const std::vector<std::int32_t> longRow = {1, 5, 6, 7, 8, 9, 10, 11, 2};
  array::TextEncoderInput input;
  input.rows = 2;
  input.length = 9;
  // Both rows lie end to end, nine places each. Row 0 fills its last four places with id 0, and
  // the mask below marks those same places with 0.
  input.tokenIDs = {1, 40, 7, 399, 2, 0, 0, 0, 0, 1, 5, 6, 7, 8, 9, 10, 11, 2};
  input.tokenTypeIDs.assign(18, 0);
  input.attentionMask = {1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const array::TextEncoderOutput out = encoder->forward(input);
  const ScalarEncoder reference{weights};
  for (const auto& [row, ids] : {std::pair{0, shortRow}, std::pair{1, longRow}}) {
    SCOPED_TRACE(row);
    const ScalarEncoder::Rows expected = reference.forward(ids);
    // Only real tokens are compared; the output at padded places is left open. Token 2 of row 1
    // starts at (9 + 2) x kHidden.
    for (std::size_t t = 0; t < ids.size(); ++t)
      for (std::int64_t k = 0; k < kHidden; ++k)
        ASSERT_NEAR(out.hiddenStates[(row * 9 + t) * kHidden + k], expected[t][k], 1e-4) << "token " << t;
    // The pooler takes the first token's final state through a dense layer and then tanh.
    const ScalarEncoder::Rows pooled = reference.linear({expected.front()}, "pooler.dense");
    for (std::int64_t k = 0; k < kHidden; ++k)
      EXPECT_NEAR(out.pooled[row * kHidden + k], std::tanh(pooled[0][k]), 1e-4);
  }
  // Valid ids end at kVocab - 1, so this is the smallest id past the embedding table and must be
  // refused.
  input.tokenIDs[0] = kVocab;
  EXPECT_THROW(encoder->forward(input), array::TextEncoderError);
}

// LibTorch would start one thread per core of the machine; a job confined to
// one core must not run seven threads on it.
TEST_F(TextEmbeddingModelTest, RunsOnTheCoresTheProcessIsGiven) {
  writeTinyEncoder(dir.path(), true);
  // Loaded while all the process's cores are still allowed, so the thread count has to follow the
  // narrower set at embed time.
  const auto model = TextEmbeddingModel::load(dir.path());
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  // Takes the first core the process may use, since core 0 need not be in its set.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  model->embed({"Hello"}, EmbeddingPooling::meanNormalized);
  // Read while the process is still confined to one core. The old set is restored before the
  // check, so a failed expectation does not leave later tests on one core.
  const std::string configuration = array::arrayLibraryConfiguration();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  // The newline after the 1 keeps counts such as 10 or 16 from matching.
  EXPECT_NE(configuration.find("at::get_num_threads() : 1\n"), std::string::npos) << configuration;
}

TEST_F(TextEmbeddingModelTest, TruncatesLongInputsAndCountsTokensAfterwards) {
  writeTinyEncoder(dir.path(), true);
  const auto model = TextEmbeddingModel::load(dir.path());
  const EmbeddingOutcome outcome =
      model->embed({textOfTokens(256), textOfTokens(257), textOfTokens(400), textOfTokens(20)},
                   EmbeddingPooling::meanNormalized);
  // Only the texts of 257 and 400 tokens are cut; one of exactly 256 fits whole. Both cut texts
  // then count as 256 in the token total.
  EXPECT_EQ(outcome.truncatedInputs, 2);
  EXPECT_EQ(outcome.tokenCount, 256 + 256 + 256 + 20);
  EXPECT_EQ(outcome.vectors.size(), 4u);
}

TEST_F(TextEmbeddingModelTest, PlansPassesWithinTheTokenBudget) {
  writeTinyEncoder(dir.path(), true);
  const auto model = TextEmbeddingModel::load(dir.path());
  struct Case {
    std::size_t inputs;
    std::int64_t tokens;
    std::vector<EmbeddingPass> passes;
  };
  // Rows times padded length may not exceed 8192. The 100 rows of 100 tokens split into 81 (8100
  // tokens) and the 19 left over, while 256 rows padded to 16 come to 4096 and fit in one pass.
  const Case cases[] = {
      {100, 100, {{81, 100}, {19, 100}}},  // 81 x 100 <= 8192 < 82 x 100
      {256, 5, {{256, 16}}},               // short rows pad to 16
      {3, 300, {{3, 256}}},                // truncated rows pad to 256
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs);
    const EmbeddingOutcome outcome =
        model->embed(std::vector<std::string>(c.inputs, textOfTokens(c.tokens)), EmbeddingPooling::modelPooling);
    EXPECT_EQ(outcome.passes, c.passes);
    EXPECT_EQ(outcome.vectors.size(), c.inputs);
  }
}

TEST_F(TextEmbeddingModelTest, VectorsHaveUnitLengthAndIgnorePadding) {
  for (const bool withEos : {true, false}) {  // padding with "</s>" or with id 0
    SCOPED_TRACE(withEos);
    testing::TempDir folder("array-embedding");
    writeTinyEncoder(folder.path(), withEos);
    const auto model = TextEmbeddingModel::load(folder.path());
    EXPECT_EQ(model->endOfSequenceID().has_value(), withEos);
    for (const auto pooling : {EmbeddingPooling::meanNormalized, EmbeddingPooling::modelPooling}) {
      const std::string shortText = "Hello";
      const EmbeddingOutcome alone = model->embed({shortText}, pooling);
      // Alone, the short text is padded to 16 places; beside the longer one it is padded to 120.
      // Its vector must stay the same, so pooling has to leave out the padding as well as
      // attention.
      const EmbeddingOutcome padded = model->embed({shortText, textOfTokens(120)}, pooling);
      ASSERT_EQ(alone.vectors.front().size(), static_cast<std::size_t>(kHidden));
      for (const auto& vector : padded.vectors) EXPECT_NEAR(norm(vector), 1.0, 1e-5);
      for (std::size_t k = 0; k < alone.vectors.front().size(); ++k)
        EXPECT_NEAR(alone.vectors.front()[k], padded.vectors.front()[k], 1e-5) << "component " << k;
      // Guards against a model that gives every text the same vector, which would pass the
      // comparisons above.
      EXPECT_NE(alone.vectors.front(), padded.vectors.back());
    }
  }
}

TEST_F(TextEmbeddingModelTest, ExtraOrMissingWeightsFailToLoad) {
  writeTinyEncoder(dir.path(), true);
  // A second weights file beside the model's own adds a key for a layer the tiny encoder does not
  // have. Ignoring it silently would hide a mismatch between config and weights.
  nt::SafetensorsWriter extra;
  extra.add_f32("encoder.layer.9.output.dense.weight", {1}, std::vector<float>{1.0f});
  extra.write((dir / "model-extra.safetensors").string());
  EXPECT_THROW(TextEmbeddingModel::load(dir.path()), array::ModuleUpdateError);

  testing::TempDir partial("array-embedding");
  writeTinyEncoder(partial.path(), true);
  nt::SafetensorsWriter shorter;
  // The one tensor left has the right name and shape, so the load fails for the absent keys and
  // not for a wrong shape.
  shorter.add_f32("embeddings.word_embeddings.weight", {kVocab, kHidden}, std::vector<float>(kVocab * kHidden));
  shorter.write((partial / "model.safetensors").string());
  try {
    TextEmbeddingModel::load(partial.path());
    ADD_FAILURE() << "loaded";
  } catch (const array::ModuleUpdateError& error) {
    EXPECT_EQ(error.kind(), array::ModuleUpdateError::Kind::missingKey);
  }
}

// Runs the worker with a real model but a local store. The counter and the list of copies show
// whether a job loaded the model or reused it.
class TextEmbeddingWorkerTest : public TextEmbeddingModelTest {
 protected:
  ResidentModelStore resident;
  int loads = 0;
  std::vector<std::filesystem::path> copies;

  TextEmbeddingWorkerDependencies dependencies() {
    writeTinyEncoder(dir / "store", true);
    // Starts from the system set on a virtual clock and replaces every part except the monotonic
    // time, which stays on that clock.
    TextEmbeddingWorkerDependencies d = TextEmbeddingWorkerDependencies::system(std::make_shared<exec::VirtualClock>());
    // Ignores its arguments and describes the same file each time. The tree hash is therefore
    // equal for every job, which lets a second job find the resident model.
    d.verify = [](const std::string&, const std::string&) {
      std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, 'b'), 10, {}, {}, {}, {}}};
      return ModelSnapshotDescriptor("mlx", "tolvane/tiny-encoder", std::string(40, '0'), files,
                                     ModelSnapshotDescriptor::canonicalTreeSHA256(files));
    };
    d.materialize = [this](const ModelSnapshotDescriptor&) {
      // Numbered by the copies made so far, copy-0 first, so each load gets a fresh folder and a
      // test can look up the one it used.
      const std::filesystem::path copy = dir / ("copy-" + std::to_string(copies.size()));
      std::filesystem::copy(dir / "store", copy, std::filesystem::copy_options::recursive);
      copies.push_back(copy);
      return copy;
    };
    d.load = [this](const std::filesystem::path& folder) {
      ++loads;
      return TextEmbeddingModel::load(folder);
    };
    // Points into the fixture, as do the lambdas that capture this, so the dependencies must not
    // outlive the test.
    d.resident = &resident;
    return d;
  }

  static XPCMLXEmbedRequest request(std::vector<std::string> inputs) {
    XPCMLXEmbedRequest r;
    r.taskID = "task-1";
    // This ID equals kMeanPoolingModelID, so the worker tests take the masked mean path. The
    // manifest can be an empty object because verify is replaced.
    r.modelID = "minilm-l6-v2";
    r.signedManifestJSON = "{}";
    r.inputs = std::move(inputs);
    return r;
  }
};

TEST_F(TextEmbeddingWorkerTest, ResultDocumentKeepsItsKeyOrder) {
  EmbeddingOutcome outcome;
  // These values are exact in binary, so they print in short form and the whole text can be
  // compared. Parsing the result instead would not show the key order.
  outcome.vectors = {{0.5f, -0.25f}, {1.0f, 0.0f}};
  outcome.tokenCount = 7;
  outcome.truncatedInputs = 1;
  EXPECT_EQ(TextEmbeddingWorker::resultDocument(outcome, "minilm-l6-v2"),
            R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,-0.25]},)"
            R"({"object":"embedding","index":1,"embedding":[1.0,0.0]}],"model":"minilm-l6-v2",)"
            R"("usage":{"prompt_tokens":7,"total_tokens":7},)"
            R"("tolvane":{"backend":"libtorch","model_id":"minilm-l6-v2","dimensions":2,"truncated_inputs":1}})");
}

TEST_F(TextEmbeddingWorkerTest, NonFiniteComponentIsAnInvalidResponse) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    EmbeddingOutcome outcome;
    // The bad value comes second, so the check has to look past the first component.
    outcome.vectors = {{0.5f, bad}};
    outcome.tokenCount = 3;
    try {
      TextEmbeddingWorker::resultDocument(outcome, "m");
      ADD_FAILURE() << "encoded " << bad;
    } catch (const contracts::KindContractError<MLXEmbedWorkerError>& error) {
      EXPECT_EQ(error.kind(), MLXEmbedWorkerError::invalidResponse);
      EXPECT_STREQ(error.what(), "isolated embedding worker could not encode its result");
    }
  }
}

TEST_F(TextEmbeddingWorkerTest, SizeEstimateRefusesBeforeBuilding) {
  // 256 x (d x 32 + 128) + 4096 <= 8,388,608 holds up to d = 1019.
  for (const auto& [dimension, tooLarge] : {std::pair{1019u, false}, std::pair{1020u, true}}) {
    SCOPED_TRACE(dimension);
    EmbeddingOutcome outcome;
    // 0.125 takes five characters, so the real document stays far below the limit at both sizes.
    // The refusal at 1020 can only come from the estimate.
    outcome.vectors.assign(256, std::vector<float>(dimension, 0.125f));
    outcome.tokenCount = 256;
    if (tooLarge) {
      try {
        TextEmbeddingWorker::resultDocument(outcome, "m");
        ADD_FAILURE() << "built";
      } catch (const contracts::KindContractError<XPCMLXEmbedContractError>& error) {
        EXPECT_EQ(error.kind(), XPCMLXEmbedContractError::resultTooLarge);
      }
    } else {
      EXPECT_LE(TextEmbeddingWorker::resultDocument(outcome, "m").size(), TextEmbeddingWorker::kResultMaxBytes);
    }
  }
}

TEST_F(TextEmbeddingWorkerTest, SerializedResultOverTheCapIsRefused) {
  // The estimate counts the vectors only; a document that still ends up over
  // 8 MiB (here through its model id) is refused after serialising.
  EmbeddingOutcome outcome;
  outcome.vectors = {{0.5f}};
  outcome.tokenCount = 1;
  // The ID is written twice, as model and as model_id, so two halves fill the limit and the other
  // keys push past it. The estimate for one component is only 4256 bytes and lets it through.
  const std::string longID(TextEmbeddingWorker::kResultMaxBytes / 2, 'm');
  try {
    TextEmbeddingWorker::resultDocument(outcome, longID);
    ADD_FAILURE() << "built";
  } catch (const contracts::KindContractError<XPCMLXEmbedContractError>& error) {
    EXPECT_EQ(error.kind(), XPCMLXEmbedContractError::resultTooLarge);
  }
}

// Runs the same request three times: a load that is kept, a reuse, and a job that retains nothing.
TEST_F(TextEmbeddingWorkerTest, SecondJobReusesTheResidentModel) {
  const TextEmbeddingWorkerDependencies deps = dependencies();
  const XPCMLXEmbedRequest first = request({"Hello world", textOfTokens(300)});
  const XPCMLXEmbedResponse a = TextEmbeddingWorker::execute(first, true, deps);
  EXPECT_EQ(a.residentHit, false);
  EXPECT_EQ(a.engineUsed, "llama_embed:libtorch");
  // The long text counts 256 after truncation; the short one is counted with the test tokenizer,
  // so no token count is written in by hand.
  EXPECT_EQ(a.tokenCount, 256 + static_cast<std::int64_t>(
                                    nerrin::tokenizer_test::from_text(nerrin::tokenizer_test::sentencepiece_json())
                                        .encode("Hello world", true)
                                        .size()));
  const nlohmann::json doc = nlohmann::json::parse(a.inlineResultJSON);
  EXPECT_EQ(doc["tolvane"]["truncated_inputs"], 1);
  EXPECT_EQ(doc["tolvane"]["dimensions"], kHidden);
  for (const auto& entry : doc["data"]) EXPECT_NEAR(norm(entry["embedding"].get<std::vector<float>>()), 1.0, 1e-5);
  // The copy is gone although the model stays resident, so the second job below also shows that
  // the model works without its files.
  EXPECT_FALSE(std::filesystem::exists(copies.at(0))) << "private copy left behind";

  const XPCMLXEmbedResponse b = TextEmbeddingWorker::execute(first, true, deps);
  EXPECT_EQ(b.residentHit, true);
  EXPECT_EQ(loads, 1);
  // The document holds no task ID or timing, so equal inputs on the same model must give the same
  // bytes.
  EXPECT_EQ(b.inlineResultJSON, a.inlineResultJSON);

  // Without retaining, nothing is looked up or kept.
  const XPCMLXEmbedResponse c = TextEmbeddingWorker::execute(first, false, deps);
  EXPECT_EQ(c.residentHit, false);
  EXPECT_EQ(loads, 2);
  // The model kept by the first job is gone too: a job that does not retain evicts it before
  // loading its own.
  EXPECT_FALSE(resident.holdsModel());
}

TEST_F(TextEmbeddingWorkerTest, InvalidRequestFailsBeforeVerifying) {
  TextEmbeddingWorkerDependencies deps = dependencies();
  bool verified = false;
  // The return type is spelled out because a body that only throws would be deduced as void.
  deps.verify = [&](const std::string&, const std::string&) -> ModelSnapshotDescriptor {
    verified = true;
    throw std::logic_error("not reached");
  };
  // A batch of 512 texts breaks the request contract. The flag then shows that validation stopped
  // the job before verify was called.
  EXPECT_THROW(TextEmbeddingWorker::execute(request(std::vector<std::string>(512, "x")), true, deps),
               contracts::KindContractError<XPCMLXEmbedContractError>);
  EXPECT_FALSE(verified);
}

}  // namespace
}  // namespace tolvane
