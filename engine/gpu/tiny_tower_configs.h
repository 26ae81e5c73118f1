#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

// Configurations of the tiny generated towers the GPU tower tests load (the
// tensors come from engine/vision/tower_test_support.h), and how far apart two
// towers' rows are.
namespace nerrin::gpu_test {

// The largest absolute difference over the common length; callers check sizes.
inline float largest_gap(const std::vector<float>& got, const std::vector<float>& want) {
  float most = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) most = std::max(most, std::abs(got[i] - want[i]));
  return most;
}

// Two layers, four tokens, standardized: the shapes of gemma4_tensors({}).
inline const std::string kGemma4Config =
    R"({"model_type":"gemma4","image_token_id":9,"vision_soft_tokens_per_image":4,"text_config":{"hidden_size":12},)"
    R"("vision_config":{"model_type":"gemma4_vision","hidden_size":16,"intermediate_size":24,"num_hidden_layers":2,)"
    R"("num_attention_heads":2,"head_dim":8,"patch_size":2,"pooling_kernel_size":2,"position_embedding_size":6,)"
    R"("rope_parameters":{"rope_theta":100.0},"standardize":true}})";

inline const char* const kQwenPreprocessor =
    R"({"min_pixels":16,"max_pixels":100000,"patch_size":2,"temporal_patch_size":2,"merge_size":2,)"
    R"("image_mean":[0.5,0.5,0.5],"image_std":[0.5,0.5,0.5]})";

// The shapes of qwen_tensors({.family = family, .depth = depth}): 0 Qwen3-VL
// (deepstack after blocks 0 and 2), 1 Qwen2.5-VL (windows of 4 x 4 patches,
// block 1 full), 2 Qwen2-VL.
inline std::string qwen_config(int family, int depth = 3) {
  std::string vc = R"("depth":)" + std::to_string(depth) +
                   R"(,"num_heads":2,"patch_size":2,"temporal_patch_size":2,"spatial_merge_size":2)";
  const char* type = "qwen3_vl";
  if (family == 0) {
    vc += R"(,"hidden_size":16,"intermediate_size":24,"out_hidden_size":12,"num_position_embeddings":9,)"
          R"("deepstack_visual_indexes":[0,2])";
  } else if (family == 1) {
    type = "qwen2_5_vl";
    vc += R"(,"hidden_size":16,"intermediate_size":24,"out_hidden_size":12,"window_size":8,"fullatt_block_indexes":[1])";
  } else {
    type = "qwen2_vl";
    vc += R"(,"embed_dim":16,"mlp_ratio":1.5,"hidden_size":12)";
  }
  return std::string(R"({"model_type":")") + type +
         R"(","image_token_id":3,"text_config":{"hidden_size":12},"vision_config":{)" + vc + "}}";
}

}  // namespace nerrin::gpu_test
