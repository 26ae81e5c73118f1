// Published checkpoints through the product's own loaders (tokenizer.json,
// chat template, model folder), against the numbers of the outside libraries
// that test-support/reference/make_smollm2_reference.py committed for the
// hub's commit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/half.h"
#include "engine/core/json.h"
#include "engine/loading/load_model.h"
#include "engine/template/chat_template.h"
#include "engine/text/tokenizer.h"
#include "test-support/realmodel/real_model.h"
#include "test-support/reference/reference_file.h"

namespace nerrin {
namespace {

constexpr const char* kSmolLM2 = "HuggingFaceTB/SmolLM2-135M-Instruct";
constexpr const char* kQwen3 = "mlx-community/Qwen3-0.6B-4bit";
// Relative to the largest magnitude: if that is 20, a logit may be off by 0.4. kTopMargin below is
// an absolute gap and is not scaled.
constexpr double kLogitTolerance = 0.02;  // of the largest reference logit
constexpr double kTopMargin = 0.1;        // top-1 must agree above this margin

constexpr const char* kReference = "smollm2-135m-instruct";

Json reference(const std::string& name) {
  return Json::parse(tolvane::testing::readReferenceFile(std::string(kReference) + "/" + name));
}

// Loudly, because every number below belongs to the commit the reference was
// made on.
::testing::AssertionResult same_commit(const Json& ref, const tolvane::testing::RealModelSnapshot& model) {
  const std::string& made_on = ref.at("commit").as_string();
  if (made_on == model.commit) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the hub now serves " << model.repo << " at " << model.commit
         << ", but the committed reference was made on " << made_on
         << ": run test-support/reference/make_smollm2_reference.py with the reference venv";
}

std::vector<int> ints(const Json& array) {
  std::vector<int> out;
  for (const Json& v : array.as_array()) out.push_back(static_cast<int>(v.as_int()));
  return out;
}

Tokenizer load_tokenizer(const std::filesystem::path& folder) {
  return Tokenizer::load((folder / "tokenizer.json").string());
}

TEST(SmolLM2Tokenizer, IdsAndDecodingMatchTheTokenizersLibrary) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, kSmolLM2);
  const Json ref = reference("tokenizer.json");
  ASSERT_TRUE(same_commit(ref, model));
  const Tokenizer tokenizer = load_tokenizer(model.folder);
  for (const Json& row : ref.at("texts").as_array()) {
    const std::string& text = row.at("text").as_string();
    SCOPED_TRACE("text: \"" + text + "\"");
    const std::vector<int> ids = ints(row.at("ids"));
    // Decoding starts from the reference ids, not from the encoder's result, so an encoding error
    // does not also show up as a decoding error.
    EXPECT_EQ(tokenizer.encode(text, true), ids);
    EXPECT_EQ(tokenizer.decode(ids, false), row.at("decoded").as_string());
    EXPECT_EQ(tokenizer.decode(ids, true), row.at("decoded_skip_special").as_string());
  }
}

TEST(SmolLM2Template, RenderingsMatchTransformers) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, kSmolLM2);
  const Json ref = reference("template.json");
  ASSERT_TRUE(same_commit(ref, model));
  ChatTemplateContext context;
  // The loader gets the context by pointer, so the same object has to go to render; the loop
  // changes just add_generation_prompt from row to row.
  const ChatTemplate chat = load_chat_template(model.folder.string(), &context);
  for (const Json& row : ref.at("conversations").as_array()) {
    std::vector<ChatMessage> messages;
    for (const Json& m : row.at("messages").as_array()) {
      messages.push_back(ChatMessage{m.at("role").as_string(), m.at("content").as_string()});
    }
    context.add_generation_prompt = row.at("add_generation_prompt").as_bool();
    const std::string& expected = row.at("rendered").as_string();
    SCOPED_TRACE("rendering: \"" + expected + "\"");
    EXPECT_EQ(chat.render(messages, context), expected);
  }
}

// The last position's logits of every prompt, as the reference wrote them.
std::vector<std::vector<float>> last_logits(const std::string& name, std::size_t prompts, std::size_t vocab) {
  const std::string raw = tolvane::testing::readReferenceFile(std::string(kReference) + "/" + name);
  // Two bytes per value: 3 prompts with a vocabulary of 100 need exactly 600 bytes. Another size
  // throws here, before the loop could read past the end or shift the rows.
  if (raw.size() != prompts * vocab * 2) {
    throw std::runtime_error(name + " does not hold " + std::to_string(prompts) + " rows");
  }
  std::vector<std::vector<float>> rows(prompts, std::vector<float>(vocab));
  for (std::size_t i = 0; i < prompts * vocab; ++i) {
    std::uint16_t bits = 0;
    // memcpy avoids reading a 16-bit value through a char pointer that may not be aligned for it.
    // The file's byte order has to match the machine's.
    std::memcpy(&bits, raw.data() + 2 * i, 2);
    // Rows lie one after another, so with a vocabulary of 100, value 250 is row 2, token 50.
    rows[i / vocab][i % vocab] = f16_to_float(bits);
  }
  return rows;
}

// Every logit of a row against the reference's full row.
void expect_row_close(const float* logits, const std::vector<float>& ref, const std::string& where) {
  double largest = 0;
  for (float v : ref) largest = std::max(largest, std::fabs(static_cast<double>(v)));
  double worst = 0;
  std::size_t worst_at = 0;
  for (std::size_t t = 0; t < ref.size(); ++t) {
    // Keeping just the worst difference gives one message for the row instead of one per
    // vocabulary entry.
    const double d = std::fabs(static_cast<double>(logits[t]) - ref[t]);
    if (d > worst) worst = d, worst_at = t;
  }
  EXPECT_LE(worst, kLogitTolerance * largest) << where << ": token " << worst_at << " is " << logits[worst_at]
                                              << ", the reference " << ref[worst_at];
  std::vector<std::size_t> order(ref.size());
  for (std::size_t t = 0; t < order.size(); ++t) order[t] = t;
  // Sorts indices, not values, and just far enough to put the two largest in front. The row needs
  // at least two entries.
  std::partial_sort(order.begin(), order.begin() + 2, order.end(), [&](auto a, auto b) { return ref[a] > ref[b]; });
  // With best reference logits of 12.30 and 12.25, an error within tolerance could swap them, so
  // the top token is compared only above the margin.
  if (ref[order[0]] - ref[order[1]] > kTopMargin) {
    EXPECT_EQ(static_cast<std::size_t>(std::max_element(logits, logits + ref.size()) - logits), order[0]) << where;
  }
}

// The top-k of one position: the engine's logits of those tokens, and the
// same top-1 where the reference's margin is clear.
void expect_top_close(const float* logits, int vocab, const Json& top_ids, const Json& top_values,
                      const std::string& where) {
  const std::vector<int> ids = ints(top_ids);
  std::vector<double> values;
  for (const Json& v : top_values.as_array()) values.push_back(v.as_number());
  // The scale comes from the top-k values alone, since the full row of this position is not passed
  // in.
  double largest = 0;
  for (double v : values) largest = std::max(largest, std::fabs(v));
  for (std::size_t k = 0; k < ids.size(); ++k) {
    EXPECT_NEAR(logits[ids[k]], values[k], kLogitTolerance * largest) << where << ", top " << k;
  }
  // Relies on the reference listing its values in descending order. With fewer than two there is
  // no margin, so the top token is not compared.
  if (values.size() >= 2 && values[0] - values[1] > kTopMargin) {
    EXPECT_EQ(std::max_element(logits, logits + vocab) - logits, ids[0]) << where;
  }
}

// Takes each prompt through three passes: one prefill of the whole prompt, a token-by-token run
// and a greedy generation. An ASSERT returns from this function alone, so the tests call it as
// their last step.
void expect_logits_match(const std::filesystem::path& folder, const std::string& form) {
  const Json ref = reference(form + ".json");
  const auto& prompts = ref.at("prompts").as_array();
  const auto vocab = static_cast<int>(ref.at("vocab_size").as_int());
  const auto last = last_logits(form + ".logits", prompts.size(), static_cast<std::size_t>(vocab));
  const Tokenizer tokenizer = load_tokenizer(folder);
  LoadOptions options;
  options.backend = "cpu";
  options.max_context = 512;
  options.threads = 2;
  const std::unique_ptr<Model> model = load_model(folder.string(), options);
  // The reference rows were cut to this vocabulary size; a model with a smaller one would make the
  // comparisons read outside its logits.
  ASSERT_EQ(model->vocab_size(), vocab);
  for (std::size_t p = 0; p < prompts.size(); ++p) {
    const Json& prompt = prompts[p];
    const std::string where = form + " prompt " + std::to_string(p);
    const std::vector<int> ids = ints(prompt.at("ids"));
    // Logits for other tokens could not be compared with the reference, so differing ids end the
    // run here.
    ASSERT_EQ(tokenizer.encode(prompt.at("text").as_string(), true), ids) << where;

    // Each pass begins with a reset, so no positions from the previous pass or prompt remain in
    // the context.
    model->reset();
    expect_row_close(model->prefill(ids.data(), static_cast<int>(ids.size())), last[p], where + ", last position");

    // Position by position through decode steps, so both paths are checked.
    model->reset();
    const auto& top_ids = prompt.at("top_ids").as_array();
    const auto& top_values = prompt.at("top_values").as_array();
    ASSERT_EQ(top_ids.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Feeds the prompt's own ids, not the predicted ones, so an error at one position does not
      // change the input of the next.
      const float* logits = i == 0 ? model->prefill(ids.data(), 1) : model->decode(ids[i]);
      expect_top_close(logits, vocab, top_ids[i], top_values[i], where + ", position " + std::to_string(i));
    }

    model->reset();
    const std::vector<int> greedy = ints(prompt.at("greedy"));
    // The limit is the reference's own length, so 16 reference tokens ask the engine for at most
    // 16. Default sampling parameters are expected to reproduce a greedy run.
    EXPECT_EQ(model->generate(ids, static_cast<int>(greedy.size()), SamplingParams{}, false, nullptr, {}), greedy)
        << where << ", greedy tokens";
  }
}

TEST(SmolLM2Logits, PublishedBf16MatchesTransformers) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, kSmolLM2);
  ASSERT_TRUE(same_commit(reference("bf16.json"), model));
  expect_logits_match(model.folder, "bf16");
}

// The MLX 4-bit form the RealModelQuantize step made from the snapshot
// (test-support/realmodel/quantize_mlx_4bit.py), against transformers on the
// dequantized weights.
TEST(SmolLM2Logits, Mlx4BitMatchesTransformersOnTheDequantizedWeights) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, kSmolLM2);
  ASSERT_TRUE(same_commit(reference("mlx4.json"), model));
  // The commit is part of the folder name, so weights derived from another snapshot are not picked
  // up.
  const std::filesystem::path folder =
      tolvane::testing::realModelCache() / "derived" / ("HuggingFaceTB__SmolLM2-135M-Instruct-mlx4-" + model.commit);
  ASSERT_TRUE(std::filesystem::exists(folder / ".quantized")) << folder << " was not made by RealModelQuantize";
  const Json ref = reference("mlx4.json");
  const Json made = Json::parse(tolvane::testing::readFile(folder / ".quantized"));
  // A matching commit is not enough: a different quantization result would shift the logits, so
  // the hash ties these weights to the reference before logits are compared.
  ASSERT_EQ(made.at("sha256").as_string(), ref.at("weights_sha256").as_string())
      << "the 4-bit weights made here differ from those the reference was computed on";
  expect_logits_match(folder, "mlx4");
}

// Catalogue row qwen3-0.6b. The hub does not serve it here; where it does, the
// reference script has to be extended to it first.
void expect_qwen3_reference(const tolvane::testing::RealModelSnapshot& model) {
  // FAIL returns from the function it stands in, which must return void. The tests call this
  // helper as their last step, so nothing runs after it.
  FAIL() << "no committed reference for " << model.repo << " at " << model.commit
         << ": extend test-support/reference/make_smollm2_reference.py to it";
}

TEST(Qwen3Tokenizer, IdsMatchTheTokenizersLibrary) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, kQwen3);
  expect_qwen3_reference(model);
}

TEST(Qwen3Template, RenderingsMatchTransformers) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, kQwen3);
  expect_qwen3_reference(model);
}

TEST(Qwen3Logits, Mlx4BitMatchesTransformers) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, kQwen3);
  expect_qwen3_reference(model);
}

}  // namespace
}  // namespace nerrin
