/*
 * Turns checkpoint kernels, processor settings and pixels into the inputs of a vision tower. The
 * settings reader fills the rescale, mean and std that the patch builder applies to each pixel.
 * The patch builder and the rotary tables compute grid positions with the same formula, so row i
 * of one belongs to entry i of the other; change the visiting order in both or in neither.
 */
#include "engine/vision/preprocessing.h"

#include <cmath>

#include "engine/core/error.h"
#include "engine/core/linear.h"

namespace nerrin::vision {

std::vector<float> still_patch_weights(const Checkpoint& checkpoint, const std::string& name, std::int64_t out,
                                       std::int64_t patch, std::int64_t temporal) {
  const TensorView& view = checkpoint.get(name);
  const std::vector<std::int64_t> first{out, 3, temporal, patch, patch};
  const std::vector<std::int64_t> last{out, temporal, patch, patch, 3};
  if (view.shape != first && view.shape != last) fail("nerrin: " + name + ": unexpected shape");
  // The two layouts coincide only when `temporal` and `patch` are both 3. The shape then cannot
  // tell which axis is colour, so the load is refused instead of risking a scrambled kernel.
  if (first == last) fail("nerrin: " + name + ": the kernel's layout is ambiguous");
  const bool channels_last = view.shape == last;
  const std::int64_t plane = patch * patch;
  std::vector<float> result(static_cast<std::size_t>(out * 3 * plane), 0.0f);
  if (temporal < 1) return result;
  std::vector<float> kernel(static_cast<std::size_t>(out * 3 * temporal * plane));
  load_vector(checkpoint, name, static_cast<std::int64_t>(kernel.size()), kernel.data());
  for (std::int64_t o = 0; o < out; ++o) {
    for (std::int64_t c = 0; c < 3; ++c) {
      for (std::int64_t yx = 0; yx < plane; ++yx) {
        double sum = 0;
        for (std::int64_t t = 0; t < temporal; ++t) {
          // Both formulas find the same (output, colour, frame, pixel) element. For out 0, colour
          // 1, frame 1, pixel 2 with 2 frames and a plane of 4, channels-last gives (4 + 2) * 3 +
          // 1 = 19 and channels-first gives (2 + 1) * 4 + 2 = 14.
          std::int64_t at = channels_last ? (((o * temporal + t) * plane + yx) * 3 + c)
                                          : (((o * 3 + c) * temporal + t) * plane + yx);
          sum += kernel[static_cast<std::size_t>(at)];
        }
        result[static_cast<std::size_t>((o * 3 + c) * plane + yx)] = static_cast<float>(sum);
      }
    }
  }
  return result;
}

const Json* processor_setting(const Json& primary, const Json* override_settings, const char* key) {
  if (override_settings != nullptr) {
    if (const Json* v = override_settings->find(key)) return v;
  }
  return primary.find(key);
}

namespace {

void read_triple(const Json& primary, const Json* override_settings, const std::string& source, const char* key,
                 float (&out)[3]) {
  const Json* v = processor_setting(primary, override_settings, key);
  // An absent or null setting leaves `out` as it was, so the caller must store its defaults first.
  if (v == nullptr || v->kind == Json::Kind::Null) return;
  if (v->kind != Json::Kind::Array || v->array.size() != 3) {
    fail("nerrin: " + source + ": " + key + " must have 3 values");
  }
  for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(v->array[static_cast<std::size_t>(i)].as_number());
}

}  // namespace

void read_clip_normalization(const Json& primary, const std::string& source, float& rescale, float (&mean)[3],
                             float (&std)[3], const Json* override_settings) {
  const Json* do_rescale = processor_setting(primary, override_settings, "do_rescale");
  const Json* factor = processor_setting(primary, override_settings, "rescale_factor");
  // An explicit false beats any `rescale_factor`; a value that is not a boolean is ignored and the
  // factor is tried next.
  if (do_rescale != nullptr && do_rescale->kind == Json::Kind::Bool && !do_rescale->boolean) {
    rescale = 1.0f;
  } else if (factor != nullptr && factor->kind == Json::Kind::Number) {
    rescale = static_cast<float>(factor->number);
  } else {
    rescale = static_cast<float>(1.0 / 255.0);
  }
  const Json* normalize = processor_setting(primary, override_settings, "do_normalize");
  // Mean 0 and std 1 make the normalization an identity. The early return means `image_mean` and
  // `image_std` are not even read when it is off.
  if (normalize != nullptr && normalize->kind == Json::Kind::Bool && !normalize->boolean) {
    for (int i = 0; i < 3; ++i) {
      mean[i] = 0.0f;
      std[i] = 1.0f;
    }
    return;
  }
  const float clip_mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
  const float clip_std[3] = {0.26862954f, 0.26130258f, 0.27577711f};
  for (int i = 0; i < 3; ++i) {
    mean[i] = clip_mean[i];
    std[i] = clip_std[i];
  }
  read_triple(primary, override_settings, source, "image_mean", mean);
  read_triple(primary, override_settings, source, "image_std", std);
}

std::vector<float> rgb_patch_rows(const Image& image, std::int32_t patch, std::int32_t merge, float rescale,
                                  const float (&mean)[3], const float (&std)[3]) {
  if (patch <= 0 || merge <= 0) return {};
  check_image_bytes(image);
  // Integer division drops partial patches at the right and bottom edges: a 30 x 29 image with
  // patch 14 gives a 2 x 2 grid.
  const std::int64_t rows = image.height / patch;
  const std::int64_t cols = image.width / patch;
  const std::int64_t area = static_cast<std::int64_t>(patch) * patch;
  std::vector<float> out(static_cast<std::size_t>(rows * cols * 3 * area), 0.0f);
  if (rows * cols == 0) return out;
  const std::int64_t window = static_cast<std::int64_t>(merge) * merge;
  const std::int64_t windows_per_row = cols / merge;
  float* dst = out.data();
  for (std::int64_t i = 0; i < rows * cols; ++i) {
    // Finds the grid position of the i-th patch. On a 4 x 4 grid with merge 2, patch 6 is place 2
    // of window 1, so py = 0 + 1 = 1 and px = 2 + 0 = 2. When both grid sides are multiples of
    // `merge`, each patch is visited once.
    const std::int64_t in_window = i % window;
    const std::int64_t w = i / window;
    const std::int64_t py = (windows_per_row > 0 ? w / windows_per_row : 0) * merge + in_window / merge;
    const std::int64_t px = (windows_per_row > 0 ? w % windows_per_row : 0) * merge + in_window % merge;
    for (int c = 0; c < 3; ++c) {
      for (std::int64_t y = 0; y < patch; ++y) {
        // Pixels are interleaved RGB, so the pointer starts at channel c and steps by 3, while
        // `dst` simply advances and so writes one colour plane after another.
        const std::uint8_t* src =
            image.bytes.data() + ((py * patch + y) * image.width + px * patch) * 3 + c;
        for (std::int64_t x = 0; x < patch; ++x) {
          *dst++ = std::fma(static_cast<float>(src[x * 3]), rescale, -mean[c]) / std[c];
        }
      }
    }
  }
  return out;
}

void axial_rope_tables(std::int32_t rows, std::int32_t columns, std::int32_t merge, std::int32_t dim, float* cosine,
                       float* sine) {
  if (static_cast<std::int64_t>(rows) * columns < 1 || dim < 2 || merge < 1) return;
  const int q = dim / 4;
  const int h = dim / 2;
  std::vector<double> freq(static_cast<std::size_t>(q));
  // With dim 8 there are q = 2 frequencies, 1 and 1 / 10000^(2/4) = 0.01, so a position's four
  // angles are y, 0.01y, x and 0.01x.
  for (int i = 0; i < q; ++i) freq[static_cast<std::size_t>(i)] = 1.0 / std::pow(10000.0, 2.0 * i / h);
  const std::int64_t window = static_cast<std::int64_t>(merge) * merge;
  const std::int64_t windows_per_row = columns / merge;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(rows) * columns; ++i) {
    const std::int64_t in_window = i % window;
    const std::int64_t w = i / window;
    const double y = static_cast<double>((windows_per_row > 0 ? w / windows_per_row : 0) * merge + in_window / merge);
    const double x = static_cast<double>((windows_per_row > 0 ? w % windows_per_row : 0) * merge + in_window % merge);
    for (int j = 0; j < h; ++j) {
      const double angle = freq[static_cast<std::size_t>(q > 0 ? j % q : 0)] * (j < q ? y : x);
      cosine[j] = static_cast<float>(std::cos(angle));
      sine[j] = static_cast<float>(std::sin(angle));
    }
    cosine += h;
    sine += h;
  }
}

}  // namespace nerrin::vision
