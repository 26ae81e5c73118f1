// Tiny random models of every architecture the configuration reader accepts,
// built and saved by transformers' own classes (float32, bfloat16) and in the
// MLX 4-bit layout, loaded by the product's loader and compared with
// transformers' logits and greedy tokens (test-support/reference/make_tiny_models.py).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/text_file.h"
#include "engine/core/json.h"
#include "engine/loading/load_model.h"
#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// The tree is read as <architecture>/<layout>/, for example phi3/f32, and the two load tests below
// build their paths from it as well.
const fs::path kRoot = fs::path(TOLVANE_TINY_MODELS_DIR);

struct Case {
  std::string name;
  fs::path folder;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs while the tests are being registered, so a missing root gives an empty list instead of
// letting directory_iterator throw. Only folders holding a reference.json count, and phi3/f32
// becomes the case "phi3_f32".
std::vector<Case> cases() {
  std::vector<Case> out;
  if (!fs::is_directory(kRoot)) return out;
  for (const auto& arch : fs::directory_iterator(kRoot)) {
    for (const auto& layout : fs::directory_iterator(arch.path())) {
      if (fs::exists(layout.path() / "reference.json")) {
        out.push_back({arch.path().filename().string() + "_" + layout.path().filename().string(), layout.path()});
      }
    }
  }
  // Directory iteration has no specified order; sorting keeps the order of the cases the same on
  // every machine.
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return out;
}

// max_element returns the first of equal maxima, so a tie goes to the lower token id.
int argmax(const float* logits, int n) { return static_cast<int>(std::max_element(logits, logits + n) - logits); }

class TinyArchitectureLogitsTest : public ::testing::TestWithParam<Case> {};

TEST_P(TinyArchitectureLogitsTest, MatchesTransformers) {
  const Case& c = GetParam();
  const Json ref = Json::parse(read_text_file((c.folder / "reference.json").string()));
  LoadOptions options;
  options.backend = "cpu";
  // 64 is also the most that the phi3 and ministral3 models accept; the refusal test below shows
  // 65 failing.
  options.max_context = 64;
  auto model = load_model(c.folder.string(), options);
  const int vocab = model->vocab_size();

  for (const Json& prompt : ref.at("prompts").as_array()) {
    std::vector<int> tokens;
    for (const Json& t : prompt.at("tokens").as_array()) tokens.push_back(static_cast<int>(t.as_int()));
    const auto& positions = prompt.at("positions").as_array();
    ASSERT_EQ(positions.size(), tokens.size());
    // One model serves all prompts of the file, so each prompt has to start again from an empty
    // context.
    model->reset();
    std::vector<float> last;
    for (size_t p = 0; p < tokens.size(); ++p) {
      // Feeding one token per call gives logits for each position, which a single prefill of the
      // whole prompt would not hand back.
      const float* logits = model->prefill(&tokens[p], 1);
      const Json& expected = positions[p];
      // The tolerance is 2% of the magnitude recorded for this position: a max_abs of 10 allows an
      // error of 0.2.
      const double bound = 0.02 * expected.at("max_abs").as_number();
      const auto& ids = expected.at("ids").as_array();
      const auto& values = expected.at("logits").as_array();
      double worst = 0;
      for (size_t k = 0; k < ids.size(); ++k) {
        const auto id = static_cast<int>(ids[k].as_int());
        worst = std::max(worst, std::abs(static_cast<double>(logits[id]) - values[k].as_number()));
      }
      EXPECT_LE(worst, bound) << c.name << " position " << p << " (top-k logits)";
      // The top token is compared only when the reference's first two values are more than 0.1
      // apart; nearer than that, an error within the bound could swap them. This relies on the
      // reference listing its values from the largest down.
      if (values[0].as_number() - values[1].as_number() > 0.1) {
        EXPECT_EQ(argmax(logits, vocab), ids[0].as_int()) << c.name << " position " << p << " top-1";
      }
      // A copy, because these values are still needed after the loop and must not depend on how
      // long the model's own buffer stays valid.
      if (p + 1 == tokens.size()) last.assign(logits, logits + vocab);
    }
    const auto& last_ref = prompt.at("last_logits").as_array();
    ASSERT_EQ(static_cast<int>(last_ref.size()), vocab);
    double max_abs = 0, worst = 0;
    for (const Json& v : last_ref) max_abs = std::max(max_abs, std::abs(v.as_number()));
    for (int i = 0; i < vocab; ++i) worst = std::max(worst, std::abs(last[i] - last_ref[i].as_number()));
    EXPECT_LE(worst, 0.02 * max_abs) << c.name << " last position, every logit";

    std::vector<int> greedy;
    // The first greedy token comes from the prompt's last logits, so it needs no further prefill.
    int next = argmax(last.data(), vocab);
    for (const Json& want : prompt.at("greedy").as_array()) {
      greedy.push_back(next);
      // Leaves before the next prefill once enough tokens are collected: for 8 expected tokens the
      // model runs 7 times.
      if (static_cast<int>(greedy.size()) == static_cast<int>(prompt.at("greedy").as_array().size())) break;
      next = argmax(model->prefill(&next, 1), vocab);
      (void)want;
    }
    std::vector<int> expected_greedy;
    for (const Json& t : prompt.at("greedy").as_array()) expected_greedy.push_back(static_cast<int>(t.as_int()));
    EXPECT_EQ(greedy, expected_greedy) << c.name << " greedy tokens";
  }
}

// Past its original context a longrope model switches to its long factors for
// the whole sequence, and Ministral 3 scales its queries: the decoders do
// neither, so such a context is refused.
TEST(TinyArchitectureLoadTest, AContextPastTheOriginalOneIsRefusedWherePositionsChangeMeaning) {
  LoadOptions options;
  options.backend = "cpu";
  options.max_context = 65;
  for (const char* name : {"phi3", "ministral3"}) {
    // The limit is checked after the weights have loaded and before a backend is chosen, so the
    // model folder must be readable for this message to appear.
    EXPECT_EQ(error_of([&] { load_model((kRoot / name / "f32").string(), options); }),
              std::string("nerrin: ") + name + ": max_context 65 exceeds the 64 positions its rotary settings hold for");
  }
}

// A configuration whose sizes the tensors do not have fails naming the tensor
// (the committed weights under a config.json with one size changed).
TEST(TinyArchitectureLoadTest, SizesTheTensorsDoNotHaveFailNamingTheTensor) {
  struct Case {
    const char* model;
    std::string from, to, message;
  };
  // In the gpt_oss case gate and up share one tensor, so an intermediate size of 16 asks for 2 *
  // 16 = 32 rows per expert, the middle number of the expected shape.
  const Case cases[] = {
      {"phi3", R"("num_key_value_heads": 1,)", R"("num_key_value_heads": 2,)",
       "nerrin: model.layers.0.self_attn.qkv_proj: shape mismatch"},
      {"phi3", R"("intermediate_size": 64,)", R"("intermediate_size": 48,)",
       "nerrin: model.layers.0.mlp.gate_up_proj: shape mismatch"},
      {"gpt_oss", R"("intermediate_size": 32,)", R"("intermediate_size": 16,)",
       "nerrin: model.layers.0.mlp.experts.gate_up_proj: expected shape [4, 32, 32]"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path source = kRoot / c.model / "f32";
    fs::copy_file(source / "model.safetensors", fs::path(dir.path()) / "model.safetensors");
    std::string config = read_text_file((source / "config.json").string());
    // If the text to change were absent, replace would throw on npos; stopping here names the
    // model and the text instead.
    ASSERT_NE(config.find(c.from), std::string::npos) << c.model << ": " << c.from;
    config.replace(config.find(c.from), c.from.size(), c.to);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // load_model reads it.
    std::ofstream(dir.path() + "/config.json", std::ios::binary) << config;
    LoadOptions options;
    options.backend = "cpu";
    options.max_context = 64;
    EXPECT_EQ(error_of([&] { load_model(dir.path(), options); }), c.message) << c.model << ": " << c.to;
  }
}

INSTANTIATE_TEST_SUITE_P(Committed, TinyArchitectureLogitsTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });
// Without the models directory cases() is empty, which GoogleTest would otherwise report as a
// failure of the suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TinyArchitectureLogitsTest);

}  // namespace
}  // namespace nerrin
