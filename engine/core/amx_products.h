#pragma once

// Panel products of 4- and 8-bit codes on 8-bit inputs through the CPU's
// tile matrix unit (AMX-INT8): used by the AVX-512 VNNI set for products of
// many inputs (prompts), where the 512-bit kernel is bound by its
// multiply-adds.
// The tile unit makes each group's exact integer sums; the float steps
// after it are the VNNI kernel's, in the same order, so every result equals
// that kernel's bit for bit.

#include <cstdint>

namespace nerrin {

#if defined(__x86_64__)
// Whether this CPU runs the VNNI set, has AMX-TILE and AMX-INT8, and the
// system lets this process use the tile registers (asked once; Linux grants
// them only on request).
bool amx_kernels_run();

// Unpacked 16-row panels (the VNNI set's layout: per 32 codes, eight steps
// of 16 rows x 4 codes, 64 bytes each; 8-bit codes as a group's high nibbles,
// then its low ones), and where their results go.
struct AmxPanels {
  const std::uint8_t* const* codes;  // panel j's groups, group g at g * group / 64 * 1024 * (bits / 4)
  const float* const* scales;        // panel j's scales, group g's 16 at g * 16
  const float* const* biases;        // likewise
  float* const* out;                 // input t's 16 results of panel j at out[j] + t * out_stride[j]
  const std::int64_t* out_stride;
  int count;  // panels
};

// Inputs [0, 16 * tiles) (tiles 1 or 2) against every panel of `bits`-bit
// codes (4 or 8) over whole rows of `group` codes a group, a multiple of 64:
// input t at q + t * cols, its group g's scale and sum at q_scales /
// sums[t * groups + g]. Writes the results.
void amx_panel_products(const AmxPanels& panels, int bits, int tiles, std::int64_t groups, std::int64_t group,
                        const std::int8_t* q, std::int64_t cols, const float* q_scales, const float* sums);

// A tight loop of the tile unit's 8-bit multiply-add for `rounds` rounds;
// returns the multiply-adds made.
double amx_int8_peak(std::int64_t rounds);
#endif

}  // namespace nerrin
