/*
 * Pins the renaming and reshaping of UNet, VAE and CLIP tensors with tables of sample keys. Each
 * row goes through expectRows(), which calls the given remap function and compares path, reshape
 * and final shape. Two results do not fit that helper, because it demands exactly one output: the
 * feed-forward projection, which yields two, and the position ids, which yield none. Those are
 * checked directly.
 */
#include "packages/sabledraw/key_remap.h"

#include <gtest/gtest.h>

namespace tolvane::sabledraw {
namespace {

using R = TensorReshape;

// The first two fields are the input of a remap function; the last three are what its single
// output must hold.
struct RemapRow {
  std::string key;
  Shape shape;
  std::string path;
  R reshape;
  // Compared axis by axis, so a transposed kernel with the right lengths in the wrong order fails.
  Shape result;
};

// Takes the remap function as a pointer, so one helper serves all three tables.
void expectRows(std::vector<RemappedTensor> (*remap)(const std::string&, const Shape&), const std::vector<RemapRow>& rows) {
  for (const RemapRow& row : rows) {
    const std::vector<RemappedTensor> out = remap(row.key, row.shape);
    // Guards the out[0] reads below. A failure leaves this helper and skips the remaining rows,
    // but the calling test goes on.
    ASSERT_EQ(out.size(), 1u) << row.key;
    EXPECT_EQ(out[0].path, row.path) << row.key;
    EXPECT_EQ(out[0].reshape, row.reshape) << row.key;
    EXPECT_EQ(out[0].shape, row.result) << row.key;
  }
}

// Covers each way a UNet tensor with one output can be treated. Of the transposed kernels,
// "conv_in.weight" is the telling one: its input length 4 differs from its output length 320, so
// {320, 3, 3, 4} proves which axis moved last, which {640, 640, 3, 3} cannot. The
// "attn2.to_out.0.bias" row needs two rules on one name, for the middle block and for the output
// projection.
TEST(UNetRemapTest, NamesAndLayouts) {
  expectRows(unetRemap, {
      {"down_blocks.1.downsamplers.0.conv.weight", {640, 640, 3, 3}, "down_blocks.1.downsample.weight",
       R::kernelToChannelsLast, {640, 3, 3, 640}},
      {"up_blocks.0.upsamplers.0.conv.bias", {1280}, "up_blocks.0.upsample.bias", R::none, {1280}},
      {"mid_block.attentions.0.transformer_blocks.0.attn2.to_out.0.bias", {1280},
       "mid_blocks.1.transformer_blocks.0.attn2.out_proj.bias", R::none, {1280}},
      {"mid_block.resnets.0.conv1.weight", {1280, 1280, 3, 3}, "mid_blocks.0.conv1.weight", R::kernelToChannelsLast,
       {1280, 3, 3, 1280}},
      {"mid_block.resnets.1.norm1.weight", {1280}, "mid_blocks.2.norm1.weight", R::none, {1280}},
      {"down_blocks.0.attentions.0.transformer_blocks.0.attn1.to_q.weight", {320, 320},
       "down_blocks.0.attentions.0.transformer_blocks.0.attn1.query_proj.weight", R::none, {320, 320}},
      {"down_blocks.0.attentions.0.transformer_blocks.0.attn2.to_k.weight", {320, 1024},
       "down_blocks.0.attentions.0.transformer_blocks.0.attn2.key_proj.weight", R::none, {320, 1024}},
      {"down_blocks.0.attentions.0.transformer_blocks.0.attn2.to_v.weight", {320, 1024},
       "down_blocks.0.attentions.0.transformer_blocks.0.attn2.value_proj.weight", R::none, {320, 1024}},
      {"down_blocks.0.attentions.0.transformer_blocks.0.ff.net.2.weight", {320, 1280},
       "down_blocks.0.attentions.0.transformer_blocks.0.linear3.weight", R::none, {320, 1280}},
      {"conv_in.weight", {320, 4, 3, 3}, "conv_in.weight", R::kernelToChannelsLast, {320, 3, 3, 4}},
      // A 1x1 shortcut convolution becomes a linear weight.
      {"up_blocks.1.resnets.0.conv_shortcut.weight", {320, 640, 1, 1}, "up_blocks.1.resnets.0.conv_shortcut.weight",
       R::squeeze, {320, 640}},
      // proj_in as a 1x1 convolution is squeezed; as a linear layer it stays.
      {"down_blocks.0.attentions.0.proj_in.weight", {320, 320, 1, 1}, "down_blocks.0.attentions.0.proj_in.weight",
       R::squeeze, {320, 320}},
      {"down_blocks.0.attentions.0.proj_in.weight", {320, 320}, "down_blocks.0.attentions.0.proj_in.weight", R::none,
       {320, 320}},
      {"down_blocks.0.attentions.0.proj_out.weight", {320, 320, 1, 1}, "down_blocks.0.attentions.0.proj_out.weight",
       R::squeeze, {320, 320}},
      {"time_embedding.linear_1.weight", {1280, 320}, "time_embedding.linear_1.weight", R::none, {1280, 320}},
  });
}

// The weight and the bias of the same projection must split alike, though their ranks differ.
TEST(UNetRemapTest, GatedFeedForwardSplitsInTwo) {
  for (const Shape& shape : {Shape{2560, 320}, Shape{2560}}) {
    // The suffix follows the rank: the 2-D shape is tested as the weight, the 1-D shape as the
    // bias.
    const std::string key = "up_blocks.0.attentions.2.transformer_blocks.1.ff.net.0.proj." +
                            std::string(shape.size() == 2 ? "weight" : "bias");
    const auto out = unetRemap(key, shape);
    ASSERT_EQ(out.size(), 2u);
    const std::string suffix = shape.size() == 2 ? ".weight" : ".bias";
    // The whole "ff.net.0.proj" segment is replaced, so no trace of the old nesting is left in
    // either path.
    EXPECT_EQ(out[0].path, "up_blocks.0.attentions.2.transformer_blocks.1.linear1" + suffix);
    EXPECT_EQ(out[1].path, "up_blocks.0.attentions.2.transformer_blocks.1.linear2" + suffix);
    // Both halves have the same shape, so only this pair of checks notices if linear1 and linear2
    // trade places.
    EXPECT_EQ(out[0].reshape, R::firstHalf);
    EXPECT_EQ(out[1].reshape, R::secondHalf);
    Shape half = shape;
    // Axis 0 goes from 2560 to 1280, while the 320 of the weight stays.
    half[0] = 1280;
    EXPECT_EQ(out[0].shape, half);
    EXPECT_EQ(out[1].shape, half);
  }
}

// Both naming styles of the middle attention must end at the same paths: "proj_attn" and
// "to_out.0" each give "out_proj". The first row passes through
// "encoder.mid_blocks.1.query.weight" before it gets "query_proj". The leading "encoder." stays
// here, unlike in the CLIP table. The "post_quant_conv.bias" row expects squeeze as its reshape
// although {4} has no axis to drop.
TEST(VaeRemapTest, NamesAndLayouts) {
  expectRows(vaeRemap, {
      {"encoder.mid_block.attentions.0.query.weight", {512, 512}, "encoder.mid_blocks.1.query_proj.weight", R::none,
       {512, 512}},
      {"decoder.mid_block.attentions.0.key.bias", {512}, "decoder.mid_blocks.1.key_proj.bias", R::none, {512}},
      {"decoder.mid_block.attentions.0.value.weight", {512, 512}, "decoder.mid_blocks.1.value_proj.weight", R::none,
       {512, 512}},
      {"decoder.mid_block.attentions.0.proj_attn.weight", {512, 512}, "decoder.mid_blocks.1.out_proj.weight", R::none,
       {512, 512}},
      {"decoder.mid_block.attentions.0.to_out.0.weight", {512, 512}, "decoder.mid_blocks.1.out_proj.weight", R::none,
       {512, 512}},
      {"decoder.mid_block.attentions.0.group_norm.weight", {512}, "decoder.mid_blocks.1.group_norm.weight", R::none,
       {512}},
      {"quant_conv.weight", {8, 8, 1, 1}, "quant_proj.weight", R::squeeze, {8, 8}},
      {"post_quant_conv.weight", {4, 4, 1, 1}, "post_quant_proj.weight", R::squeeze, {4, 4}},
      {"post_quant_conv.bias", {4}, "post_quant_proj.bias", R::squeeze, {4}},
      {"encoder.down_blocks.0.downsamplers.0.conv.weight", {128, 128, 3, 3}, "encoder.down_blocks.0.downsample.weight",
       R::kernelToChannelsLast, {128, 3, 3, 128}},
      {"decoder.up_blocks.0.upsamplers.0.conv.weight", {512, 512, 3, 3}, "decoder.up_blocks.0.upsample.weight",
       R::kernelToChannelsLast, {512, 3, 3, 512}},
      {"decoder.up_blocks.2.resnets.0.conv_shortcut.weight", {256, 512, 1, 1},
       "decoder.up_blocks.2.resnets.0.conv_shortcut.weight", R::squeeze, {256, 512}},
  });
}

// The first key loses "text_model." and then "encoder.", and only then do "self_attn." and
// "q_proj." change, which leaves "layers.11.attention.query_proj.weight". "out_proj" already has
// its final name, and "text_projection.weight" matches no rule at all. No row changes its shape,
// since clipRemap() asks for no reshape.
TEST(ClipRemapTest, NamesAndTheDroppedPositionIds) {
  expectRows(clipRemap, {
      {"text_model.encoder.layers.11.self_attn.q_proj.weight", {768, 768}, "layers.11.attention.query_proj.weight",
       R::none, {768, 768}},
      {"text_model.encoder.layers.0.self_attn.k_proj.bias", {768}, "layers.0.attention.key_proj.bias", R::none, {768}},
      {"text_model.encoder.layers.0.self_attn.v_proj.bias", {768}, "layers.0.attention.value_proj.bias", R::none, {768}},
      {"text_model.encoder.layers.0.self_attn.out_proj.bias", {768}, "layers.0.attention.out_proj.bias", R::none, {768}},
      {"text_model.encoder.layers.3.mlp.fc1.weight", {3072, 768}, "layers.3.linear1.weight", R::none, {3072, 768}},
      {"text_model.encoder.layers.3.mlp.fc2.bias", {768}, "layers.3.linear2.bias", R::none, {768}},
      {"text_model.embeddings.token_embedding.weight", {49408, 768}, "token_embedding.weight", R::none, {49408, 768}},
      {"text_model.embeddings.position_embedding.weight", {77, 768}, "position_embedding.weight", R::none, {77, 768}},
      {"text_model.final_layer_norm.bias", {768}, "final_layer_norm.bias", R::none, {768}},
      {"text_projection.weight", {1280, 1280}, "text_projection.weight", R::none, {1280, 1280}},
  });
  // An empty list tells the caller that the tensor has no parameter to fill.
  EXPECT_TRUE(clipRemap("text_model.embeddings.position_ids", {1, 77}).empty());
}

}  // namespace
}  // namespace tolvane::sabledraw
