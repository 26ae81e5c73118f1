// The push constants of every kernel of the library, one struct per
// kernel, field for field as its shader's `layout(push_constant)` block
// declares them (kernel_params_test reads both and compares names, order
// and types), and the typed handle a kernel is asked for by: a dispatch
// takes exactly the struct its kernel reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace nerrin::gpu {

// A kernel of the library and the push constants it reads.
template <typename Push>
struct KernelId {
  // The name must equal the stem of the shader's file, kernels/<name>.comp, which is how
  // kernel_params_test pairs the two. Push appears in no member and only marks the type:
  // KernelId<ScalePush> and KernelId<SoftcapPush> stay unrelated although both structs are a uint
  // followed by a float.
  const char* name;
};

// Scalars of four bytes, in order and without padding: the block's layout.
template <typename Push, std::size_t Fields>
constexpr bool kPushLayout = std::is_standard_layout_v<Push> && std::is_trivially_copyable_v<Push> &&
                             sizeof(Push) == 4 * Fields && alignof(Push) == 4;

// kernel: add
struct AddPush {
  // The Qwen tower adds a bias with count = rows * outputs and period = outputs, so the short
  // operand repeats along the long one: with 2 rows of 3 outputs, value 4 takes bias 1. For a
  // plain elementwise sum it passes the same number twice.
  std::uint32_t count;
  std::uint32_t period;
};
// The number is the count of fields, so this demands 2 * 4 = 8 bytes. Adding or removing a field
// fails the build until the number is changed too, a reminder to change the shader's block with
// it.
static_assert(kPushLayout<AddPush, 2>);
// Names the last field and its offset, 4 * (fields - 1). A field appended to the struct must take
// over this line. Neither assertion sees two fields swapped in the middle; kernel_params_test
// finds that by name.
static_assert(offsetof(AddPush, period) == 4);

// kernel: add_rows copy_rows
struct RowsPush {
  // Two kernels share this struct, so a change here must be made in both shaders. No field holds
  // the number of rows.
  std::uint32_t width;
  std::uint32_t src_stride;
  std::uint32_t src_offset;
  std::uint32_t dst_stride;
  std::uint32_t dst_offset;
  std::uint32_t dst_row;
};
static_assert(kPushLayout<RowsPush, 6>);
static_assert(offsetof(RowsPush, dst_row) == 20);

// kernel: argmax_vocab
struct ArgmaxVocabPush {
  std::uint32_t vocab;
  // The slot of the history buffer that receives the id; record_sample documents it as
  // history[step].
  std::uint32_t history_index;
  std::uint32_t row;
};
static_assert(kPushLayout<ArgmaxVocabPush, 3>);
static_assert(offsetof(ArgmaxVocabPush, row) == 8);

// kernel: attention
struct AttentionPush {
  std::uint32_t heads;
  std::uint32_t group;
  std::uint32_t d;
  std::uint32_t width;
  std::uint32_t first_position;
  std::uint32_t window;
  std::uint32_t capacity;
  // Floats may stand between integers because both take four bytes: scale is the eighth field and
  // lies at 7 * 4 = 28. Exchanging a float with an integer would keep the size, and the shader
  // would then read the bits as the wrong type.
  float scale;
  float cap;
  // Flags are whole 32-bit words. A C++ bool here would be padded to the same size and offsets and
  // so pass the assertions below; only the type comparison in kernel_params_test would tell.
  std::uint32_t has_sinks;
  std::uint32_t value_d;
  std::uint32_t visible;
  std::uint32_t has_limits;
  std::uint32_t row;
};
// The largest block of the library: 14 * 4 = 56 bytes. Vulkan guarantees at least 128 bytes of
// push constants, which leaves room for 18 more words before a device may refuse it.
static_assert(kPushLayout<AttentionPush, 14>);
static_assert(offsetof(AttentionPush, row) == 52);

// kernel: avg_pool
struct AvgPoolPush {
  std::uint32_t d;
  std::uint32_t cols;
  std::uint32_t win;
  float scale;
  std::uint32_t standardize;
};
static_assert(kPushLayout<AvgPoolPush, 5>);
static_assert(offsetof(AvgPoolPush, standardize) == 16);

// kernel: embed
struct EmbedPush {
  std::uint32_t cols;
  std::uint32_t n;
  float scale;
};
static_assert(kPushLayout<EmbedPush, 3>);
static_assert(offsetof(EmbedPush, scale) == 8);

// kernel: gate_rows
struct GateRowsPush {
  // GeluPush has the same two fields, yet the structs stay separate so that the handle of one
  // kernel does not accept constants filled for the other.
  std::uint32_t count;
  std::uint32_t kind;
};
static_assert(kPushLayout<GateRowsPush, 2>);
static_assert(offsetof(GateRowsPush, kind) == 4);

// kernel: gdn_chunk
struct GdnChunkPush {
  std::uint32_t key_heads;
  std::uint32_t value_heads;
  std::uint32_t key_dim;
  std::uint32_t value_dim;
  std::uint32_t channels;
  std::uint32_t n;
};
static_assert(kPushLayout<GdnChunkPush, 6>);
static_assert(offsetof(GdnChunkPush, n) == 20);

// kernel: gdn_conv
struct GdnConvPush {
  std::uint32_t channels;
  std::uint32_t taps;
  std::uint32_t n;
  std::uint32_t row;
};
static_assert(kPushLayout<GdnConvPush, 4>);
static_assert(offsetof(GdnConvPush, row) == 12);

// kernel: gdn_gates
struct GdnGatesPush {
  std::uint32_t value_heads;
  std::uint32_t count;
};
static_assert(kPushLayout<GdnGatesPush, 2>);
static_assert(offsetof(GdnGatesPush, count) == 4);

// kernel: gdn_qk_norm
struct GdnQkNormPush {
  std::uint32_t key_heads;
  std::uint32_t key_dim;
  std::uint32_t channels;
  float q_scale;
};
static_assert(kPushLayout<GdnQkNormPush, 4>);
static_assert(offsetof(GdnQkNormPush, q_scale) == 12);

// kernel: gdn_recurrence
struct GdnRecurrencePush {
  std::uint32_t key_heads;
  std::uint32_t value_heads;
  std::uint32_t key_dim;
  std::uint32_t value_dim;
  std::uint32_t channels;
  std::uint32_t n;
  std::uint32_t row;
};
static_assert(kPushLayout<GdnRecurrencePush, 7>);
static_assert(offsetof(GdnRecurrencePush, row) == 24);

// kernel: gdn_split
struct GdnSplitPush {
  std::uint32_t key_heads;
  std::uint32_t key_dim;
  std::uint32_t ratio;
  std::uint32_t value_dim;
};
static_assert(kPushLayout<GdnSplitPush, 4>);
static_assert(offsetof(GdnSplitPush, value_dim) == 12);

// kernel: gelu
struct GeluPush {
  std::uint32_t count;
  std::uint32_t kind;
};
static_assert(kPushLayout<GeluPush, 2>);
static_assert(offsetof(GeluPush, kind) == 4);

// kernel: glu
struct GluPush {
  std::uint32_t count;
  std::uint32_t kind;
  // Without this field the struct would match GeluPush in layout; with it the size is 12 bytes
  // instead of 8.
  float limit;
};
static_assert(kPushLayout<GluPush, 3>);
static_assert(offsetof(GluPush, limit) == 8);

// kernel: layer_norm
struct LayerNormPush {
  std::uint32_t d;
  float eps;
  std::uint32_t rows;
};
static_assert(kPushLayout<LayerNormPush, 3>);
static_assert(offsetof(LayerNormPush, rows) == 8);

// kernel: matmul
struct MatmulPush {
  std::uint32_t rows;
  std::uint32_t cols;
  std::uint32_t n;
  std::uint32_t row_span;
};
static_assert(kPushLayout<MatmulPush, 4>);
static_assert(offsetof(MatmulPush, row_span) == 12);

// kernel: matmul_gather
struct MatmulGatherPush {
  std::uint32_t rows;
  std::uint32_t cols;
  std::uint32_t k;
  std::uint32_t per_token;
  std::uint32_t has_bias;
  std::uint32_t row_span;
  std::uint32_t x_stride;
  std::uint32_t y_stride;
};
static_assert(kPushLayout<MatmulGatherPush, 8>);
static_assert(offsetof(MatmulGatherPush, y_stride) == 28);

// kernel: matmul_subgroup
struct MatmulSubgroupPush {
  std::uint32_t rows;
  std::uint32_t cols;
  std::uint32_t n;
  std::uint32_t rows_per_group;
  std::uint32_t group_span;
};
static_assert(kPushLayout<MatmulSubgroupPush, 5>);
static_assert(offsetof(MatmulSubgroupPush, group_span) == 16);

// kernel: matmul_t_heads
struct MatmulTHeadsPush {
  std::uint32_t heads;
  std::uint32_t nope;
  std::uint32_t head_rows;
  std::uint32_t cols;
  std::uint32_t x_stride;
  std::uint32_t y_stride;
};
static_assert(kPushLayout<MatmulTHeadsPush, 6>);
static_assert(offsetof(MatmulTHeadsPush, y_stride) == 20);

// kernel: matmul_tiles
struct MatmulTilesPush {
  std::uint32_t rows;
  std::uint32_t cols;
  std::uint32_t k;
  std::uint32_t per_token;
  std::uint32_t has_bias;
};
static_assert(kPushLayout<MatmulTilesPush, 5>);
static_assert(offsetof(MatmulTilesPush, has_bias) == 16);

// kernel: moe_combine
struct MoeCombinePush {
  std::uint32_t count;
  std::uint32_t cols;
  std::uint32_t k;
  std::uint32_t has_shared;
  std::uint32_t has_shared_gate;
};
static_assert(kPushLayout<MoeCombinePush, 5>);
static_assert(offsetof(MoeCombinePush, has_shared_gate) == 16);

// kernel: moe_route
struct MoeRoutePush {
  std::uint32_t n;
  std::uint32_t experts;
  std::uint32_t k;
  std::uint32_t mode;
  std::uint32_t norm_topk;
  std::uint32_t has_bias;
  std::uint32_t has_correction;
  std::uint32_t has_scale;
  std::uint32_t groups;
  std::uint32_t topk_groups;
  // The only float of the twelve fields, at 10 * 4 = 40. It stands between integers, so a field
  // moved past it shifts the offset at which the shader must read it.
  float scaling;
  std::uint32_t exclude;
};
static_assert(kPushLayout<MoeRoutePush, 12>);
static_assert(offsetof(MoeRoutePush, exclude) == 44);

// kernel: moe_sort
struct MoeSortPush {
  std::uint32_t pairs;
  std::uint32_t experts;
};
static_assert(kPushLayout<MoeSortPush, 2>);
static_assert(offsetof(MoeSortPush, experts) == 4);

// kernel: rms_norm
struct RmsNormPush {
  std::uint32_t d;
  float eps;
  float offset;
  std::uint32_t weighted;
  std::uint32_t row_span;
  std::uint32_t rows;
  std::uint32_t in_row;
  std::uint32_t out_row;
  std::uint32_t stride;
};
static_assert(kPushLayout<RmsNormPush, 9>);
static_assert(offsetof(RmsNormPush, stride) == 32);

// kernel: rope
struct RopePush {
  // The Qwen tower sets n to the patches, d to the values per head, pair_count to d / 2 and
  // angle_base to 0. With d = 80 that is 40 pairs, which fit one workgroup of 64 invocations for
  // each head and row.
  std::uint32_t n;
  std::uint32_t heads;
  std::uint32_t d;
  std::uint32_t pair_count;
  std::uint32_t angle_base;
};
static_assert(kPushLayout<RopePush, 5>);
static_assert(offsetof(RopePush, angle_base) == 16);

// kernel: sample_vocab
struct SampleVocabPush {
  std::uint32_t vocab;
  std::uint32_t history_index;
  // The reciprocal has no finite value at temperature 0. Greedy settings are served by taking the
  // largest logit instead, as record_sample describes.
  float inv_temperature;
  float top_p;
  std::uint32_t top_k;
  // A logarithm lets the min_p test be a difference of scaled logits rather than a ratio of
  // probabilities; min_p 1 gives 0, which keeps only the maxima.
  float log_min_p;
  // A 64-bit seed has to travel as two words: a std::uint64_t field would raise the struct's
  // alignment to 8 and fail kPushLayout. The seed 0xFFFFFFFF12345678 splits into 0x12345678 and
  // 0xFFFFFFFF.
  std::uint32_t seed_lo;
  std::uint32_t seed_hi;
  std::uint32_t row;
};
static_assert(kPushLayout<SampleVocabPush, 9>);
static_assert(offsetof(SampleVocabPush, row) == 32);

// kernel: scale
struct ScalePush {
  std::uint32_t count;
  float factor;
};
static_assert(kPushLayout<ScalePush, 2>);
static_assert(offsetof(ScalePush, factor) == 4);

// kernel: softcap
struct SoftcapPush {
  std::uint32_t count;
  float cap;
};
static_assert(kPushLayout<SoftcapPush, 2>);
static_assert(offsetof(SoftcapPush, cap) == 4);

// kernel: store_kv
struct StoreKvPush {
  std::uint32_t width;
  std::uint32_t first;
  std::uint32_t capacity;
  std::uint32_t row;
};
static_assert(kPushLayout<StoreKvPush, 4>);
static_assert(offsetof(StoreKvPush, row) == 12);

// kernel_params_test reads these declarations as text. Each must start its line with `inline
// constexpr KernelId<` and keep the struct and the quoted name on that same line. A new kernel
// needs its shader, a struct under a comment line naming the kernel, and a handle here; the test
// reports a handle without a shader block and a shader block without a handle.
inline constexpr KernelId<AddPush> kAddKernel{"add"};
inline constexpr KernelId<RowsPush> kAddRowsKernel{"add_rows"};
inline constexpr KernelId<ArgmaxVocabPush> kArgmaxVocabKernel{"argmax_vocab"};
inline constexpr KernelId<AttentionPush> kAttentionKernel{"attention"};
inline constexpr KernelId<AvgPoolPush> kAvgPoolKernel{"avg_pool"};
inline constexpr KernelId<RowsPush> kCopyRowsKernel{"copy_rows"};
inline constexpr KernelId<EmbedPush> kEmbedKernel{"embed"};
inline constexpr KernelId<GateRowsPush> kGateRowsKernel{"gate_rows"};
inline constexpr KernelId<GdnChunkPush> kGdnChunkKernel{"gdn_chunk"};
inline constexpr KernelId<GdnConvPush> kGdnConvKernel{"gdn_conv"};
inline constexpr KernelId<GdnGatesPush> kGdnGatesKernel{"gdn_gates"};
inline constexpr KernelId<GdnQkNormPush> kGdnQkNormKernel{"gdn_qk_norm"};
inline constexpr KernelId<GdnRecurrencePush> kGdnRecurrenceKernel{"gdn_recurrence"};
inline constexpr KernelId<GdnSplitPush> kGdnSplitKernel{"gdn_split"};
inline constexpr KernelId<GeluPush> kGeluKernel{"gelu"};
inline constexpr KernelId<GluPush> kGluKernel{"glu"};
inline constexpr KernelId<LayerNormPush> kLayerNormKernel{"layer_norm"};
inline constexpr KernelId<MatmulPush> kMatmulKernel{"matmul"};
inline constexpr KernelId<MatmulGatherPush> kMatmulGatherKernel{"matmul_gather"};
inline constexpr KernelId<MatmulSubgroupPush> kMatmulSubgroupKernel{"matmul_subgroup"};
inline constexpr KernelId<MatmulTHeadsPush> kMatmulTHeadsKernel{"matmul_t_heads"};
inline constexpr KernelId<MatmulTilesPush> kMatmulTilesKernel{"matmul_tiles"};
inline constexpr KernelId<MoeCombinePush> kMoeCombineKernel{"moe_combine"};
inline constexpr KernelId<MoeRoutePush> kMoeRouteKernel{"moe_route"};
inline constexpr KernelId<MoeSortPush> kMoeSortKernel{"moe_sort"};
inline constexpr KernelId<RmsNormPush> kRmsNormKernel{"rms_norm"};
inline constexpr KernelId<RopePush> kRopeKernel{"rope"};
inline constexpr KernelId<SampleVocabPush> kSampleVocabKernel{"sample_vocab"};
inline constexpr KernelId<ScalePush> kScaleKernel{"scale"};
inline constexpr KernelId<SoftcapPush> kSoftcapKernel{"softcap"};
inline constexpr KernelId<StoreKvPush> kStoreKvKernel{"store_kv"};

}  // namespace nerrin::gpu
