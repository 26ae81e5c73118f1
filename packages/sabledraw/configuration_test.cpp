/*
 * Feeds small JSON texts to the four decoders and compares the resulting records, or the key and
 * kind of the error thrown. Most cases are a valid base text plus a fragment that adds or spoils
 * one thing, so a failing row points at one rule. The tests share no state, and no files are read.
 */
#include "packages/sabledraw/configuration.h"

#include <gtest/gtest.h>

namespace tolvane::sabledraw {
namespace {

using json::Json;
using json::JsonError;
using Ints = std::vector<std::int64_t>;

// A valid three-block UNet. `extra` is pasted in before the closing brace, so it must start with a
// comma or be empty. The base mixes both per-block forms: integers for layers and cross attention,
// a list for heads.
Json unet(const std::string& extra = "") {
  return json::parse(R"({"in_channels":4,"out_channels":4,"block_out_channels":[320,640,1280],"layers_per_block":2,)"
                     R"("attention_head_dim":[5,10,20],"cross_attention_dim":2048,"norm_num_groups":32,)"
                     R"("down_block_types":["DownBlock2D","CrossAttnDownBlock2D","CrossAttnDownBlock2D"],)"
                     R"("up_block_types":["x","y","z"])" +
                     extra + "}");
}

TEST(UNetConfigurationTest, ListsOrOneValuePerBlock) {
  const UNetConfiguration c = UNetConfiguration::decode(unet());
  EXPECT_EQ(c.layersPerBlock, (Ints{2, 2, 2}));
  EXPECT_EQ(c.numHeads, (Ints{5, 10, 20}));
  EXPECT_EQ(c.crossAttentionDimension, (Ints{2048, 2048, 2048}));
  EXPECT_EQ(c.transformerLayersPerBlock, (Ints{1, 1, 1})) << "absent: one per block";
  EXPECT_EQ(c.downBlockTypes, (std::vector<std::string>{"DownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D"}));
  // Three different names make the reversal visible; equal ones would pass in either order.
  EXPECT_EQ(c.upBlockTypes, (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(c.convolutionInKernel, 3);
  EXPECT_EQ(c.convolutionOutKernel, 3);
  EXPECT_EQ(c.midBlockLayers, 2);
  EXPECT_FALSE(c.additionEmbedType.has_value());

  // The fragment added to the base, and the per-block list expected from it.
  struct Row {
    std::string extra;
    Ints transformerLayers;
  };
  // The last row shows that an explicit null counts as absent and gets the default of one per
  // block.
  const Row rows[] = {
      {R"(,"transformer_layers_per_block":2)", {2, 2, 2}},  // one integer means every block
      {R"(,"transformer_layers_per_block":[1,2,10])", {1, 2, 10}},
      {R"(,"transformer_layers_per_block":null)", {1, 1, 1}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(UNetConfiguration::decode(unet(r.extra)).transformerLayersPerBlock, r.transformerLayers) << r.extra;
  }
  // A kernel of 1 differs from the default 3, so it proves the key is read. Comparing an optional
  // with a plain value also fails when the optional is empty.
  const UNetConfiguration xl = UNetConfiguration::decode(
      unet(R"(,"conv_in_kernel":1,"addition_embed_type":"text_time","addition_time_embed_dim":256,)"
           R"("projection_class_embeddings_input_dim":2816)"));
  EXPECT_EQ(xl.convolutionInKernel, 1);
  EXPECT_EQ(xl.additionEmbedType, "text_time");
  EXPECT_EQ(xl.additionTimeEmbedDimension, 256);
  EXPECT_EQ(xl.projectionClassEmbeddingsInputDimension, 2816);
}

TEST(UNetConfigurationTest, RefusalsNameTheirKey) {
  struct Row {
    std::string text;
    std::string key;
  };
  // The decoder stops at its first error, so the keys it reads before the one under test must be
  // valid. The first row therefore supplies the lists, which are read before in_channels, and
  // leaves only in_channels out.
  const Row rows[] = {
      {R"({"out_channels":4,"block_out_channels":[1],"layers_per_block":1,"attention_head_dim":1,)"
       R"("cross_attention_dim":1,"norm_num_groups":1,"down_block_types":[],"up_block_types":[]})",
       "in_channels"},
      {unet(R"(,"transformer_layers_per_block":[1,1])").dump(), "transformer_layers_per_block"},  // two for three blocks
      {unet(R"(,"transformer_layers_per_block":"many")").dump(), "transformer_layers_per_block"},
      {unet(R"(,"conv_in_kernel":"3")").dump(), "conv_in_kernel"},  // present with the wrong type
  };
  for (const Row& r : rows) {
    try {
      UNetConfiguration::decode(json::parse(r.text));
      // Reached only if decode returns; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << r.key;
    } catch (const JsonError& error) {
      EXPECT_EQ(error.path(), r.key);
    }
  }
  // A list of non-integers is read as one integer, and fails as one.
  Json bad = unet();
  // The failure starts at layers_per_block[0], but perBlock discards that error and retries the
  // whole value as an integer, hence the path without an index below.
  bad["layers_per_block"] = Json::array({"a"});
  try {
    UNetConfiguration::decode(bad);
    ADD_FAILURE();
  } catch (const JsonError& error) {
    EXPECT_EQ(error.kind(), JsonError::Kind::wrongType);
    EXPECT_EQ(error.path(), "layers_per_block");
  }
}

TEST(CLIPTextModelConfigurationTest, ProjectionOnlyForProjectionArchitectures) {
  // Members without braces, so that each case can put its own in front.
  const std::string base = R"("num_hidden_layers":2,"hidden_size":32,"num_attention_heads":4,)"
                           R"("max_position_embeddings":77,"vocab_size":1000)";
  struct Row {
    std::string extra;
    std::optional<std::int64_t> projection;
  };
  // Both conditions are needed: the architecture's name and the number. Either one alone leaves
  // the projection empty.
  const Row rows[] = {
      {R"("architectures":["CLIPTextModelWithProjection"],"projection_dim":1280)", 1280},
      {R"("architectures":["CLIPTextModel"],"projection_dim":1280)", std::nullopt},
      {R"("architectures":["CLIPTextModelWithProjection"])", std::nullopt},
  };
  for (const Row& r : rows) {
    const auto c = CLIPTextModelConfiguration::decode(json::parse("{" + r.extra + "," + base + "}"));
    EXPECT_EQ(c.projectionDimensions, r.projection) << r.extra;
    EXPECT_EQ(c.maxLength, 77);
    // No row sets hidden_act, so this checks the default.
    EXPECT_EQ(c.hiddenActivation, ClipActivation::fast);
  }
  const auto gelu = CLIPTextModelConfiguration::decode(
      json::parse(R"({"architectures":["CLIPTextModel"],"hidden_act":"gelu",)" + base + "}"));
  EXPECT_EQ(gelu.hiddenActivation, ClipActivation::gelu);
  // In turn: an unknown activation, an empty architecture list, and no architecture list at all.
  // The last has a valid activation, so only the missing key can make it throw.
  for (const std::string& bad : {std::string(R"("architectures":["CLIPTextModel"],"hidden_act":"relu")"),
                                 std::string(R"("architectures":[])"), std::string(R"("hidden_act":"gelu")")}) {
    EXPECT_THROW(CLIPTextModelConfiguration::decode(json::parse("{" + bad + "," + base + "}")), JsonError) << bad;
  }
}

TEST(AutoencoderConfigurationTest, DefaultScalingFactor) {
  const std::string base = R"("in_channels":3,"out_channels":3,"latent_channels":4,"block_out_channels":[64,128],)"
                           R"("layers_per_block":2,"norm_num_groups":32)";
  EXPECT_FLOAT_EQ(AutoencoderConfiguration::decode(json::parse("{" + base + "}")).scalingFactor, 0.18215f);
  // 0.13025 is read as a double and narrowed to float, so the comparison allows for rounding.
  EXPECT_FLOAT_EQ(AutoencoderConfiguration::decode(json::parse("{" + base + R"(,"scaling_factor":0.13025})")).scalingFactor,
                  0.13025f);
  EXPECT_THROW(AutoencoderConfiguration::decode(json::parse(R"({"layers_per_block":[2,2]})")), JsonError);
}

TEST(DiffusionConfigurationTest, Schedules) {
  // scaled_linear is not the member's initial value, so a decoder that skipped the key would fail
  // here.
  const auto c = DiffusionConfiguration::decode(
      json::parse(R"({"beta_schedule":"scaled_linear","beta_start":0.00085,"beta_end":0.012,"num_train_timesteps":1000})"));
  EXPECT_EQ(c.betaSchedule, BetaSchedule::scaledLinear);
  EXPECT_FLOAT_EQ(c.betaStart, 0.00085f);
  EXPECT_EQ(c.trainSteps, 1000);
  EXPECT_EQ(DiffusionConfiguration::decode(
                json::parse(R"({"beta_schedule":"linear","beta_start":0.1,"beta_end":0.2,"num_train_timesteps":10})"))
                .betaSchedule,
            BetaSchedule::linear);
  // The other three keys are valid, which leaves the schedule name as the cause of the throw.
  EXPECT_THROW(DiffusionConfiguration::decode(json::parse(
                   R"({"beta_schedule":"squaredcos_cap_v2","beta_start":0.1,"beta_end":0.2,"num_train_timesteps":10})")),
               JsonError);
}

}  // namespace
}  // namespace tolvane::sabledraw
