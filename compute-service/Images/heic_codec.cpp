/*
 * Encodes one 8-bit interleaved RGB picture into a HEIC file held in memory. The picture is copied
 * row by row into a libheif image, encoded into a libheif context, and the finished context is
 * then written out through a callback that fills a string. Each libheif status goes through one
 * helper that turns a failure into std::runtime_error, and the context, encoder and image sit in
 * owning pointers so that such a throw still releases them.
 */
#include "compute-service/Images/heic_codec.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <libheif/heif.h>

namespace tolvane::images {
namespace {

void check(const heif_error& error, const char* step) {
  if (error.code != heif_error_Ok)
    throw std::runtime_error(std::string("HEIC ") + step + ": " + (error.message ? error.message : "failed"));
}

// May be called more than once per file, so it appends; `userdata` is the string whose address
// encodeHEIC gives to heif_context_write.
heif_error appendTo(heif_context*, const void* data, size_t size, void* userdata) {
  static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

std::string encodeHEIC(const vlm::RgbImage& image, int quality) {
  if (image.width <= 0 || image.height <= 0 || image.width > 65'535 || image.height > 65'535 ||
      image.rgb.size() != static_cast<std::size_t>(image.width * image.height * 3))
    throw std::runtime_error("HEIC: not an RGB picture");
  // The check above bounds both sides at 65,535, so narrowing to int loses nothing.
  const int w = static_cast<int>(image.width);
  const int h = static_cast<int>(image.height);

  const std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
  if (!context) throw std::runtime_error("HEIC: no context");
  heif_encoder* rawEncoder = nullptr;
  check(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder), "encoder");
  const std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder, heif_encoder_release);
  // x265 reports every frame on stderr otherwise; a customer's picture is not the service's log.
  heif_encoder_set_logging_level(encoder.get(), 0);
  check(heif_encoder_set_lossy_quality(encoder.get(), quality), "quality");

  heif_image* rawPicture = nullptr;
  check(heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawPicture), "image");
  const std::unique_ptr<heif_image, decltype(&heif_image_release)> picture(rawPicture, heif_image_release);
  check(heif_image_add_plane(picture.get(), heif_channel_interleaved, w, h, 8), "plane");
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
  // Rows may be padded, so `stride` can exceed w * 3; that is why the copy below goes row by row.
  if (plane == nullptr || stride < w * 3) throw std::runtime_error("HEIC: no plane");
  for (int y = 0; y < h; ++y)
    std::memcpy(plane + static_cast<std::ptrdiff_t>(y) * stride, image.rgb.data() + static_cast<std::size_t>(y) * w * 3,
                static_cast<std::size_t>(w) * 3);

  heif_image_handle* handle = nullptr;
  check(heif_context_encode_image(context.get(), picture.get(), encoder.get(), nullptr, &handle), "encoding");
  // The encoded image stays in the context, so the handle can go before writing.
  heif_image_handle_release(handle);

  std::string bytes;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = appendTo;
  check(heif_context_write(context.get(), &writer, &bytes), "writing");
  return bytes;
}

}  // namespace tolvane::images
