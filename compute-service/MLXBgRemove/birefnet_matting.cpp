/*
 * Cuts the foreground out of one picture, from encoded bytes to an RGBA PNG. decode() probes the
 * header, enforces the size limits, decodes the pixels and turns them upright; run() then takes
 * that picture along two paths. One keeps the colours at full size, the other brings the picture
 * to the network's square, runs the network and scales its probabilities back. The two meet in
 * applyMatte(), whose result encodePNG() writes. No state is shared between calls, and the
 * failures detected here leave as MattingError.
 */
#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "compute-service/MLXBgRemove/birefnet_matting.h"
#include "compute-service/MLXBgRemove/birefnet_tensors.h"
#include "compute-service/VisionLanguage/vlm_document_decoder.h"
#include "platform/documents/exif_orientation.h"
#include "platform/documents/image_codecs.h"

namespace tolvane::birefnet {
namespace {

const char* mattingMessage(MattingError::Kind kind) {
  switch (kind) {
    case MattingError::Kind::undecodable: return "input_rejected: background-removal input is not a decodable image";
    case MattingError::Kind::tooLarge: return "input_rejected: background-removal input exceeds its pixel limit";
    case MattingError::Kind::encodeFailed: return "background-removal worker could not encode its PNG";
  }
  return "";
}

[[noreturn]] void fail(MattingError::Kind kind) { throw MattingError(kind); }

DecodedImage decodePNG(std::span<const std::uint8_t> data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) fail(MattingError::Kind::undecodable);
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    fail(MattingError::Kind::undecodable);
  }
  return out;
}

DecodedImage decodeOpaque(const vlm::ImageProbe& probe, std::span<const std::uint8_t> data) {
  vlm::DecodePlan plan;
  plan.decodedWidth = plan.targetWidth = probe.width;
  plan.decodedHeight = plan.targetHeight = probe.height;
  const vlm::RgbImage rgb = vlm::codec::decode(probe, plan, data);
  DecodedImage out;
  out.width = rgb.width;
  out.height = rgb.height;
  out.rgba.resize(static_cast<std::size_t>(rgb.width * rgb.height) * 4);
  for (std::size_t p = 0, n = static_cast<std::size_t>(rgb.width * rgb.height); p < n; ++p) {
    std::memcpy(&out.rgba[p * 4], &rgb.rgb[p * 3], 3);
    out.rgba[p * 4 + 3] = 255;
  }
  return out;
}

// Makes a picture stored with EXIF orientation `orientation` upright.
DecodedImage orient(DecodedImage stored, int orientation) {
  // Orientation 1 means already upright, and values outside 1 to 8 are treated the same. 5 to 8
  // involve a quarter turn, so width and height change places: 40×30 with orientation 6 becomes
  // 30×40.
  if (orientation <= 1 || orientation > 8) return stored;
  const bool swaps = orientation >= 5;
  return {swaps ? stored.height : stored.width, swaps ? stored.width : stored.height,
          vlm::uprightPixels(stored.rgba, stored.width, stored.height, 4, orientation)};
}

// Weights of one output index over the source: a triangle filter widened by
// the reduction factor, so a reduction averages every source pixel it covers.
struct FilterTaps {
  std::int64_t first = 0;
  std::vector<float> weights;
};

// Output i is centred at (i + 0.5)·scale in the source. Shrinking 4 to 2 gives scale and support
// 2; output 0 is centred at 1, takes pixels 0 to 2 with raw weights 0.75, 0.75, 0.25, and ends
// with about 0.43, 0.43, 0.14. When enlarging, support stays at 1, which is linear interpolation.
std::vector<FilterTaps> filterTaps(std::int64_t in, std::int64_t out) {
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  const double support = std::max(1.0, scale);
  std::vector<FilterTaps> taps(static_cast<std::size_t>(out));
  for (std::int64_t i = 0; i < out; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - support)));
    const std::int64_t hi = std::min<std::int64_t>(in, static_cast<std::int64_t>(std::ceil(centre + support)));
    FilterTaps& t = taps[static_cast<std::size_t>(i)];
    t.first = lo;
    double total = 0;
    std::vector<double> raw;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double d = std::abs((static_cast<double>(j) + 0.5 - centre) / support);
      raw.push_back(std::max(0.0, 1.0 - d));
      total += raw.back();
    }
    if (total <= 0) {
      raw.assign(1, 1.0);
      t.first = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, in - 1);
      total = 1;
    }
    // The window is cut off at the picture's edges, so dividing by the sum is what keeps a uniform
    // colour unchanged there.
    for (const double r : raw) t.weights.push_back(static_cast<float>(r / total));
  }
  return taps;
}

std::uint8_t toByte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// [1, inH, inW, C] → [1, outH, outW, C], bilinear with half-pixel centres.
at::Tensor resizeHalfPixel(const at::Tensor& t, std::int64_t outH, std::int64_t outW) {
  const auto axis = [](std::int64_t in, std::int64_t out) {
    std::vector<std::int64_t> i0(out), i1(out);
    std::vector<float> frac(out);
    for (std::int64_t i = 0; i < out; ++i) {
      // Clamping repeats the edge pixel: enlarging 2 to 4 gives s = 0, 0.25, 0.75, 1, where the
      // unclamped ends would be -0.25 and 1.25. Only two neighbours are read whatever the ratio,
      // so a reduction here does not average as filterTaps() does.
      const double s = std::clamp(static_cast<double>(in) / out * (i + 0.5) - 0.5, 0.0, static_cast<double>(in - 1));
      i0[i] = static_cast<std::int64_t>(std::floor(s));
      // At the last pixel both indices coincide, so a source one pixel wide or high works too.
      i1[i] = std::min(in - 1, i0[i] + 1);
      frac[i] = static_cast<float>(s - static_cast<double>(i0[i]));
    }
    return std::make_tuple(at::tensor(i0, at::kLong), at::tensor(i1, at::kLong), at::tensor(frac, at::kFloat));
  };
  const auto [r0, r1, rf] = axis(t.size(1), outH);
  const at::Tensor fr = rf.reshape({1, outH, 1, 1});
  const at::Tensor rows = t.index_select(1, r0) * (1 - fr) + t.index_select(1, r1) * fr;
  const auto [c0, c1, cf] = axis(t.size(2), outW);
  const at::Tensor fc = cf.reshape({1, 1, outW, 1});
  return rows.index_select(2, c0) * (1 - fc) + rows.index_select(2, c1) * fc;
}

}  // namespace

// The enumerator's position in Kind is also the numeric code handed to DomainError, so reordering
// Kind changes the codes.
MattingError::MattingError(Kind kind) : DomainError(kDomain, static_cast<int>(kind), mattingMessage(kind)), kind_(kind) {}

namespace matting {

DecodedImage decode(std::span<const std::uint8_t> data, std::int64_t maximumPixels, std::int64_t maximumSide) {
  vlm::ImageProbe probe;
  try {
    probe = vlm::probeImage(data);
  } catch (const vlm::DocumentInputError&) {
    fail(MattingError::Kind::undecodable);
  }
  // This has to come before the limit check, which divides by the height.
  if (probe.width <= 0 || probe.height <= 0) fail(MattingError::Kind::undecodable);
  // Dividing the limit instead of multiplying the sides cannot overflow. With 36,000,000 pixels
  // and height 6000 the quotient is 6000, so width 6000 passes and 6001 does not.
  if (probe.width > maximumSide || probe.height > maximumSide || maximumPixels / probe.height < probe.width)
    fail(MattingError::Kind::tooLarge);
  DecodedImage stored;
  try {
    // PNG has its own decoder because the other path yields three channels and would lose the
    // alpha.
    stored = probe.format == vlm::ImageFormat::png ? decodePNG(data) : decodeOpaque(probe, data);
  } catch (const vlm::DocumentInputError&) {
    fail(MattingError::Kind::undecodable);
  }
  // The limits were checked on the probed size, so they say nothing about pixels that arrive in
  // another size.
  if (stored.width != probe.width || stored.height != probe.height) fail(MattingError::Kind::undecodable);
  return orient(std::move(stored), probe.orientation);
}

std::vector<std::uint8_t> premultipliedRGBA(const DecodedImage& image, std::int64_t width, std::int64_t height) {
  const std::size_t pixels = static_cast<std::size_t>(image.width * image.height);
  std::vector<std::uint8_t> pre(pixels * 4);
  for (std::size_t p = 0; p < pixels; ++p) {
    const unsigned a = image.rgba[p * 4 + 3];
    // Colour is scaled by alpha before filtering so that transparent pixels lend no colour to
    // their neighbours. The +127 rounds to nearest: 128 at alpha 128 gives (16384 + 127) / 255 =
    // 64.
    for (int c = 0; c < 3; ++c) pre[p * 4 + c] = static_cast<std::uint8_t>((image.rgba[p * 4 + c] * a + 127) / 255);
    pre[p * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  if (width == image.width && height == image.height) return pre;
  // Separable: each output row gathers its source rows, each resampled across.
  const std::vector<FilterTaps> rows = filterTaps(image.height, height), cols = filterTaps(image.width, width);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width * height) * 4);
  // One source-wide row of floats, so rounding to bytes happens once, after both passes.
  std::vector<float> line(static_cast<std::size_t>(image.width) * 4);
  for (std::int64_t y = 0; y < height; ++y) {
    std::fill(line.begin(), line.end(), 0.0f);
    const FilterTaps& ty = rows[static_cast<std::size_t>(y)];
    for (std::size_t i = 0; i < ty.weights.size(); ++i) {
      const std::uint8_t* src = &pre[static_cast<std::size_t>((ty.first + static_cast<std::int64_t>(i)) * image.width) * 4];
      for (std::size_t k = 0; k < line.size(); ++k) line[k] += ty.weights[i] * static_cast<float>(src[k]);
    }
    for (std::int64_t x = 0; x < width; ++x) {
      const FilterTaps& tx = cols[static_cast<std::size_t>(x)];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < tx.weights.size(); ++i)
        for (int c = 0; c < 4; ++c)
          acc[c] += tx.weights[i] * line[static_cast<std::size_t>(tx.first + static_cast<std::int64_t>(i)) * 4 + c];
      for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(y * width + x) * 4 + c] = toByte(acc[c]);
    }
  }
  return out;
}

std::vector<std::uint8_t> straightRGBA(const DecodedImage& image) {
  // The round trip is lossy at low alpha, because few premultiplied levels remain: 10 at alpha 40
  // is stored as 2 and comes back as (510 + 20) / 40 = 13.
  std::vector<std::uint8_t> rgba = premultipliedRGBA(image, image.width, image.height);
  for (std::size_t p = 0; p < rgba.size(); p += 4) {
    const unsigned a = rgba[p + 3];
    // Alpha 0 has nothing to divide by and its colours are already 0; at 255 premultiplying
    // changed nothing.
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) rgba[p + c] = static_cast<std::uint8_t>(std::min(255u, (255u * rgba[p + c] + a / 2) / a));
  }
  return rgba;
}

namespace {

at::Tensor modelInputTensor(const DecodedImage& image) {
  // If either side exceeds 1024, both are brought to 1024 by the averaging filter, so a 2000×600
  // picture shrinks across and grows down. Otherwise it is enlarged in float. matte() undoes the
  // stretch by scaling back to the image's own sides.
  const bool large = image.width > kSide || image.height > kSide;
  const std::int64_t w = large ? kSide : image.width, h = large ? kSide : image.height;
  std::vector<std::uint8_t> bytes = premultipliedRGBA(image, w, h);
  // from_blob() only borrows the byte buffer, and the conversion to float makes the copy that
  // outlives it. Dropping alpha from premultiplied pixels leaves the picture as if drawn on black.
  at::Tensor t = at::from_blob(bytes.data(), {1, h, w, 4}, at::kByte).narrow(3, 0, 3).to(at::kFloat) / 255.0;
  if (!large) t = resizeHalfPixel(t, kSide, kSide);
  const at::Tensor mean = at::tensor(at::ArrayRef<float>(kMean, 3), at::kFloat);
  const at::Tensor std = at::tensor(at::ArrayRef<float>(kStd, 3), at::kFloat);
  return ((t - mean) / std).contiguous();
}

}  // namespace

std::vector<float> modelInput(const DecodedImage& image) {
  c10::InferenceMode inference;
  const at::Tensor t = modelInputTensor(image);
  return std::vector<float>(t.data_ptr<float>(), t.data_ptr<float>() + t.numel());
}

std::vector<std::uint8_t> matte(const DecodedImage& image, const Weights& weights) {
  c10::InferenceMode inference;
  const at::Tensor x = modelInputTensor(image);
  at::Tensor p = at::sigmoid(logits(x, weights));
  p = resizeHalfPixel(p, image.height, image.width).clamp(0, 1) * 255.0;
  // Conversion to bytes truncates, so rounding has to come first; flattening yields one byte per
  // pixel in row order.
  const at::Tensor bytes = at::round(p).to(at::kByte).reshape({-1}).contiguous();
  return std::vector<std::uint8_t>(bytes.data_ptr<std::uint8_t>(), bytes.data_ptr<std::uint8_t>() + bytes.numel());
}

std::int64_t applyMatte(std::vector<std::uint8_t>& rgba, std::span<const std::uint8_t> matte) {
  std::int64_t foreground = 0;
  // The loop follows the matte's length, so `rgba` needs four bytes for each matte entry; run()
  // compares the sizes before calling.
  for (std::size_t i = 0; i < matte.size(); ++i) {
    const unsigned product = static_cast<unsigned>(rgba[i * 4 + 3]) * matte[i];
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(product / 255);
    // The threshold equals 255·128, so a pixel counts exactly when its new alpha is at least 128.
    if (product >= 32'640) ++foreground;
  }
  return foreground;
}

std::string encodePNG(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width * height) * 4)
    fail(MattingError::Kind::encodeFailed);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size it needs; the second call writes the file and
  // sets `size` to the bytes used. Stride 0 means rows without padding.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0)
    fail(MattingError::Kind::encodeFailed);
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr))
    fail(MattingError::Kind::encodeFailed);
  png.resize(size);
  return png;
}

MattingOutput run(const DecodedImage& image, const Weights& weights) {
  std::vector<std::uint8_t> rgba = straightRGBA(image);
  const std::vector<std::uint8_t> m = matte(image, weights);
  if (m.size() != static_cast<std::size_t>(image.width * image.height)) fail(MattingError::Kind::encodeFailed);
  const std::int64_t foreground = applyMatte(rgba, m);
  MattingOutput out;
  out.png = encodePNG(rgba, image.width, image.height);
  out.width = image.width;
  out.height = image.height;
  // encodePNG() has already refused non-positive sides, so the divisor is not zero.
  out.foregroundFraction = static_cast<double>(foreground) / static_cast<double>(image.width * image.height);
  return out;
}

}  // namespace matting
}  // namespace tolvane::birefnet
