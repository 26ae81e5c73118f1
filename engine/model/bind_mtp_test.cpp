// The multi-token-prediction head, from the model's own checkpoint or from a
// drafter directory.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::ExpertLayout;
using testing::TempDir;
using testing::TinyModel;
using testing::with_members;

const std::string kDrafter =
    R"({"model_type":"qwen3_5_mtp","hidden_size":32,"vocab_size":64,"num_attention_heads":4,)"
    R"("num_key_value_heads":2,"head_dim":16,"intermediate_size":48})";

// A drafter directory holding the head of `model_config` without prefixes.
TinyModel drafter_for(const std::string& model_config, const std::string& drafter_config = kDrafter) {
  // The order matters: the model's own tensors are cleared so that only the head remains, the head
  // is added while the model's configuration is in place, and the drafter's configuration goes in
  // last. A case can therefore change the drafter's configuration without changing how the head
  // was built.
  TinyModel drafter(model_config);
  drafter.tensors().clear();
  drafter.add_mtp_head("");
  drafter.set_config_text(drafter_config);
  return drafter;
}

// Takes the vector by value, so the caller's stored values stay as they were.
std::vector<float> minus_one(std::vector<float> values) {
  for (float& v : values) v -= 1.0f;
  return values;
}

TEST(BindMtpTest, HeadFromTheModelCheckpoint) {
  // Pointers rather than copies, so that the expert configuration can be recognised by its address
  // further down.
  for (const std::string* config : {&testing::kQwen3_5, &testing::kQwen3_5Moe}) {
    TinyModel model(*config);
    model.add_mtp_head("mtp.");
    const std::vector<float> norm = model.values("mtp.norm.weight");
    TempDir dir;
    model.write(dir.path());
    const auto w = DecoderWeights::load(dir.path(), "");
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(w->mtp.has_value());
    const DecoderWeights::Mtp& head = *w->mtp;
    EXPECT_EQ(head.source, "checkpoint");
    // A head from the model's own files shares the model's checkpoint; the drafter test below
    // expects the opposite.
    EXPECT_EQ(head.checkpoint, w->checkpoint);
    EXPECT_EQ(head.fc.rows, 32);
    // Twice the hidden width of 32: the projection takes two hidden-size vectors side by side and
    // returns one.
    EXPECT_EQ(head.fc.cols, 64);
    EXPECT_EQ(head.norm, norm);  // the conv layout set the model's offset to match
    // Four heads of 16 make 64, and the query projection of this family is twice that because it
    // also yields a gate.
    EXPECT_EQ(head.layer.q_proj.rows, 128);
    // The head is kept out of the layer list, yet the per-layer settings below grow to five
    // entries: index 4 describes the head's layer, which is not a linear-attention one.
    EXPECT_EQ(w->layers.size(), 4u);
    EXPECT_EQ(w->config.mtp_layers, 1);
    EXPECT_EQ(w->config.linear_layers.size(), 5u);
    EXPECT_EQ(w->config.sliding_layers.size(), 5u);
    EXPECT_FALSE(w->config.linear_layers[4]);
    const bool moe = config == &testing::kQwen3_5Moe;
    EXPECT_EQ(w->config.expert_layers.size(), moe ? 5u : 0u);
    EXPECT_EQ(head.layer.expert_gate.size(), moe ? 4u : 0u);
    // An expert head leaves the dense matrices empty, hence 0 rows; a dense one has the
    // intermediate size of 48.
    EXPECT_EQ(head.layer.gate_proj.rows, moe ? 0 : 48);
  }
}

TEST(BindMtpTest, HeadFromADrafterDirectory) {
  struct Case {
    const char* label;
    bool kernel_middle;  // the model's conv layout decides its norm offset
    bool shifted;
  };
  // The drafter's norms follow the convention found in the model, not one of their own. For a
  // model with offset norms each stored value is bound less one, so 1.25 becomes 0.25; for a model
  // with folded norms it is bound as stored.
  const Case cases[] = {{"model with offset norms", false, true}, {"model with folded norms", true, false}};
  for (const Case& c : cases) {
    TinyModel model(testing::kQwen3_5, ExpertLayout::stacked, false, c.kernel_middle);
    TinyModel drafter = drafter_for(testing::kQwen3_5);
    TempDir dir, drafter_dir;
    model.write(dir.path());
    drafter.write(drafter_dir.path());
    const auto w = DecoderWeights::load(dir.path(), drafter_dir.path());
    ASSERT_TRUE(w->mtp.has_value()) << c.label;
    const DecoderWeights::Mtp& head = *w->mtp;
    EXPECT_EQ(head.source, drafter_dir.path());
    EXPECT_NE(head.checkpoint, w->checkpoint);
    // Tensor names in a drafter directory carry no "mtp." prefix, and the bound matrices keep them
    // that way.
    EXPECT_EQ(head.fc.name, "fc");
    EXPECT_EQ(head.layer.q_proj.name, "layers.0.self_attn.q_proj");
    auto expected = [&](const std::string& name) {
      return c.shifted ? minus_one(drafter.values(name)) : drafter.values(name);
    };
    // The four comparisons cover the head's final norm, a norm ahead of fc, a layer norm and a key
    // norm, since the adjustment has to reach each of these kinds.
    EXPECT_EQ(head.norm, expected("norm.weight")) << c.label;
    EXPECT_EQ(head.pre_fc_norm_hidden, expected("pre_fc_norm_hidden.weight")) << c.label;
    EXPECT_EQ(head.layer.input_norm, expected("layers.0.input_layernorm.weight")) << c.label;
    EXPECT_EQ(head.layer.k_norm, expected("layers.0.self_attn.k_norm.weight")) << c.label;
  }
}

TEST(BindMtpTest, NoHeadLeavesTheModelUnchanged) {
  TinyModel model(testing::kLlama);
  TempDir dir;
  model.write(dir.path());
  const auto w = DecoderWeights::load(dir.path(), "");
  EXPECT_FALSE(w->mtp.has_value());
  EXPECT_EQ(w->config.mtp_layers, 0);
  // Still one entry per decoder layer: without a head no extra entry is added.
  EXPECT_EQ(w->config.sliding_layers.size(), 2u);
}

TEST(BindMtpTest, Messages) {
  struct Case {
    const char* label;
    std::string config;
    std::function<void(TinyModel&)> change;  // on the model
    std::string drafter_config;              // empty: the head sits in the model's checkpoint
    std::string message;                     // "<G>" stands for the drafter directory
  };
  const std::string llama_drafter =
      R"({"model_type":"qwen3_5_mtp","hidden_size":32,"vocab_size":64,"num_attention_heads":4,)"
      R"("num_key_value_heads":2,"intermediate_size":48})";
  auto none = [](TinyModel&) {};
  // Each entry departs from a loadable model and head in one respect, and the whole message is
  // compared, so rewording an error in the loader means changing it here too.
  const std::vector<Case> cases = {
      {"drafter of another kind", testing::kQwen3_5, none, with_members(kDrafter, R"("model_type":"qwen3_5")"),
       "nerrin: <G>: expected a qwen3_5_mtp drafter, not 'qwen3_5'"},
      {"drafter width", testing::kQwen3_5, none, with_members(kDrafter, R"("hidden_size":64)"),
       "nerrin: <G>: the drafter's hidden_size does not match the model's"},
      {"drafter experts", testing::kQwen3_5, none, with_members(kDrafter, R"("num_experts":4)"),
       "nerrin: <G>: the drafter's num_experts does not match the model's"},
      {"llama with a drafter", testing::kLlama, none, llama_drafter,
       "nerrin: llama: multi-token prediction heads are read for Qwen3.5 and Qwen3-Next only"},
      {"gemma4 with a head", testing::kGemma4, [](TinyModel& m) { m.put("mtp.fc.weight", {32, 64}); }, "",
       "nerrin: gemma4: multi-token prediction heads are read for Qwen3.5 and Qwen3-Next only"},
      {"two head layers by configuration", with_members(testing::kQwen3_5, R"("mtp_num_hidden_layers":2)"),
       [](TinyModel& m) { m.add_mtp_head("mtp."); }, "", "nerrin: qwen3_5: only a one-layer MTP head is supported"},
      {"two head layers in the checkpoint", testing::kQwen3_5,
       [](TinyModel& m) {
         m.add_mtp_head("mtp.");
         // The configuration still allows one layer here, so it is the tensor name with index 1
         // that has to give the second layer away.
         m.put("mtp.layers.1.input_layernorm.weight", {32});
       },
       "", "nerrin: qwen3_5: only a one-layer MTP head is supported"},
      {"own embeddings", with_members(testing::kQwen3_5, R"("mtp_use_dedicated_embeddings":true)"),
       [](TinyModel& m) { m.add_mtp_head("mtp."); }, "",
       "nerrin: qwen3_5: an MTP head's own embeddings are not supported"},
      {"router in a dense model", testing::kQwen3_5,
       [](TinyModel& m) {
         m.add_mtp_head("mtp.");
         // A router is what marks an expert MLP, so adding one to a dense model makes head and
         // decoder disagree; the next case removes it from an expert model for the reverse.
         m.put("mtp.layers.0.mlp.gate.weight", {4, 32});
       },
       "", "nerrin: qwen3_5: the MTP head's MLP must match the decoder's layers"},
      {"no router in an expert model", testing::kQwen3_5Moe,
       [](TinyModel& m) {
         m.add_mtp_head("mtp.");
         m.remove("mtp.layers.0.mlp.gate.weight");
       },
       "", "nerrin: qwen3_5_moe: the MTP head's MLP must match the decoder's layers"},
      {"fc shape", testing::kQwen3_5,
       [](TinyModel& m) {
         m.add_mtp_head("mtp.");
         // The head's fc needs 64 input columns, as checked in the first test, so 32 is refused.
         m.reshape("mtp.fc.weight", {32, 32});
       },
       "", "nerrin: qwen3_5: mtp fc shape"},
      {"head layer binding", testing::kQwen3_5,
       [](TinyModel& m) {
         m.add_mtp_head("mtp.");
         // The error names the layer by its prefix in the checkpoint, "mtp.layers.0", not by a
         // decoder layer number.
         m.reshape("mtp.layers.0.self_attn.o_proj.weight", {32, 32});
       },
       "", "nerrin: mtp.layers.0: o_proj shape"},
      {"head norm", testing::kQwen3_5,
       [](TinyModel& m) {
         m.add_mtp_head("mtp.");
         m.remove("mtp.pre_fc_norm_hidden.weight");
       },
       "", "nerrin: checkpoint: missing tensor mtp.pre_fc_norm_hidden.weight"},
  };
  for (const Case& c : cases) {
    TinyModel model(c.config);
    c.change(model);
    TempDir dir, drafter_dir;
    model.write(dir.path());
    std::string drafter;
    // When the case has no drafter configuration the path stays empty, which makes the load look
    // for a head in the model's checkpoint.
    if (!c.drafter_config.empty()) {
      drafter_for(c.config, c.drafter_config).write(drafter_dir.path());
      drafter = drafter_dir.path();
    }
    std::string expected = c.message;
    // The temporary path is known only at run time, so it replaces the three characters of the
    // placeholder here.
    if (auto pos = expected.find("<G>"); pos != std::string::npos) expected.replace(pos, 3, drafter);
    try {
      DecoderWeights::load(dir.path(), drafter);
      // Records the failure without leaving the loop, so one case that loads by mistake does not
      // hide the results of the others.
      ADD_FAILURE() << c.label << ": loaded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), expected) << c.label;
    }
  }
}

}  // namespace
}  // namespace nerrin
