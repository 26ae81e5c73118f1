// Encode time of each image tower for one image at its native size, and the
// FLOP rate it reaches beside the rate of the engine's own dense matrix
// product measured in the same run with the same thread count.
//
// The towers keep their real widths and image sizes of the family; the layer
// count is cut (kLayers) so a run stays short. Every layer repeats the same
// work, so the FLOP rate is the figure to compare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "engine/core/matrix_products.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/vision/tensor_reading.h"
#include "engine/vision/tiny_siglip.h"
#include "engine/vision/tower_test_support.h"
#include "engine/vision/vision_encoder.h"

namespace nerrin {
namespace {

constexpr int kLayers = 1;

// Dense F32 matmul rate in FLOP/s on a tower-sized product (tokens x width ->
// intermediate), best of five.
double dense_rate(std::int64_t n, std::int64_t in, std::int64_t out, unsigned threads) {
  static double cached = 0;
  if (cached > 0) return cached;
  ThreadPool pool(threads);
  std::vector<float> w(static_cast<std::size_t>(in * out)), x(static_cast<std::size_t>(n * in)),
      y(static_cast<std::size_t>(n * out));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (float& v : w) v = dist(rng);
  for (float& v : x) v = dist(rng);
  const Linear linear = vision::dense_linear("bench", out, in, w.data());
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    matmul(linear, x.data(), n, y.data(), pool);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  cached = 2.0 * static_cast<double>(n) * static_cast<double>(in) * static_cast<double>(out) / best;
  return cached;
}

// Loads the tower in `dir`, encodes `image` once per iteration and reports
// the time and FLOP rate beside the dense matmul rate.
void run_tower(benchmark::State& state, const std::string& dir, const Image& image, double flops) {
  auto encoder = VisionEncoder::load(dir, "cpu", 0);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(encoder->encode_features(image).rows.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double rate = flops * static_cast<double>(state.iterations()) / seconds;
  const double dense = dense_rate(4096, 1152, 4304, 0);
  state.counters["encode_ms"] = seconds / static_cast<double>(state.iterations()) * 1000;
  state.counters["layers"] = kLayers;
  state.counters["tower_GFLOPs"] = rate / 1e9;
  state.counters["dense_matmul_GFLOPs"] = dense / 1e9;
  state.counters["tower_over_dense"] = rate / dense;
}

Image random_image(int width, int height) {
  Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  std::mt19937 rng(2);
  for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng());
  return image;
}

// Per layer of N tokens of width D with MLP width I: the four attention
// projections, the MLP (2 or 3 matrices) and attention over `keys` keys.
double layer_flops(double N, double D, double I, double mlp_matrices, double keys) {
  return 8 * N * D * D + 2 * mlp_matrices * N * D * I + 4 * N * keys * D;
}

// SigLIP of Gemma 3: 896 x 896 pixels, 14-pixel patches (4096 tokens),
// width 1152, MLP 4304, 16 heads, pooled to 256 rows of 2560.
void BM_SiglipEncode(benchmark::State& state) {
  vision_test::TinySiglipSpec spec{.hidden = 1152, .intermediate = 4304, .layers = kLayers, .heads = 16,
                                   .image_size = 896, .patch = 14, .tokens = 256, .text_hidden = 2560,
                                   .image_token = 5};
  testing::TempDir dir;
  {
    vision_test::TinySiglip tower(spec);
    testing::TinyModelDirectory files(dir.path());
    files.set_file("config.json", "{\"model_type\":\"gemma3\",\"text_config\":{\"hidden_size\":2560}," +
                                      tower.vision_config_members() + "}");
    tower.add_to(files.shard());
    files.write();
  }
  const double N = 4096, D = 1152, P = 14;
  run_tower(state, dir.path(), random_image(896, 896),
            2 * N * 3 * P * P * D + kLayers * layer_flops(N, D, 4304, 2, N) + 2 * 256 * D * 2560);
}
BENCHMARK(BM_SiglipEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Gemma 4: width 768, 12 heads of 64, MLP 3072, 16-pixel patches pooled 3 x 3,
// 280-token budget; a 768 x 768 image (2304 patches, 256 tokens) into 2560.
void BM_Gemma4VisionEncode(benchmark::State& state) {
  testing::TempDir dir;
  vision_test::gemma4_tensors({.hidden = 768, .intermediate = 3072, .layers = kLayers, .heads = 12, .head_dim = 64,
                               .patch = 16, .table = 64, .text = 2560},
                              1)
      .write(dir.path(),
             R"({"model_type":"gemma4","image_token_id":9,"text_config":{"hidden_size":2560},"vision_config":{)"
             R"("model_type":"gemma4_vision","hidden_size":768,"intermediate_size":3072,"num_hidden_layers":)" +
                 std::to_string(kLayers) +
                 R"(,"num_attention_heads":12,"head_dim":64,"patch_size":16,"pooling_kernel_size":3,)"
                 R"("position_embedding_size":64,"standardize":true}})");
  const double N = 2304, D = 768;
  run_tower(state, dir.path(), random_image(768, 768),
            2 * N * 3 * 256 * D + kLayers * layer_flops(N, D, 3072, 3, N) + 2 * 256 * D * 2560);
}
BENCHMARK(BM_Gemma4VisionEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// GLM-OCR: width 1024, 16 heads, MLP 4096, output 1536, 14-pixel patches
// merged 2 x 2; a 448 x 448 image (1024 patches, 256 tokens).
void BM_GlmOcrVisionEncode(benchmark::State& state) {
  testing::TempDir dir;
  vision_test::glm_ocr_tensors({.hidden = 1024, .heads = 16, .out = 1536, .intermediate = 4096, .depth = kLayers,
                                .patch = 14},
                               2)
      .write(dir.path(),
             R"({"model_type":"glm_ocr","image_token_id":5,"text_config":{"hidden_size":1536,"vocab_size":64},)"
             R"("vision_config":{"model_type":"glm_ocr_vision","hidden_size":1024,"out_hidden_size":1536,)"
             R"("num_heads":16,"intermediate_size":4096,"depth":)" +
                 std::to_string(kLayers) + "}}",
             {{"preprocessor_config.json", "{}"}});
  const double N = 1024, D = 1024, T = 256, O = 1536;
  run_tower(state, dir.path(), random_image(448, 448),
            2 * N * 3 * 196 * D + kLayers * layer_flops(N, D, 4096, 3, N) + 2 * T * 4 * D * O + 2 * T * O * O +
                6 * T * O * 3 * O);
}
BENCHMARK(BM_GlmOcrVisionEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Qwen3-VL: width 1152, 16 heads, MLP 4304, 16-pixel patches merged 2 x 2,
// output 2048; a 512 x 512 image (1024 patches, 256 tokens).
void BM_Qwen3VlVisionEncode(benchmark::State& state) {
  testing::TempDir dir;
  vision_test::qwen_tensors({.family = 0, .hidden = 1152, .intermediate = 4304, .depth = kLayers, .patch = 16,
                             .out = 2048, .position_side = 48, .deepstack = 0},
                            3)
      .write(dir.path(),
             R"({"model_type":"qwen3_vl","image_token_id":5,"text_config":{"hidden_size":2048},"vision_config":{)"
             R"("depth":)" + std::to_string(kLayers) +
                 R"(,"hidden_size":1152,"intermediate_size":4304,"num_heads":16,"out_hidden_size":2048,)"
                 R"("num_position_embeddings":2304}})",
             {{"preprocessor_config.json", R"({"min_pixels":65536,"max_pixels":16777216})"}});
  const double N = 1024, D = 1152, T = 256, M = 4 * D;
  run_tower(state, dir.path(), random_image(512, 512),
            2 * N * 3 * 256 * D + kLayers * layer_flops(N, D, 4304, 2, N) + 2 * T * M * M + 2 * T * M * 2048);
}
BENCHMARK(BM_Qwen3VlVisionEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Qwen2.5-VL: width 1280, 16 heads, gated MLP 3420, 14-pixel patches,
// windowed attention over 8 x 8 patches; a 448 x 448 image (1024 patches).
void BM_Qwen25VlVisionEncode(benchmark::State& state) {
  testing::TempDir dir;
  vision_test::qwen_tensors({.family = 1, .hidden = 1280, .intermediate = 3420, .depth = kLayers, .patch = 14,
                             .out = 2048},
                            4)
      .write(dir.path(),
             R"({"model_type":"qwen2_5_vl","image_token_id":5,"hidden_size":2048,"vision_config":{"depth":)" +
                 std::to_string(kLayers) +
                 R"(,"hidden_size":1280,"intermediate_size":3420,"num_heads":16,"out_hidden_size":2048}})",
             {{"preprocessor_config.json", R"({"min_pixels":3136,"max_pixels":12845056})"}});
  const double N = 1024, D = 1280, T = 256, M = 4 * D;
  run_tower(state, dir.path(), random_image(448, 448),
            2 * N * 3 * 196 * D + kLayers * layer_flops(N, D, 3420, 3, 64) + 2 * T * M * M + 2 * T * M * 2048);
}
BENCHMARK(BM_Qwen25VlVisionEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
