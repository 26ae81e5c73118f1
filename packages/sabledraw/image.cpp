/*
 * Converts between encoded PNG or JPEG bytes and packed 8-bit pixels, and between model floats and
 * pixels. Reading tries PNG first and JPEG second, checks the header's size before making room for
 * pixels, and may then resample to edges the autoencoder accepts. The codec helpers report failure
 * as false, which the Image methods turn into ImageError; JPEG library errors reach them through a
 * long jump, so those helpers own no objects with destructors. Saving encodes the whole picture in
 * memory before the target file is touched.
 */
#include "packages/sabledraw/image.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <system_error>

#include "packages/sabledraw/bounded_file.h"
#include "platform/files/atomic_write.h"
#include "platform/unicode/unicode.h"

namespace tolvane::sabledraw {
namespace {

const char* imageErrorMessage(ImageError::Kind kind) {
  switch (kind) {
    case ImageError::Kind::failedToSave: return "Failed to save the image to the specified location.";
    case ImageError::Kind::unableToOpen: return "Unable to open the image file.";
    case ImageError::Kind::notFinite: return "The generated image holds values that are not finite numbers.";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new kind lacks a message.
  return "image error";
}

// Rows run top to bottom without padding, so pixel (x, y) starts at (y * width + x) * 3. A failed
// decode may leave this partly filled; the JPEG attempt that follows a failed PNG one sets all
// three fields again.
struct RgbPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// At the limit of 8192 on both edges, an RGB buffer takes 201,326,592 bytes, which still fits a
// 32-bit int.
bool edgesAcceptable(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= kMaximumImageEdge && height <= kMaximumImageEdge;
}

bool decodePNG(const std::string& bytes, RgbPicture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  if (!edgesAcceptable(image.width, image.height)) {
    // A successful begin leaves the library holding read state, which normally goes away in the
    // finish call. Leaving before that has to free it here.
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows. With no background given, the library blends
  // transparent pixels onto what the buffer already holds; the resize filled it with zeros, so
  // transparency turns black.
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

// The base must stay the first member: the library only knows a pointer to it, and jpegErrorExit
// casts that pointer back to the whole struct to find the jump target.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// The library requires that this handler does not return. The jump is valid only while the
// function that called setjmp is still running.
void jpegErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->jump, 1);
}

void jpegSilence(j_common_ptr, int) {}

// Errors jump back to the caller's setjmp instead of ending the process;
// warnings are not printed.
jpeg_error_mgr* jpegErrors(JpegErrorManager& errors) {
  // The standard handlers are filled in first, since this call would overwrite the two
  // replacements below. The returned pointer refers into errors, which must therefore outlive the
  // codec struct.
  jpeg_std_error(&errors.base);
  errors.base.error_exit = jpegErrorExit;
  errors.base.emit_message = jpegSilence;
  return &errors.base;
}

// Only trivially destructible objects live between setjmp and the calls that
// may jump back to it; the pixel buffer belongs to the caller.
bool decodeJPEG(const std::string& bytes, RgbPicture& picture) {
  jpeg_decompress_struct info{};
  JpegErrorManager errors{};
  // The error handlers are attached before the decompressor is created, because creation itself
  // can already report an error.
  info.err = jpegErrors(errors);
  // setjmp returns 0 on the direct call and 1 after a jump from jpegErrorExit. Since info starts
  // zeroed, destroying it is valid even if creation failed early.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !edgesAcceptable(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // The output colour space has to be set after the header is read, which chooses a default, and
  // before decompression starts. Greyscale files are expanded to RGB; a conversion the library
  // does not offer, such as from CMYK, ends in the error jump.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  picture.width = static_cast<int>(info.output_width);
  picture.height = static_cast<int>(info.output_height);
  picture.rgb.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3);
  while (info.output_scanline < info.output_height) {
    // The library advances output_scanline with each row it delivers, so the row's address is
    // worked out anew every time round.
    JSAMPROW row = picture.rgb.data() + static_cast<std::size_t>(info.output_scanline) * picture.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// Stretches the picture to width x height, sampling at pixel centres.
std::vector<std::uint8_t> resizeBilinear(const RgbPicture& in, int width, int height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
  const float sx = static_cast<float>(in.width) / static_cast<float>(width);
  const float sy = static_cast<float>(in.height) / static_cast<float>(height);
  for (int y = 0; y < height; ++y) {
    // Pixel centres lie at half positions, hence the two shifts by 0.5. Shrinking 4 rows to 2
    // samples at 0.5 and 2.5, the averages of rows 0 and 1 and of rows 2 and 3. Enlarging 2 to 4
    // would start at -0.25, which the clamp moves to 0.
    const float fy = std::clamp((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f, static_cast<float>(in.height - 1));
    const int y0 = static_cast<int>(fy);
    // On the last row there is no neighbour below, so the row is paired with itself; its weight wy
    // is 0 there anyway.
    const int y1 = std::min(y0 + 1, in.height - 1);
    const float wy = fy - static_cast<float>(y0);
    for (int x = 0; x < width; ++x) {
      const float fx = std::clamp((static_cast<float>(x) + 0.5f) * sx - 0.5f, 0.0f, static_cast<float>(in.width - 1));
      const int x0 = static_cast<int>(fx);
      const int x1 = std::min(x0 + 1, in.width - 1);
      const float wx = fx - static_cast<float>(x0);
      for (int c = 0; c < 3; ++c) {
        const auto at = [&](int yy, int xx) {
          return static_cast<float>(in.rgb[(static_cast<std::size_t>(yy) * in.width + xx) * 3 + c]);
        };
        const float top = at(y0, x0) * (1 - wx) + at(y0, x1) * wx;
        const float bottom = at(y1, x0) * (1 - wx) + at(y1, x1) * wx;
        // Rounding to the nearest value avoids the darkening that plain truncation would bring,
        // and the clamp absorbs tiny float overshoots.
        out[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::lround(std::clamp(top * (1 - wy) + bottom * wy, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

}  // namespace

// The enumerator's number becomes the error code within the domain, so reordering the kinds would
// change the codes callers see.
ImageError::ImageError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), imageErrorMessage(kind)), kind_(kind) {}

Image::Image(int height, int width, int channels, std::vector<std::uint8_t> data)
    : height_(height), width_(width), channels_(channels), data_(std::move(data)) {
  // The edges are tested before the product, because a negative edge would turn into a huge
  // unsigned number. The test reads data_ since the argument has already been moved from.
  if (height <= 0 || width <= 0 || (channels != 3 && channels != 4) ||
      data_.size() != static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * channels)
    throw std::invalid_argument("an image is [height, width, 3 or 4] bytes");
}

std::pair<int, int> fittedImageSize(int width, int height, std::optional<int> maximumEdge) {
  if (maximumEdge) {
    const float m = static_cast<float>(*maximumEdge);
    const float longer = static_cast<float>(std::max(width, height));
    // Rounding keeps the longer edge at the requested value despite float error; a result of 511
    // instead of 512 would be cut down to 448. For 1000 x 600 and an edge of 512, the sizes are
    // 512 x 307, cut to 512 x 256.
    width = static_cast<int>(std::round(m / longer * static_cast<float>(width)));
    height = static_cast<int>(std::round(m / longer * static_cast<float>(height)));
  }
  return {width - width % 64, height - height % 64};
}

Image Image::fromFile(const std::filesystem::path& file, std::optional<int> maximumEdge) {
  std::string bytes;
  try {
    bytes = readBoundedFile(file, kMaximumImageFileBytes);
  } catch (const BoundedFileError&) {
    throw ImageError(ImageError::Kind::unableToOpen);
  }
  RgbPicture picture;
  if (!decodePNG(bytes, picture) && !decodeJPEG(bytes, picture)) throw ImageError(ImageError::Kind::unableToOpen);
  // Below 64 the cut would leave nothing, and above the maximum edge the enlarged picture would
  // exceed the limit that decoding enforces.
  if (maximumEdge && (*maximumEdge < 64 || *maximumEdge > static_cast<int>(kMaximumImageEdge)))
    throw ImageError(ImageError::Kind::unableToOpen);
  const auto [width, height] = fittedImageSize(picture.width, picture.height, maximumEdge);
  // A long, narrow picture can lose its short edge: 2000 x 100 scaled to 512 gives 512 x 26, and
  // 26 is cut to 0.
  if (width < 64 || height < 64) throw ImageError(ImageError::Kind::unableToOpen);
  if (width == picture.width && height == picture.height) return Image(height, width, 3, std::move(picture.rgb));
  // Scaling and cutting happen in one resampling from the original pixels. The cut squeezes the
  // picture slightly instead of cropping it.
  return Image(height, width, 3, resizeBilinear(picture, width, height));
}

Image Image::decode(const std::string& bytes) {
  if (bytes.size() > kMaximumImageFileBytes) throw ImageError(ImageError::Kind::unableToOpen);
  RgbPicture picture;
  if (!decodePNG(bytes, picture) && !decodeJPEG(bytes, picture)) throw ImageError(ImageError::Kind::unableToOpen);
  return Image(picture.height, picture.width, 3, std::move(picture.rgb));
}

Image Image::fromUnitFloats(int height, int width, std::span<const float> values) {
  if (height <= 0 || width <= 0 || values.size() != static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 3)
    throw std::invalid_argument("decoded values are not [height, width, 3]");
  std::vector<std::uint8_t> bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // This must come before the clamp, which lets NaN through, and lround has no defined result
    // for it. Of the finite values, 0.5 becomes 127.5 and rounds to 128, while 1.2 is clamped to
    // 255.
    if (!std::isfinite(v)) throw ImageError(ImageError::Kind::notFinite);
    bytes[i] = static_cast<std::uint8_t>(std::lround(std::clamp(v * 255.0f, 0.0f, 255.0f)));
  }
  return Image(height, width, 3, std::move(bytes));
}

std::vector<std::uint8_t> Image::rgba(std::uint8_t fill) const {
  if (channels_ == 4) return data_;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(height_) * width_ * 4);
  for (std::size_t p = 0, n = static_cast<std::size_t>(height_) * width_; p < n; ++p) {
    std::memcpy(&out[p * 4], &data_[p * 3], 3);
    out[p * 4 + 3] = fill;
  }
  return out;
}

std::vector<std::uint8_t> Image::rgb() const {
  if (channels_ == 3) return data_;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(height_) * width_ * 3);
  for (std::size_t p = 0, n = static_cast<std::size_t>(height_) * width_; p < n; ++p)
    std::memcpy(&out[p * 3], &data_[p * 4], 3);
  return out;
}

std::vector<std::uint8_t> Image::encodePNG() const {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width_);
  image.height = static_cast<png_uint_32>(height_);
  const std::vector<std::uint8_t> pixels = rgb();
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer the library only reports the size needed. The second call writes the bytes
  // and updates size, to which the vector is then trimmed.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    throw ImageError(ImageError::Kind::failedToSave);
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr))
    throw ImageError(ImageError::Kind::failedToSave);
  bytes.resize(size);
  return bytes;
}

namespace {

// Owns the buffer that the JPEG library allocates with malloc, hence free rather than delete. It
// lives in encodeJPEG(), outside the function that may be jumped back into, so its destructor is
// not skipped.
struct JpegOutput {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegOutput() { std::free(buffer); }
};

bool compressJPEG(const std::uint8_t* rgb, int width, int height, int quality, JpegOutput& output) {
  jpeg_compress_struct info{};
  JpegErrorManager errors{};
  info.err = jpegErrors(errors);
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &output.buffer, &output.size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set before this call. They also reset the
  // quality, so the requested quality has to follow.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgb) + static_cast<std::size_t>(info.next_scanline) * width * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  // Finishing flushes the remaining data and stores the final buffer address and size in output,
  // which is not complete before this call.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::vector<std::uint8_t> Image::encodeJPEG(int quality) const {
  JpegOutput output;
  // The temporary from rgb() lives until the end of this full expression, so its pointer stays
  // valid throughout the compression.
  if (!compressJPEG(rgb().data(), width_, height_, quality, output)) throw ImageError(ImageError::Kind::failedToSave);
  return std::vector<std::uint8_t>(output.buffer, output.buffer + output.size);
}

void Image::save(const std::filesystem::path& file) const {
  const std::string extension = unicode::toLower(file.extension().string());
  std::vector<std::uint8_t> bytes;
  // A path without an extension is written as PNG under exactly the name given; no extension is
  // added.
  if (extension.empty() || extension == ".png") {
    bytes = encodePNG();
  } else if (extension == ".jpg" || extension == ".jpeg") {
    bytes = encodeJPEG();
  } else {
    throw ImageError(ImageError::Kind::failedToSave);
  }
  try {
    // By now the encoding has succeeded, so an encoding error leaves an existing target as it was.
    // The mode lets the owner write and everyone read.
    files::writeFileAtomically(file, bytes, 0644);
  } catch (const std::system_error&) {
    throw ImageError(ImageError::Kind::failedToSave);
  }
}

}  // namespace tolvane::sabledraw
