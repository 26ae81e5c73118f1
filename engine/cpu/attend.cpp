#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "engine/core/shared_items.h"
#include "engine/cpu/block_weights.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/row_kernels.h"

namespace nerrin::cpu_detail {
namespace {

// Positions per block. Blocks are the unit of work, so a decode step spreads
// over every thread even with few KV heads; their size is fixed, so the
// result does not depend on the thread count.
constexpr int kBlock = 64;
// Query tokens per work item when a pass has several (prefill, verification):
// the block's key and value rows are then read from memory once per tile
// instead of once per token.
constexpr int kTile = 8;
// Merges smaller than this many numbers run on the caller: a pool dispatch
// would cost more.
constexpr std::size_t kSerialMerge = 1 << 14;
// Numbers per column of a block's keys laid out by columns: a token's
// positions start anywhere in the block and its kernel reads whole vectors
// of 16 from there.
constexpr int kColumnStride = kBlock + 16;
// A prompt's tiles keep their partial results per thread (attend_tiles)
// while they take at most this many floats (8 MiB); longer rows go through
// the shared arrays in rounds.
constexpr std::size_t kTilePartialFloats = std::size_t{1} << 21;

// Where a tile's partial results go: token k's query head i of the group is
// row first + k * token_rows + i, each row `blocks` entries (of d numbers for
// the outputs) long, block b at entry b - first_block.
struct Partials {
  float* max;
  float* sum;
  float* out;
  std::size_t first;
  std::size_t token_rows;
  int blocks;
  int first_block = 0;
  std::size_t at(int k, int i, int b) const {
    return (first + static_cast<std::size_t>(k) * token_rows + static_cast<std::size_t>(i)) * blocks +
           static_cast<std::size_t>(b - first_block);
  }
};

// The positions a pass's token t sees: [first, last].
struct Visibility {
  const int* positions;
  bool sliding;
  int window;
  bool bidirectional;
  const InjectionPlan* plan;
  int end;
  void operator()(int t, int& first, int& last) const {
    const int p = positions[t];
    first = sliding ? std::max(p - window + 1, 0) : 0;
    last = p;
    if (bidirectional) {
      const int o = p - plan->base;
      if (o >= 0 && o < static_cast<int>(plan->attention_limit.size()))
        last = std::min(plan->attention_limit[o], end - 1);
    }
  }
};

// What a tile's work reads: query rows from the first of the pass (or
// round), each row's cache and the positions each token sees.
struct TileSource {
  const float* queries;
  const void* const* keys_of;
  const void* const* values_of;
  Visibility visible;
  int heads;
  int group;
  int d;
  int capacity;
  std::size_t width;
  float scale;
  float cap;
};

// The source of the rows from `first_row` of the pass at hand.
TileSource tile_source(const DecoderConfig& config, int layer, const InjectionPlan& plan, const float* queries,
                       const void* const* keys_of, const void* const* values_of, const int* positions, int first_row,
                       int end, bool sliding, int capacity, int cache_width) {
  const int heads = config.num_attention_heads;
  const int d = config.head_dim_of(layer);
  const bool bidirectional = config.image_attention == ImageAttention::image_blocks ||
                             (config.image_attention == ImageAttention::vision && sliding);
  return {queries + static_cast<std::size_t>(first_row) * heads * d,
          keys_of + first_row,
          values_of + first_row,
          {positions + first_row, sliding, config.sliding_window, bidirectional, &plan, end},
          heads,
          heads / config.kv_heads_of(layer),
          d,
          capacity,
          static_cast<std::size_t>(cache_width),
          config.attention_scale,
          config.attn_logit_softcapping};
}

// Tokens [t0, t0 + tokens) and query heads [q_lo, q_hi) of KV head g
// against block b: each token's and head's maximum score, sum of weights
// and unnormalized output over the positions it sees there, or a sum of 0
// where it sees none.
template <typename Element>
void tile_block(const TileSource& src, int t0, int tokens, int g, int q_lo, int q_hi, int b, const Partials& out) {
  // Kept per thread and only grown: attention allocates nothing per token.
  thread_local std::vector<float> scores;
  thread_local std::vector<Element> gathered;
  thread_local std::vector<float> columns;
  const int group = src.group, d = src.d, heads = src.heads;
  if (scores.size() < static_cast<std::size_t>(kTile) * group * kBlock)
    scores.resize(static_cast<std::size_t>(kTile) * group * kBlock);
  if (gathered.size() < 2 * static_cast<std::size_t>(kBlock) * d)
    gathered.resize(2 * static_cast<std::size_t>(kBlock) * d);
  int lo[kTile], hi[kTile];
  const int block_first = b * kBlock;
  // Each token's positions in this block, and the span they cover together.
  int span_lo = std::numeric_limits<int>::max(), span_hi = -1;
  for (int k = 0; k < tokens; ++k) {
    int first = 0, last = 0;
    src.visible(t0 + k, first, last);
    lo[k] = std::max(first, block_first);
    hi[k] = std::min(last, block_first + kBlock - 1);
    if (lo[k] > hi[k]) {
      for (int i = q_lo; i < q_hi; ++i) out.sum[out.at(k, i, b)] = 0.0f;
      continue;
    }
    span_lo = std::min(span_lo, lo[k]);
    span_hi = std::max(span_hi, hi[k]);
  }
  if (span_hi < span_lo) return;
  const int n = span_hi - span_lo + 1;
  // The span's rows of this KV head, read in place (the kernels widen
  // half precision as they load), or gathered into the thread's scratch
  // where they run across the end of a ring.
  const auto span_rows = [&](const void* stored, Element* scratch, std::size_t& stride) -> const Element* {
    const auto* source = static_cast<const Element*>(stored);
    const std::size_t head = static_cast<std::size_t>(g) * d;
    const int capacity = src.capacity;
    const int slot = capacity > 0 ? span_lo % capacity : span_lo;
    if (capacity <= 0 || slot + n <= capacity) {
      stride = src.width;
      return source + static_cast<std::size_t>(slot) * src.width + head;
    }
    for (int j = 0; j < n; ++j)
      std::copy_n(source + static_cast<std::size_t>((span_lo + j) % capacity) * src.width + head, d,
                  scratch + static_cast<std::size_t>(j) * d);
    stride = static_cast<std::size_t>(d);
    return scratch;
  };
  std::size_t key_stride = 0;
  const Element* keys = span_rows(src.keys_of[t0], gathered.data(), key_stride);
  // Several tokens' queries share the span's keys laid out column by
  // column: the layout costs a pass over the keys, which one token alone
  // would not repay.
  const bool by_columns = tokens > 1 && column_dots_run(d);
  if (by_columns) {
    if (columns.size() < static_cast<std::size_t>(d) * kColumnStride)
      columns.resize(static_cast<std::size_t>(d) * kColumnStride);
    columns_of(keys, key_stride, n, d, columns.data(), kColumnStride);
  }
  for (int k = 0; k < tokens; ++k) {
    if (lo[k] > hi[k]) continue;
    const int t = t0 + k;
    const float* q =
        src.queries + (static_cast<std::size_t>(t) * heads + static_cast<std::size_t>(g) * group + q_lo) * d;
    float* s = scores.data() + static_cast<std::size_t>(k) * group * kBlock;
    float* into = s + static_cast<std::size_t>(q_lo) * kBlock + (lo[k] - block_first);
    if (by_columns)
      dots_with_columns(q, q_hi - q_lo, columns.data() + (lo[k] - span_lo), kColumnStride, hi[k] - lo[k] + 1, d, into,
                        kBlock);
    else
      dots_with_rows(q, q_hi - q_lo, keys + static_cast<std::size_t>(lo[k] - span_lo) * key_stride, key_stride,
                     hi[k] - lo[k] + 1, d, into, kBlock);
    for (int i = q_lo; i < q_hi; ++i) {
      const BlockWeights w = block_weights(s + static_cast<std::size_t>(i) * kBlock, lo[k] - block_first,
                                           hi[k] - block_first, src.scale, src.cap);
      out.max[out.at(k, i, b)] = w.max;
      out.sum[out.at(k, i, b)] = w.sum;
    }
  }
  std::size_t value_stride = 0;
  const Element* values =
      span_rows(src.values_of[t0], gathered.data() + static_cast<std::size_t>(kBlock) * d, value_stride);
  for (int k = 0; k < tokens; ++k) {
    if (lo[k] > hi[k]) continue;
    const float* s = scores.data() + (static_cast<std::size_t>(k) * group + q_lo) * kBlock + (lo[k] - block_first);
    const Element* rows = values + static_cast<std::size_t>(lo[k] - span_lo) * value_stride;
    weighted_sums(s, q_hi - q_lo, kBlock, rows, value_stride, hi[k] - lo[k] + 1, d, out.out + out.at(k, q_lo, b) * d,
                  out.blocks * d);
  }
}

// One row's blocks weighed in order as one softmax over all its positions
// (and its sink, if any) into d numbers at `dest`.
void merge_row(const float* max, const float* sum, const float* out, int blocks, int d, const float* sink,
               float* dest) {
  float m = -std::numeric_limits<float>::infinity();
  for (int b = 0; b < blocks; ++b)
    if (sum[b] > 0.0f) m = std::max(m, max[b]);
  float total = 0.0f;
  if (sink) {
    m = std::max(m, *sink);
    total = std::exp(*sink - m);
  }
  for (int b = 0; b < blocks; ++b)
    if (sum[b] > 0.0f) total += sum[b] * std::exp(max[b] - m);
  std::fill_n(dest, d, 0.0f);
  for (int b = 0; b < blocks; ++b)
    if (sum[b] > 0.0f) add_scaled(std::exp(max[b] - m) / total, out + static_cast<std::size_t>(b) * d, dest, d);
}

// How attend_round numbers its work items: tiles of query tokens, sets of
// KV heads, parts of each KV head's query heads and blocks of positions,
// the block varying fastest.
struct BlockItems {
  int blocks;
  int parts;
  int head_sets;
  int heads_per_item;
  int tile;
  int group;
  int heads;
  // The h-th KV head of `item` (of heads_per_item): its block, KV head, first
  // token and query heads [q_lo, q_hi) of the group.
  struct Item {
    int b, g, t0, q_lo, q_hi;
  };
  Item operator()(std::size_t item, int h) const {
    const int part = static_cast<int>(item / blocks % parts);
    return {static_cast<int>(item % blocks),
            static_cast<int>(item / blocks / parts % head_sets) * heads_per_item + h,
            static_cast<int>(item / blocks / parts / head_sets) * tile,
            part * group / parts,
            (part + 1) * group / parts};
  }
  // Where the item's partial results go among every row's.
  Partials partials_of(const Item& at, float* max, float* sum, float* out) const {
    return {max, sum, out, static_cast<std::size_t>(at.t0) * heads + static_cast<std::size_t>(at.g) * group,
            static_cast<std::size_t>(heads), blocks};
  }
};

// A decode step's items as pieces that the pool may compute more than once
// (see ThreadPool::Pieces), each piece one item: its partial results go to
// the scratch and are copied to the shared arrays when published. The query
// row and what says where its cache rows are are copied in, since a late
// computation may run after the decoder moved on to other layers; the cache
// rows it reads stay unchanged until the job's late computations are done
// (DecoderCpu::settle_late_attention). Each item runs tile_block as
// attend_round's own items do, so every number is the same.
template <typename Element>
class RedoableBlocks final : public ThreadPool::Pieces {
 public:
  RedoableBlocks(const TileSource& source, const BlockItems& items, int count, const Partials& into)
      : source_(source), items_(items), count_(count), into_(into) {
    const std::size_t width = static_cast<std::size_t>(source.heads) * source.d;
    queries_.assign(source.queries, source.queries + static_cast<std::size_t>(count) * width);
    keys_of_.assign(source.keys_of, source.keys_of + count);
    values_of_.assign(source.values_of, source.values_of + count);
    positions_.assign(source.visible.positions, source.visible.positions + count);
    source_.queries = queries_.data();
    source_.keys_of = keys_of_.data();
    source_.values_of = values_of_.data();
    source_.visible.positions = positions_.data();
    source_.visible.plan = nullptr;  // only bidirectional rows read it, and those do not come here
  }
  // Per token and KV head of the item, a whole group's maximum, sum and
  // output.
  std::size_t scratch_size() const override { return scratch_rows() * (2 + static_cast<std::size_t>(source_.d)); }
  void compute(std::size_t item, std::size_t, float* scratch) const override {
#if TOLVANE_TESTING
    if (DecoderCpu::attention_piece_for_testing) DecoderCpu::attention_piece_for_testing();
#endif
    for (int h = 0; h < items_.heads_per_item; ++h) {
      const BlockItems::Item at = items_(item, h);
      tile_block<Element>(source_, at.t0, std::min(items_.tile, count_ - at.t0), at.g, at.q_lo, at.q_hi, at.b,
                          scratch_partials(scratch, h, at.b));
    }
  }
  void publish(std::size_t item, std::size_t, const float* scratch) const override {
    const int d = source_.d;
    for (int h = 0; h < items_.heads_per_item; ++h) {
      const BlockItems::Item at = items_(item, h);
      const Partials from = scratch_partials(const_cast<float*>(scratch), h, at.b);
      const Partials to = items_.partials_of(at, into_.max, into_.sum, into_.out);
      const int tokens = std::min(items_.tile, count_ - at.t0);
      for (int k = 0; k < tokens; ++k)
        for (int i = at.q_lo; i < at.q_hi; ++i) {
          to.max[to.at(k, i, at.b)] = from.max[from.at(k, i, at.b)];
          to.sum[to.at(k, i, at.b)] = from.sum[from.at(k, i, at.b)];
          std::copy_n(from.out + from.at(k, i, at.b) * d, d, to.out + to.at(k, i, at.b) * d);
        }
    }
  }

 private:
  std::size_t scratch_rows() const {
    return static_cast<std::size_t>(std::min(items_.tile, count_)) * items_.heads_per_item * items_.group;
  }
  // KV head h's rows of the scratch (its group's query heads of each token),
  // one block b.
  Partials scratch_partials(float* scratch, int h, int b) const {
    const std::size_t rows = scratch_rows();
    return {scratch, scratch + rows, scratch + 2 * rows, static_cast<std::size_t>(h) * items_.group,
            static_cast<std::size_t>(items_.heads_per_item) * items_.group, 1, b};
  }

  TileSource source_;
  BlockItems items_;
  int count_;
  Partials into_;
  std::vector<float> queries_;
  std::vector<const void*> keys_of_;
  std::vector<const void*> values_of_;
  std::vector<int> positions_;
};

}  // namespace

void DecoderCpu::settle_late_attention(int cache_layer) {
  if (static_cast<std::size_t>(cache_layer) >= late_attention_.size()) return;
  std::vector<ThreadPool::LatePieces>& late = late_attention_[static_cast<std::size_t>(cache_layer)];
  for (const ThreadPool::LatePieces& job : late) job.wait();
  late.clear();
}

DecoderCpu::~DecoderCpu() {
  // The caches go before the pool's workers are joined.
  for (std::size_t layer = 0; layer < late_attention_.size(); ++layer) settle_late_attention(static_cast<int>(layer));
}

void DecoderCpu::attend(int layer, int position, int count, bool sliding, const float* sinks, const RowReady* ready) {
  // Each query row's position and cache: the sequence's own rows one after
  // the other, or in a batched pass one row per sequence.
  const int source = config_.kv_source_of(layer);
  const bool batched = !batch_rows_.empty();
  attend_positions_.resize(static_cast<std::size_t>(count));
  attend_keys_.resize(static_cast<std::size_t>(count));
  attend_values_.resize(static_cast<std::size_t>(count));
  for (int t = 0; t < count; ++t) {
    const CacheLayer& cache = row_cache(t, source);
    attend_positions_[t] = batched ? batch_rows_[t].position : position + t;
    attend_keys_[t] = kv_f16_ ? static_cast<const void*>(cache.half_keys.data()) : cache.keys.data();
    attend_values_[t] = kv_f16_ ? static_cast<const void*>(cache.half_values.data()) : cache.values.data();
  }
  const CacheLayer& layout = caches_[source];  // every sequence's cache has the same layout
  if (kv_f16_) attend_rows<_Float16>(layer, count, sliding, sinks, layout.capacity, layout.width, ready);
  else attend_rows<float>(layer, count, sliding, sinks, layout.capacity, layout.width, ready);
}

// Each work item is a tile of query tokens, one KV head and one block of
// positions: the block's key and value rows are read once for every query
// head of that KV head in every token of the tile. A block leaves, per token
// and query head, its maximum score, the sum of exp(score - maximum) and the
// unnormalized output; the merge then weighs the blocks in order, as one
// softmax over all positions. Each row's numbers depend only on its own
// positions, so tiles, blocks taken by other threads and the thread count
// never change a result.
template <typename Element>
void DecoderCpu::attend_rows(int layer, int count, bool sliding, const float* sinks, int capacity, int cache_width,
                             const RowReady* ready) {
  const int heads = config_.num_attention_heads;
  const int d = config_.head_dim_of(layer);
  const int* positions = attend_positions_.data();
  const int end = *std::max_element(positions, positions + count) + 1;  // positions stored so far
  const int blocks = (end + kBlock - 1) / kBlock;
  // The rows of a batched pass read different caches, so they are not tiled.
  const int tile = batch_rows_.empty() ? kTile : 1;
  // Rows made ready in the dispatch of a single round; otherwise first.
  const auto ready_first = [&] {
    if (ready == nullptr) return;
    pool_.parallel_chunks(static_cast<std::size_t>(count), [ready](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) (*ready)(t);
    }, 1);
    ready = nullptr;
  };
  if (tile > 1 && count > 1) {
    ready_first();
    const int tiles = (count + tile - 1) / tile;
    const int group = heads / config_.kv_heads_of(layer);
    const std::size_t partial_floats =
        static_cast<std::size_t>(tile) * group * blocks * (static_cast<std::size_t>(d) + 2);
    // Enough items to share out evenly, and partial results that stay in
    // the core's cache.
    bool whole =
        static_cast<std::size_t>(tiles) * config_.kv_heads_of(layer) >= 4 * static_cast<std::size_t>(pool_.size()) &&
        partial_floats <= kTilePartialFloats;
#if TOLVANE_TESTING
    if (attention_tiles_for_testing != 0) whole = attention_tiles_for_testing > 0;
#endif
    if (whole) {
      attend_tiles<Element>(layer, count, blocks, end, sliding, sinks, capacity, cache_width);
      return;
    }
  }
  // Rows go in rounds whose partial results fit the round budget (whole
  // tiles, at least one). Each row's numbers depend only on its own
  // positions, so the rounds change no result.
  std::size_t budget = kAttentionRoundFloats;
#if TOLVANE_TESTING
  if (attention_round_floats_for_testing != 0) budget = attention_round_floats_for_testing;
#endif
  const std::size_t row_floats = static_cast<std::size_t>(heads) * blocks * (static_cast<std::size_t>(d) + 2);
  const int round =
      static_cast<int>(std::clamp<std::size_t>(budget / row_floats / tile * tile, tile, static_cast<std::size_t>(count)));
  const std::size_t partials = static_cast<std::size_t>(round) * heads * blocks;
  block_max_.resize(partials);
  block_sum_.resize(partials);
  block_out_.resize(partials * d);
  if (round < count) ready_first();
  for (int first_row = 0; first_row < count; first_row += round)
    attend_round<Element>(layer, first_row, std::min(round, count - first_row), tile, blocks, end, sliding, sinks,
                          capacity, cache_width, ready);
}

// One round of `count` query rows from `first_row`; partial results are
// indexed from the round's first row.
template <typename Element>
void DecoderCpu::attend_round(int layer, int first_row, int count, int tile, int blocks, int end, bool sliding,
                              const float* sinks, int capacity, int cache_width, const RowReady* ready) {
  const TileSource source =
      tile_source(config_, layer, plan_, queries_.data(), attend_keys_.data(), attend_values_.data(),
                  attend_positions_.data(), first_row, end, sliding, capacity, cache_width);
  const int heads = source.heads, group = source.group, d = source.d;
  const int kv_heads = heads / group;
  float* output = attention_.data() + static_cast<std::size_t>(first_row) * heads * d;
  const int tiles = (count + tile - 1) / tile;
  // Where there are blocks enough to keep every thread busy, one item takes
  // a block for all KV heads: the heads' rows lie side by side in the cache,
  // so one thread then reads whole rows in order instead of every other
  // stretch of them.
  const bool whole_rows = static_cast<std::size_t>(tiles) * blocks >= 3 * static_cast<std::size_t>(pool_.size());
  const int heads_per_item = whole_rows ? kv_heads : 1;
  const int head_sets = kv_heads / heads_per_item;
  // Where there are few items (a decode step at short context: a few blocks
  // of a few KV heads), each KV head's query heads are split into parts, so
  // that every thread gets about two items and none waits for another's
  // second. The block's rows are then read once per part (from cache after
  // the first); each query head's numbers are the same in any grouping.
  int parts = 1;
  const std::size_t whole_items = static_cast<std::size_t>(tiles) * head_sets * blocks;
  while (!whole_rows && parts < group && whole_items * parts < 2 * static_cast<std::size_t>(pool_.size())) ++parts;

  const BlockItems items{blocks, parts, head_sets, heads_per_item, tile, group, heads};
  // A decode step's items can be computed again by the caller, so that no
  // thread that lost its core holds the step up (see RedoableBlocks); a
  // batched pass's rows, made ready inside the dispatch, and rows that see
  // past their own position (image rows) go over the pool as chunks.
  if (pool_.redoes_pieces() && ready == nullptr && batch_rows_.empty() && count == 1 && !source.visible.bidirectional) {
    const Partials into{block_max_.data(), block_sum_.data(), block_out_.data(), 0, 0, blocks};
    const ThreadPool::LatePieces late =
        pool_.parallel_pieces(whole_items * parts, std::make_shared<RedoableBlocks<Element>>(source, items, count, into), 1, 1);
    const auto cache_layer = static_cast<std::size_t>(config_.kv_source_of(layer));
    if (late_attention_.size() <= cache_layer) late_attention_.resize(caches_.size());
    late_attention_[cache_layer].push_back(late);
  } else {
    // With `ready` (one round of every row), its rows first.
    SharedItems readied;
    const auto block_kernel = [&](std::size_t begin, std::size_t stop) {
      if (ready != nullptr) readied.run(static_cast<std::size_t>(count), *ready);
      for (std::size_t item = begin; item < stop; ++item)
        for (int h = 0; h < heads_per_item; ++h) {
          const BlockItems::Item at = items(item, h);
          tile_block<Element>(source, at.t0, std::min(tile, count - at.t0), at.g, at.q_lo, at.q_hi, at.b,
                              items.partials_of(at, block_max_.data(), block_sum_.data(), block_out_.data()));
        }
    };
    // Passed by reference: the pool's std::function then holds a pointer and
    // does not allocate.
    pool_.parallel_chunks(whole_items * parts, std::cref(block_kernel), 1);
  }

  const auto merge = [&](std::size_t begin, std::size_t stop) {
    for (std::size_t item = begin; item < stop; ++item) {
      const std::size_t at = item * blocks;
      merge_row(block_max_.data() + at, block_sum_.data() + at, block_out_.data() + at * d, blocks, d,
                sinks ? sinks + item % heads : nullptr, output + item * d);
    }
  };
  const std::size_t merged = static_cast<std::size_t>(count) * heads;
  if (merged * blocks * d < kSerialMerge) merge(0, merged);
  else pool_.parallel_chunks(merged, std::cref(merge), 1);
}

// A prompt's rows, each item a tile of tokens and one KV head over every
// block, so the tile's partial results stay in the thread's cache and are
// merged there, instead of crossing memory in shared arrays and a second
// pass. Each block's work and the merge are attend_round's, so every number
// is the same.
template <typename Element>
void DecoderCpu::attend_tiles(int layer, int count, int blocks, int end, bool sliding, const float* sinks, int capacity,
                              int cache_width) {
  const TileSource source =
      tile_source(config_, layer, plan_, queries_.data(), attend_keys_.data(), attend_values_.data(),
                  attend_positions_.data(), 0, end, sliding, capacity, cache_width);
  const int heads = source.heads, group = source.group, d = source.d;
  const int kv_heads = heads / group;
  const int tiles = (count + kTile - 1) / kTile;
  const auto tile_kernel = [&](std::size_t begin, std::size_t stop) {
    thread_local std::vector<float> max, sum, out;
    const std::size_t rows = static_cast<std::size_t>(kTile) * group * blocks;
    if (sum.size() < rows) {
      max.resize(rows);
      sum.resize(rows);
    }
    if (out.size() < rows * d) out.resize(rows * d);  // layers may differ in d
    for (std::size_t item = begin; item < stop; ++item) {
      // The last tiles see the most blocks: they go first, so the threads
      // finish together.
      const int t0 = (tiles - 1 - static_cast<int>(item / kv_heads)) * kTile;
      const int g = static_cast<int>(item % kv_heads);
      const int tokens = std::min(kTile, count - t0);
      const Partials partials{max.data(), sum.data(), out.data(), 0, static_cast<std::size_t>(group), blocks};
      for (int b = 0; b < blocks; ++b) tile_block<Element>(source, t0, tokens, g, 0, group, b, partials);
      for (int k = 0; k < tokens; ++k)
        for (int i = 0; i < group; ++i) {
          const std::size_t at = partials.at(k, i, 0);
          const int h = g * group + i;
          merge_row(max.data() + at, sum.data() + at, out.data() + at * d, blocks, d, sinks ? sinks + h : nullptr,
                    attention_.data() + (static_cast<std::size_t>(t0 + k) * heads + h) * d);
        }
    }
  };
  pool_.parallel_chunks(static_cast<std::size_t>(tiles) * kv_heads, std::cref(tile_kernel), 1);
}

}  // namespace nerrin::cpu_detail
