// The tile unit's panel products, compiled for AMX on top of AVX-512; run
// only on CPUs that have it, once the system has granted the tile state.
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "engine/core/amx_products.h"
#include "engine/core/product_kernels.h"

namespace nerrin {

namespace {
// arch_prctl requests of Linux's dynamic extended state: the tile data is
// granted per process, on request, before a thread may touch it.
constexpr long kArchGetXcompPerm = 0x1022;
constexpr long kArchReqXcompPerm = 0x1023;
constexpr long kXfeatureTileData = 18;

bool tile_state_granted() {
  if (::syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureTileData) != 0) return false;
  unsigned long features = 0;
  if (::syscall(SYS_arch_prctl, kArchGetXcompPerm, &features) != 0) return false;
  return (features >> kXfeatureTileData & 1) != 0;
}
}  // namespace

bool amx_kernels_run() {
  static const bool runs = [] {
    __builtin_cpu_init();
    return vnni_kernels_run() && __builtin_cpu_supports("amx-tile") && __builtin_cpu_supports("amx-int8") &&
           tile_state_granted();
  }();
  return runs;
}

#pragma GCC push_options
#pragma GCC target("amx-tile,amx-int8,avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
// GCC 12 reports the undefined operands inside its own AVX-512 intrinsics
// as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {
// LDTILECFG's 64-byte form, palette 1.
struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t start_row = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t bytes_per_row[16] = {};
  std::uint8_t rows[16] = {};
};

// Every tile 16 rows of 64 bytes: sums 0-3 (16 inputs x 16 rows of int32,
// tile 2a + b for input tile a and panel b), inputs 4-5 (16 inputs x 64
// codes), codes 6-7 (16 steps of 16 rows x 4 codes: the panel's own layout).
void configure_tiles() {
  TileConfig config;
  for (int i = 0; i < 8; ++i) {
    config.bytes_per_row[i] = 64;
    config.rows[i] = 16;
  }
  _tile_loadconfig(&config);
}

constexpr std::int64_t kBlockBytes = 1024;  // one 64-code block of a panel

// Adds the sums d of panel `panel` x inputs tile `a` in group g to the
// running results acc (input i of the tile at acc + i * 16): the VNNI
// kernel's float step per input, in its order.
[[gnu::always_inline]] inline void add_group(const AmxPanels& panels, int panel, int a, const std::int32_t* d,
                                             std::int64_t groups, std::int64_t g, const float* q_scales,
                                             const float* sums, float* acc, std::int64_t acc_stride) {
  const __m512 sv = _mm512_loadu_ps(panels.scales[panel] + g * 16);
  const __m512 bv = _mm512_loadu_ps(panels.biases[panel] + g * 16);
#pragma GCC unroll 4
  for (int i = 0; i < 16; ++i) {
    const std::int64_t t = a * 16 + i;
    const __m512 qs = _mm512_set1_ps(q_scales[t * groups + g]), sum = _mm512_set1_ps(sums[t * groups + g]);
    float* o = acc + i * acc_stride;
    const __m512 dv = _mm512_cvtepi32_ps(_mm512_load_si512(d + i * 16));
    _mm512_store_ps(
        o, _mm512_add_ps(_mm512_load_ps(o), _mm512_fmadd_ps(_mm512_mul_ps(sv, qs), dv, _mm512_mul_ps(sum, bv))));
  }
}

// A tiles of inputs against B panels (j, j + 1 when B is 2) over whole
// rows. With `Bytes` (8-bit codes; B is then 1) the second code tile is
// panel j's low-nibble plane beside its high one: both are summed apart and
// the group's integer is sixteen times the high sums plus the low ones, as
// the VNNI kernel makes it (exact in int32: at most 512 x 255 x 128 a group).
// The running results stay in a block of this thread's over the groups, as
// the VNNI kernel keeps them in registers: the outputs' own rows lie a
// matrix's rows apart, and at such strides a block's lines share a few cache
// sets. Whole rows, not the VNNI kernel's blocks over the depth: the results
// go through memory at every pass (the tile unit holds no float sums), which
// cost more than the panels' and inputs' slices falling out of the
// first-level cache (measured: 10-15% faster than blocks of 1,024 codes, 1.6x
// faster than blocks of 256).
template <int A, int B, bool Bytes = false>
void tile_block(const AmxPanels& panels, int j, std::int64_t groups, std::int64_t group, const std::int8_t* q,
                std::int64_t cols, const float* q_scales, const float* sums) {
  static_assert(!Bytes || B == 1);
  // Code tiles per block: two panels, or one panel's two planes.
  constexpr int kCodes = Bytes ? 2 : B;
  const std::int64_t blocks = group / 64;
  alignas(64) std::int32_t d[4][256];
  // Input t of panel b at acc[(t * B + b) * 16], from zero as the VNNI
  // kernel's registers start.
  alignas(64) float acc[A * 16 * B * 16];
  for (int i = 0; i < A * 16 * B; ++i) _mm512_store_ps(acc + i * 16, _mm512_setzero_ps());
  for (std::int64_t g = 0; g < groups; ++g) {
    _tile_zero(0);
    if constexpr (kCodes == 2) _tile_zero(1);
    if constexpr (A == 2) _tile_zero(2);
    if constexpr (A == 2 && kCodes == 2) _tile_zero(3);
    for (std::int64_t k = 0; k < blocks; ++k) {
      const std::int8_t* x = q + g * group + k * 64;
      // 8-bit codes: a group's high-plane blocks, then its low-plane ones.
      const std::uint8_t* first = panels.codes[j] + ((Bytes ? 2 : 1) * g * blocks + k) * kBlockBytes;
      const std::uint8_t* second =
          Bytes ? first + blocks * kBlockBytes : panels.codes[j + B - 1] + (g * blocks + k) * kBlockBytes;
      _tile_loadd(4, x, cols);
      if constexpr (A == 2) _tile_loadd(5, x + 16 * cols, cols);
      _tile_loadd(6, first, 64);
      if constexpr (kCodes == 2) _tile_loadd(7, second, 64);
      // Signed inputs times unsigned codes, four per 32-bit sum: exact.
      _tile_dpbsud(0, 4, 6);
      if constexpr (kCodes == 2) _tile_dpbsud(1, 4, 7);
      if constexpr (A == 2) _tile_dpbsud(2, 5, 6);
      if constexpr (A == 2 && kCodes == 2) _tile_dpbsud(3, 5, 7);
    }
    _tile_stored(0, d[0], 64);
    if constexpr (kCodes == 2) _tile_stored(1, d[1], 64);
    if constexpr (A == 2) _tile_stored(2, d[2], 64);
    if constexpr (A == 2 && kCodes == 2) _tile_stored(3, d[3], 64);
    for (int a = 0; a < A; ++a) {
      if constexpr (Bytes) {
        std::int32_t* high = d[a * 2];
        for (int i = 0; i < 256; i += 16)
          _mm512_store_si512(high + i, _mm512_add_epi32(_mm512_slli_epi32(_mm512_load_si512(high + i), 4),
                                                        _mm512_load_si512(d[a * 2 + 1] + i)));
      }
      for (int b = 0; b < B; ++b)
        add_group(panels, j + b, a, d[a * 2 + b], groups, g, q_scales, sums, acc + (a * 16 * B + b) * 16, B * 16);
    }
  }
  for (int t = 0; t < A * 16; ++t)
    for (int b = 0; b < B; ++b)
      _mm512_storeu_ps(panels.out[j + b] + t * panels.out_stride[j + b], _mm512_load_ps(acc + (t * B + b) * 16));
}
}  // namespace

void amx_panel_products(const AmxPanels& panels, int bits, int tiles, std::int64_t groups, std::int64_t group,
                        const std::int8_t* q, std::int64_t cols, const float* q_scales, const float* sums) {
  // The configuration is per thread and the pool's threads run other
  // kernels between calls: set here, released at the end so the tile state
  // costs nothing at context switches in between.
  configure_tiles();
  int j = 0;
  if (bits == 8) {
    // One panel at a time: its two planes take the second panel's tiles.
    for (; j < panels.count; ++j) {
      if (tiles == 2) tile_block<2, 1, true>(panels, j, groups, group, q, cols, q_scales, sums);
      else tile_block<1, 1, true>(panels, j, groups, group, q, cols, q_scales, sums);
    }
  }
  for (; j + 2 <= panels.count; j += 2) {
    if (tiles == 2) tile_block<2, 2>(panels, j, groups, group, q, cols, q_scales, sums);
    else tile_block<1, 2>(panels, j, groups, group, q, cols, q_scales, sums);
  }
  if (j < panels.count) {
    if (tiles == 2) tile_block<2, 1>(panels, j, groups, group, q, cols, q_scales, sums);
    else tile_block<1, 1>(panels, j, groups, group, q, cols, q_scales, sums);
  }
  _tile_release();
}

double amx_int8_peak(std::int64_t rounds) {
  configure_tiles();
  alignas(64) std::int8_t inputs[1024];
  alignas(64) std::uint8_t codes[1024];
  for (int i = 0; i < 1024; ++i) {
    inputs[i] = static_cast<std::int8_t>(i % 7 - 3);
    codes[i] = static_cast<std::uint8_t>(i % 16);
  }
  _tile_loadd(4, inputs, 64);
  _tile_loadd(5, inputs, 64);
  _tile_loadd(6, codes, 64);
  _tile_loadd(7, codes, 64);
  _tile_zero(0);
  _tile_zero(1);
  _tile_zero(2);
  _tile_zero(3);
  for (std::int64_t r = 0; r < rounds; ++r) {
    _tile_dpbsud(0, 4, 6);
    _tile_dpbsud(1, 4, 7);
    _tile_dpbsud(2, 5, 6);
    _tile_dpbsud(3, 5, 7);
  }
  alignas(64) std::int32_t d[256];
  _tile_stored(0, d, 64);
  _tile_release();
  // 16 x 16 sums of 64 products per instruction, four per round.
  return static_cast<double>(rounds) * 4 * 16 * 16 * 64 + (d[0] == 0x7FFFFFFF ? 1 : 0);
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace nerrin
