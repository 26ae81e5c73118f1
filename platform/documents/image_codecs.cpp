/*
 * Recognises, measures and decodes seven picture formats held in memory, each through its own
 * library, into 8-bit RGB. sniff picks the format from the leading bytes, probe reads size and
 * orientation from the headers, and decode produces pixels of the size a DecodePlan names. An EXIF
 * orientation is only reported by probe, not applied by decode. Input that a library cannot take
 * ends in a DocumentInputError; the libraries' structs sit in small owners, so the exception
 * releases them. Alpha channels are blended onto the plan's background by composeOnto.
 */
#include "platform/documents/image_codecs.h"

// libjpeg and libpng report errors by longjmp. The functions that call them
// hold no C++ object with a destructor in their own frame, so a jump out of
// the library skips nothing; buffers are allocated by their callers.
#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

// stb_image compiled here for its BMP reader alone, with no file access.
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop
#undef STB_IMAGE_IMPLEMENTATION

#include "platform/documents/exif_orientation.h"

namespace tolvane::vlm::codec {
namespace {

// The helpers that call setjmp only return false; their callers, which own the buffers, throw from
// here. Being noreturn, it can also end a function that has to return a value, as in probe and
// decode.
[[noreturn]] void refuse(const char* what) { throw DocumentInputError(what); }

// The prefix is measured by strlen and so ends at its first NUL; signatures with zero bytes need
// further tests, as sniff does for TIFF.
bool startsWith(std::span<const std::uint8_t> bytes, const char* prefix, std::size_t offset = 0) {
  const std::size_t n = std::strlen(prefix);
  return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, prefix, n) == 0;
}

// Straight alpha over an opaque grey level (the plan's background).
void composeOnto(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb, unsigned background) {
  for (std::size_t i = 0; i < pixels; ++i) {
    // The added 127 rounds to the nearest value. Alpha 255 gives the colour back exactly and alpha
    // 0 the background; black at alpha 128 over 255 gives (0 + 255 * 127 + 127) / 255 = 127.
    const unsigned a = rgba[4 * i + 3];
    for (int c = 0; c < 3; ++c) {
      rgb[3 * i + c] = static_cast<std::uint8_t>((rgba[4 * i + c] * a + background * (255 - a) + 127) / 255);
    }
  }
}

// Allocates width * height * 3 bytes without checking the sides. The decoders therefore compare
// the library's size with the plan's before they come here; WebP instead scales to the plan's
// size.
RgbImage blankImage(std::int64_t width, std::int64_t height) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(width * height * 3));
  return image;
}

// --- JPEG -------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and jpegErrorExit
  // casts it to the whole JpegError to reach `jump`.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump goes to the latest setjmp on this
// object, so each helper sets its own before it calls the library; one left by a finished helper
// would lead into a dead frame.
void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Silences the text only: libjpeg still counts its warnings, and jpegReadPixels relies on that
// count.
void jpegQuiet(j_common_ptr) {}

// Owns one decompressor through jpegReadHeader, jpegCalc and jpegReadPixels, in that order. It
// cannot be copied, since info.err points into this very object and both copies would destroy the
// same decompressor.
struct Jpeg {
  jpeg_decompress_struct info{};
  JpegError error{};
  bool created = false;
  Jpeg() = default;
  Jpeg(const Jpeg&) = delete;
  Jpeg& operator=(const Jpeg&) = delete;
  ~Jpeg() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// libjpeg's own working memory. A progressive or multi-scan JPEG keeps the
// coefficients of the whole stored picture, whatever the DCT scale: a few
// hundred bytes claiming 20,000 x 15,000 pixels asked for 600 MB. This is
// enough for a progressive photograph of about 85 megapixels; past it
// libjpeg stops with an error (it has no backing store) instead.
constexpr long kJpegWorkingMemory = 256L << 20;

bool jpegReadHeader(Jpeg& j, const std::uint8_t* data, std::size_t size) {
  // The error manager goes in before jpeg_create_decompress, which may already report an error
  // through it.
  j.info.err = jpeg_std_error(&j.error.manager);
  j.error.manager.error_exit = jpegErrorExit;
  j.error.manager.output_message = jpegQuiet;
  if (setjmp(j.error.jump)) return false;
  jpeg_create_decompress(&j.info);
  j.created = true;
  // Has to follow the creation, which is what sets up `mem`.
  j.info.mem->max_memory_to_use = kJpegWorkingMemory;
  // libjpeg keeps this pointer and makes no copy, so the input must outlive the decoding.
  jpeg_mem_src(&j.info, data, static_cast<unsigned long>(size));
  // Markers are dropped unless asked for before the header is read. APP1 is where EXIF lives, and
  // 0xFFFF keeps a segment of any length.
  jpeg_save_markers(&j.info, JPEG_APP0 + 1, 0xFFFF);
  return jpeg_read_header(&j.info, TRUE) == JPEG_HEADER_OK;
}

bool jpegIsCmyk(const Jpeg& j) { return j.info.jpeg_color_space == JCS_CMYK || j.info.jpeg_color_space == JCS_YCCK; }

// Sets scale and output colours and works out the output size without decoding, so that decodeJpeg
// can check it before allocating. At denominator 8 a side of 1001 pixels becomes 126, as libjpeg
// rounds up.
bool jpegCalc(Jpeg& j, int denominator) {
  if (setjmp(j.error.jump)) return false;
  j.info.scale_num = 1;
  j.info.scale_denom = static_cast<unsigned>(denominator);
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so these stay at four channels and
  // decodeJpeg finishes the conversion.
  j.info.out_color_space = jpegIsCmyk(j) ? JCS_CMYK : JCS_RGB;
  jpeg_calc_output_dimensions(&j.info);
  return true;
}

// Writes output_height rows, rowBytes apart, and `out` must hold them all. jpegCalc has to come
// first, as it settles the scale and the channels per pixel.
bool jpegReadPixels(Jpeg& j, std::uint8_t* out, std::size_t rowBytes) {
  if (setjmp(j.error.jump)) return false;
  jpeg_start_decompress(&j.info);
  while (j.info.output_scanline < j.info.output_height) {
    JSAMPROW row = out + static_cast<std::size_t>(j.info.output_scanline) * rowBytes;
    jpeg_read_scanlines(&j.info, &row, 1);
  }
  jpeg_finish_decompress(&j.info);
  // libjpeg fills what a truncated or damaged stream lacks with grey and
  // only warns: such a picture is not what the customer sent.
  return j.error.manager.num_warnings == 0;
}

int jpegOrientation(const Jpeg& j) {
  for (jpeg_saved_marker_ptr m = j.info.marker_list; m != nullptr; m = m->next) {
    const std::span<const std::uint8_t> data(m->data, m->data_length);
    // APP1 also carries other data, such as XMP, so segments without the Exif prefix are passed
    // over; the first one with it decides.
    if (m->marker == JPEG_APP0 + 1 && startsWith(data, "Exif")) return exifOrientation(data);
  }
  return 1;
}

ImageProbe probeJpeg(std::span<const std::uint8_t> bytes) {
  Jpeg j;
  if (!jpegReadHeader(j, bytes.data(), bytes.size())) refuse("the JPEG header is unreadable");
  return {ImageFormat::jpeg, j.info.image_width, j.info.image_height, jpegOrientation(j)};
}

RgbImage decodeJpeg(const DecodePlan& plan, std::span<const std::uint8_t> bytes) {
  Jpeg j;
  if (!jpegReadHeader(j, bytes.data(), bytes.size()) || !jpegCalc(j, plan.jpegScaleDenominator)) {
    refuse("the JPEG header is unreadable");
  }
  // The buffer is sized from the plan but filled by libjpeg's own dimensions, so a mismatch would
  // write past its end.
  if (j.info.output_width != plan.decodedWidth || j.info.output_height != plan.decodedHeight) {
    refuse("the JPEG decodes to an unexpected size");
  }
  RgbImage image = blankImage(plan.decodedWidth, plan.decodedHeight);
  const std::size_t pixels = image.rgb.size() / 3;
  if (!jpegIsCmyk(j)) {
    if (!jpegReadPixels(j, image.rgb.data(), static_cast<std::size_t>(plan.decodedWidth) * 3)) {
      refuse("the JPEG data is unreadable");
    }
    return image;
  }
  std::vector<std::uint8_t> cmyk(pixels * 4);
  if (!jpegReadPixels(j, cmyk.data(), static_cast<std::size_t>(plan.decodedWidth) * 4)) {
    refuse("the JPEG data is unreadable");
  }
  // Adobe writes CMYK inverted; others store ink amounts.
  const bool inverted = j.info.saw_Adobe_marker;
  // Brings both conventions to 255 meaning no ink, then multiplies each colour by black. Ink
  // amounts C = 55 and K = 155 become 200 and 100, and red is (200 * 100 + 127) / 255 = 78.
  for (std::size_t i = 0; i < pixels; ++i) {
    unsigned k = cmyk[4 * i + 3];
    if (!inverted) k = 255 - k;
    for (int c = 0; c < 3; ++c) {
      unsigned v = cmyk[4 * i + c];
      if (!inverted) v = 255 - v;
      image.rgb[3 * i + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
  return image;
}

// --- PNG --------------------------------------------------------------------

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
};

// libpng fetches its input through this. offset never passes size, so the subtraction cannot wrap;
// a request past the end goes to png_error, which jumps away and does not come back here.
void pngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->size - source->offset) png_error(png, "truncated");
  std::memcpy(out, source->data + source->offset, count);
  source->offset += count;
}

// Drops the message and jumps, because libpng demands that an error handler does not return.
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// Owns libpng's read and info structs. `source` lives here because libpng holds its address from
// pngReadInfo on; a copied object would read through the original's and free the same structs
// twice.
struct Png {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source{};
  Png() = default;
  Png(const Png&) = delete;
  Png& operator=(const Png&) = delete;
  // Copes with a pngReadInfo that stopped halfway: while `png` is null libpng does nothing, and a
  // missing info struct is not passed on.
  ~Png() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

bool pngReadInfo(Png& p, const std::uint8_t* data, std::size_t size) {
  p.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (p.png == nullptr) return false;
  p.info = png_create_info_struct(p.png);
  if (p.info == nullptr) return false;
  // Can only be armed now, as the jump buffer belongs to the struct created above. The later
  // helpers arm it anew, since jumping into a function that has returned is undefined.
  if (setjmp(png_jmpbuf(p.png))) return false;
  // Ancillary chunks are bounded too: a PNG may carry megabytes of text.
  png_set_chunk_cache_max(p.png, 256);
  png_set_chunk_malloc_max(p.png, 8u << 20);
  p.source = {data, size, 0};
  png_set_read_fn(p.png, &p.source, pngRead);
  png_read_info(p.png, p.info);
  return true;
}

// Expands every PNG colour type to 8-bit RGB or RGBA; returns the channels.
bool pngTransform(Png& p, int& channels) {
  if (setjmp(png_jmpbuf(p.png))) return false;
  // Palette colours become RGB, grey below 8 bits is widened and a tRNS chunk becomes alpha. The
  // next two calls cut 16-bit samples to 8 and make grey RGB, which leaves 3 or 4 channels.
  png_set_expand(p.png);
  png_set_strip_16(p.png);
  png_set_gray_to_rgb(p.png);
  png_set_interlace_handling(p.png);
  // Must follow all the transformations: only then does the info struct describe the rows as they
  // will be delivered, channel count included.
  png_read_update_info(p.png, p.info);
  channels = png_get_channels(p.png, p.info);
  return true;
}

// Takes pointers to all rows at once, because an interlaced PNG returns to the same rows in
// several passes.
bool pngReadRows(Png& p, png_bytepp rows) {
  if (setjmp(png_jmpbuf(p.png))) return false;
  png_read_image(p.png, rows);
  return true;
}

int pngOrientation(Png& p) {
  png_uint_32 size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(p.png, p.info, &size, &exif) == 0 || exif == nullptr) return 1;
  return exifOrientation({exif, size});
}

ImageProbe probePng(std::span<const std::uint8_t> bytes) {
  Png p;
  if (!pngReadInfo(p, bytes.data(), bytes.size())) refuse("the PNG header is unreadable");
  return {ImageFormat::png, png_get_image_width(p.png, p.info), png_get_image_height(p.png, p.info), pngOrientation(p)};
}

RgbImage decodePng(const DecodePlan& plan, std::span<const std::uint8_t> bytes) {
  Png p;
  int channels = 0;
  if (!pngReadInfo(p, bytes.data(), bytes.size()) || !pngTransform(p, channels)) refuse("the PNG header is unreadable");
  if (png_get_image_width(p.png, p.info) != plan.decodedWidth ||
      png_get_image_height(p.png, p.info) != plan.decodedHeight || (channels != 3 && channels != 4)) {
    refuse("the PNG decodes to an unexpected size");
  }
  const std::size_t width = static_cast<std::size_t>(plan.decodedWidth);
  const std::size_t height = static_cast<std::size_t>(plan.decodedHeight);
  RgbImage image = blankImage(plan.decodedWidth, plan.decodedHeight);
  std::vector<std::uint8_t> rgba(channels == 4 ? width * height * 4 : 0);
  // Without alpha the pixels are read straight into the result; with it they pass through a
  // four-channel buffer and are blended afterwards.
  std::uint8_t* target = channels == 4 ? rgba.data() : image.rgb.data();
  std::vector<png_bytep> rows(height);
  for (std::size_t y = 0; y < height; ++y) rows[y] = target + y * width * static_cast<std::size_t>(channels);
  if (!pngReadRows(p, rows.data())) refuse("the PNG data is unreadable");
  if (channels == 4) composeOnto(rgba.data(), width * height, image.rgb.data(), plan.background);
  return image;
}

// --- WebP -------------------------------------------------------------------

struct WebPDemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// The bitstream of the first frame: the whole file unless it is animated.
WebPData firstWebPFrame(std::span<const std::uint8_t> bytes, WebPDemuxer* demux) {
  WebPData whole{bytes.data(), bytes.size()};
  // A null demuxer also falls back to the whole file and leaves it to WebPGetFeatures to accept or
  // refuse the bytes.
  if (demux == nullptr || (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) == 0) return whole;
  WebPIterator frame;
  // Frames count from 1; 0 would ask for the last one.
  if (!WebPDemuxGetFrame(demux, 1, &frame)) return {nullptr, 0};
  WebPData fragment = frame.fragment;
  // The fragment points into the input bytes, not into the iterator, so it stays valid after this
  // release.
  WebPDemuxReleaseIterator(&frame);
  return fragment;
}

// For an animation the size is that of the first frame, the one decodeWebP decodes, not that of
// the canvas. EXIF belongs to the container, so it is looked up through the demuxer and not in the
// frame.
ImageProbe probeWebP(std::span<const std::uint8_t> bytes) {
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, WebPDemuxDeleter> demux(WebPDemux(&data));
  const WebPData frame = firstWebPFrame(bytes, demux.get());
  WebPBitstreamFeatures features;
  if (frame.bytes == nullptr || WebPGetFeatures(frame.bytes, frame.size, &features) != VP8_STATUS_OK) {
    refuse("the WebP header is unreadable");
  }
  int orientation = 1;
  WebPChunkIterator exif;
  if (demux && WebPDemuxGetChunk(demux.get(), "EXIF", 1, &exif)) {
    orientation = exifOrientation({exif.chunk.bytes, exif.chunk.size});
    WebPDemuxReleaseChunkIterator(&exif);
  }
  return {ImageFormat::webp, features.width, features.height, orientation};
}

RgbImage decodeWebP(const DecodePlan& plan, std::span<const std::uint8_t> bytes) {
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, WebPDemuxDeleter> demux(WebPDemux(&data));
  const WebPData frame = firstWebPFrame(bytes, demux.get());
  WebPDecoderConfig config;
  // The order of these tests matters: WebPInitDecoderConfig resets the whole config, so it has to
  // run before WebPGetFeatures fills config.input.
  if (frame.bytes == nullptr || !WebPInitDecoderConfig(&config) ||
      WebPGetFeatures(frame.bytes, frame.size, &config.input) != VP8_STATUS_OK) {
    refuse("the WebP header is unreadable");
  }
  const std::size_t width = static_cast<std::size_t>(plan.decodedWidth);
  const std::size_t height = static_cast<std::size_t>(plan.decodedHeight);
  // The decoder scales while it decodes, into our own buffer.
  if (plan.decodedWidth != config.input.width || plan.decodedHeight != config.input.height) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(width);
    config.options.scaled_height = static_cast<int>(height);
  }
  RgbImage image = blankImage(plan.decodedWidth, plan.decodedHeight);
  const bool alpha = config.input.has_alpha != 0;
  std::vector<std::uint8_t> rgba(alpha ? width * height * 4 : 0);
  // MODE_RGBA delivers colours not multiplied by alpha, which is what composeOnto expects.
  config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  // With external memory the decoder writes into our vectors and WebPFreeDecBuffer leaves them
  // alone. `stride` and `size` tell it how far it may write.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = alpha ? rgba.data() : image.rgb.data();
  config.output.u.RGBA.stride = static_cast<int>(width * (alpha ? 4 : 3));
  config.output.u.RGBA.size = alpha ? rgba.size() : image.rgb.size();
  const VP8StatusCode status = WebPDecode(frame.bytes, frame.size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) refuse("the WebP data is unreadable");
  if (alpha) composeOnto(rgba.data(), width * height, image.rgb.data(), plan.background);
  return image;
}

// --- HEIF -------------------------------------------------------------------

struct HeifContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
using HeifContext = std::unique_ptr<heif_context, HeifContextDeleter>;
using HeifHandle = std::unique_ptr<heif_image_handle, HeifHandleDeleter>;

// The primary image; libheif applies the container's rotation and mirroring
// itself, so the width and height are those of the upright picture. With
// `largestSide`, libheif refuses any image in the file (a grid's own output
// size above all, which the primary's header need not match) with a side
// past it, before allocating its pixels.
HeifHandle heifPrimary(std::span<const std::uint8_t> bytes, HeifContext& context, std::int64_t largestSide = 0) {
  context.reset(heif_context_alloc());
  if (!context) refuse("the HEIF file is unreadable");
  // The coded pictures may be padded past the shown size to whole coding
  // blocks (64 pixels at most) before the file's crop; libheif's limit is
  // exclusive.
  if (largestSide > 0) heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(largestSide + 64 + 1));
  // Parses in place: the context goes on pointing into `bytes`, which must outlive it.
  if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
      heif_error_Ok) {
    refuse("the HEIF file is unreadable");
  }
  heif_image_handle* handle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok || handle == nullptr) {
    refuse("the HEIF file has no primary image");
  }
  return HeifHandle(handle);
}

// Sets no limit of its own, so libheif's default applies. The orientation is 1 because libheif
// already turns the picture; any other value would have it turned twice.
ImageProbe probeHeif(std::span<const std::uint8_t> bytes) {
  HeifContext context;
  const HeifHandle handle = heifPrimary(bytes, context);
  return {ImageFormat::heif, heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()), 1};
}

RgbImage decodeHeif(const DecodePlan& plan, std::span<const std::uint8_t> bytes) {
  HeifContext context;
  const HeifHandle handle = heifPrimary(bytes, context, std::max(plan.decodedWidth, plan.decodedHeight));
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  heif_image* decoded = nullptr;
  if (heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
              .code != heif_error_Ok ||
      decoded == nullptr) {
    refuse("the HEIF data is unreadable");
  }
  const std::unique_ptr<heif_image, HeifImageDeleter> image(decoded);
  const std::size_t width = static_cast<std::size_t>(plan.decodedWidth);
  const std::size_t height = static_cast<std::size_t>(plan.decodedHeight);
  // The row copies below take their lengths from the plan, so the decoded picture, which need not
  // match its header, has to have exactly that size.
  if (heif_image_get_width(image.get(), heif_channel_interleaved) != plan.decodedWidth ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != plan.decodedHeight) {
    refuse("the HEIF image decodes to an unexpected size");
  }
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr) refuse("the HEIF data is unreadable");
  RgbImage out = blankImage(plan.decodedWidth, plan.decodedHeight);
  const std::size_t channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> row(alpha ? width * 4 : 0);
  for (std::size_t y = 0; y < height; ++y) {
    // Rows are `stride` bytes apart, which may be more than width * channels, so the plane cannot
    // be copied in one piece.
    const std::uint8_t* source = plane + y * static_cast<std::size_t>(stride);
    std::uint8_t* target = out.rgb.data() + y * width * 3;
    if (alpha) {
      std::memcpy(row.data(), source, width * channels);
      composeOnto(row.data(), width, target, plan.background);
    } else {
      std::memcpy(target, source, width * 3);
    }
  }
  return out;
}

// --- GIF (first frame) --------------------------------------------------------

struct MemorySource {
  // A read cursor over the caller's bytes for the GIF and TIFF callbacks; it owns nothing. offset
  // must stay at or below size, as read and tiffSeek keep it, or `size - offset` would wrap.
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
  // Near the end it hands out what is left, and then 0 bytes; the library sees a short read.
  std::size_t read(void* out, std::size_t n) {
    const std::size_t k = std::min(n, size - offset);
    std::memcpy(out, data + offset, k);
    offset += k;
    return k;
  }
};

int gifRead(GifFileType* gif, GifByteType* out, int n) {
  return static_cast<int>(static_cast<MemorySource*>(gif->UserData)->read(out, static_cast<std::size_t>(std::max(n, 0))));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifFile = std::unique_ptr<GifFileType, GifCloser>;

// Opened and read up to the first frame's descriptor; `transparent` is the
// frame's transparent colour index, -1 when it has none.
GifFile openGifFrame(MemorySource& source, int& transparent) {
  // `source` must outlive the returned file, since giflib goes on reading the pixels through it.
  int error = 0;
  GifFile gif(DGifOpen(&source, gifRead, &error));
  if (!gif) refuse("the GIF header is unreadable");
  transparent = -1;
  // Passes over extensions until the first image descriptor and leaves the file positioned at that
  // frame's pixel data. A GIF that ends before any image is refused.
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) refuse("the GIF data is unreadable");
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) refuse("the GIF data is unreadable");
      return gif;
    }
    if (type != EXTENSION_RECORD_TYPE) refuse("the GIF holds no image");
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) refuse("the GIF data is unreadable");
    // block[0] is the block's length, bit 0 of block[1] says whether there is a transparent index,
    // and block[4] is that index.
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 0x01) != 0)
      transparent = block[4];
    // An extension is a chain of sub-blocks that ends in null; it has to be read to its end before
    // the next record can be found.
    while (block != nullptr)
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) refuse("the GIF data is unreadable");
  }
}

ImageProbe probeGif(std::span<const std::uint8_t> bytes) {
  MemorySource source{bytes.data(), bytes.size(), 0};
  int transparent = -1;
  const GifFile gif = openGifFrame(source, transparent);
  // The frame's own size, which may be smaller than the logical screen; decodeGif checks the plan
  // against the same numbers.
  return {ImageFormat::gif, gif->Image.Width, gif->Image.Height, 1};
}

RgbImage decodeGif(const DecodePlan& plan, std::span<const std::uint8_t> bytes) {
  MemorySource source{bytes.data(), bytes.size(), 0};
  int transparent = -1;
  const GifFile gif = openGifFrame(source, transparent);
  if (gif->Image.Width != plan.decodedWidth || gif->Image.Height != plan.decodedHeight)
    refuse("the GIF decodes to an unexpected size");
  // A frame's own colour table takes precedence over the one shared by the file.
  const ColorMapObject* colours = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
  if (colours == nullptr) refuse("the GIF has no colour table");
  const auto width = static_cast<std::size_t>(plan.decodedWidth);
  const auto height = static_cast<std::size_t>(plan.decodedHeight);
  std::vector<GifPixelType> indices(width * height);
  // Interlaced frames store rows in four passes.
  std::vector<std::size_t> rows;
  if (gif->Image.Interlace) {
    // With 10 rows the file holds 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9. Reading each into
    // its place undoes the interlacing.
    for (const auto& [start, step] : {std::pair<std::size_t, std::size_t>{0, 8}, {4, 8}, {2, 4}, {1, 2}})
      for (std::size_t y = start; y < height; y += step) rows.push_back(y);
  } else {
    for (std::size_t y = 0; y < height; ++y) rows.push_back(y);
  }
  for (const std::size_t y : rows)
    if (DGifGetLine(gif.get(), indices.data() + y * width, static_cast<int>(width)) == GIF_ERROR)
      refuse("the GIF data is unreadable");
  RgbImage image = blankImage(plan.decodedWidth, plan.decodedHeight);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const int index = indices[i];
    std::uint8_t* out = image.rgb.data() + 3 * i;
    // Tested before the table is consulted, so a transparent index may even lie outside it.
    if (index == transparent) {
      out[0] = out[1] = out[2] = plan.background;
    } else if (index < colours->ColorCount) {
      out[0] = colours->Colors[index].Red;
      out[1] = colours->Colors[index].Green;
      out[2] = colours->Colors[index].Blue;
    } else {
      refuse("the GIF names a colour its table lacks");
    }
  }
  return image;
}

// --- TIFF (first page) ----------------------------------------------------------

tmsize_t tiffRead(thandle_t handle, void* out, tmsize_t n) {
  return static_cast<tmsize_t>(static_cast<MemorySource*>(handle)->read(out, static_cast<std::size_t>(std::max<tmsize_t>(n, 0))));
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<MemorySource*>(handle);
  std::size_t base = 0;
  if (whence == SEEK_CUR) base = source->offset;
  else if (whence == SEEK_END) base = source->size;
  // toff_t is unsigned, so a step back arrives as a huge number and the sum wraps to the right
  // place: 50 and -10 give 40.
  const std::size_t at = base + static_cast<std::size_t>(offset);
  // Only the cursor is clamped; the position asked for is still returned. Seeking to 500 in 100
  // bytes returns 500, and the next read yields 0 bytes.
  source->offset = std::min(at, source->size);
  return static_cast<toff_t>(at);
}
// Nothing to release: the bytes belong to the caller.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<toff_t>(static_cast<MemorySource*>(handle)->size); }
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

TiffFile openTiff(MemorySource& source) {
  // libtiff's messages would quote the customer's file into the service's log.
  static std::once_flag quiet;
  // The handlers are global to the process, so they are set once, by whichever thread opens a TIFF
  // first.
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  // In the mode, r opens for reading and m turns off memory mapping, so the data comes through
  // tiffRead. Opening also reads the first directory, hence the first page. `source` must outlive
  // the file.
  TiffFile tiff(TIFFClientOpen("image", "rm", &source, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                               tiffUnmap));
  if (!tiff) refuse("the TIFF header is unreadable");
  return tiff;
}

ImageProbe probeTiff(std::span<const std::uint8_t> bytes) {
  MemorySource source{bytes.data(), bytes.size(), 0};
  const TiffFile tiff = openTiff(source);
  std::uint32_t width = 0, height = 0;
  if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1)
    refuse("the TIFF header is unreadable");
  return {ImageFormat::tiff, width, height, 1};
}

RgbImage decodeTiff(const DecodePlan& plan, std::span<const std::uint8_t> bytes) {
  MemorySource source{bytes.data(), bytes.size(), 0};
  const TiffFile tiff = openTiff(source);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  // Checked before the raster is allocated. A missing field leaves its side at 0, which is
  // compared with the plan like any other size.
  if (width != plan.decodedWidth || height != plan.decodedHeight) refuse("the TIFF decodes to an unexpected size");
  char message[1024];
  if (TIFFRGBAImageOK(tiff.get(), message) != 1) refuse("the TIFF's pixel layout is not supported");
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  // One 32-bit word a pixel. ORIENTATION_TOPLEFT below puts the top row first, as the other
  // decoders do; libtiff's plain RGBA call would start at the bottom.
  std::vector<std::uint32_t> raster(pixels);
  // Stops at the first damaged strip or tile instead of filling it in.
  if (TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1) != 1)
    refuse("the TIFF data is unreadable");
  std::vector<std::uint8_t> rgba(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    // The TIFFGet macros take the channels out of the word by shifting, so the result does not
    // depend on the machine's byte order.
    rgba[4 * i] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    rgba[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    rgba[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    rgba[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  RgbImage image = blankImage(plan.decodedWidth, plan.decodedHeight);
  composeOnto(rgba.data(), pixels, image.rgb.data(), plan.background);
  return image;
}

// --- BMP ----------------------------------------------------------------------

std::uint32_t littleEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Put together byte by byte, so neither alignment nor the host's byte order matters. The caller
  // makes sure that at + 4 bytes exist.
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

ImageProbe probeBmp(std::span<const std::uint8_t> bytes) {
  // stb takes the length as an int. decodeBmp casts it the same way without a check of its own,
  // and it does not repeat the row check below either, so a BMP must be probed before it is
  // decoded.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) refuse("the BMP is too large");
  int width = 0, height = 0, components = 0;
  if (stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &components) != 1)
    refuse("the BMP header is unreadable");
  // stb reads past the end as zeros: uncompressed rows must all be there,
  // which needs the header that says how they are laid out. The old 12-byte
  // header (OS/2) is refused rather than decoded unchecked.
  if (bytes.size() < 34 || littleEndian32(bytes, 14) < 40) refuse("the BMP's header is of an unsupported old form");
  {
    const std::uint32_t offset = littleEndian32(bytes, 10);
    const std::uint32_t bits = bytes[28] | static_cast<std::uint32_t>(bytes[29]) << 8;
    const std::uint32_t compression = littleEndian32(bytes, 30);
    // Only uncompressed and bit-field pixels are decoded: any other value
    // (RLE, embedded JPEG or PNG, garbage) would be read as pixels that are
    // not there.
    if (compression != 0 && compression != 3) refuse("the BMP's compression is not supported");
    {
      // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, and (72 + 31) / 32
      // * 4 = 12 bytes. Two such rows starting at offset 54 need a file of 78 bytes.
      const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
      if (bytes.size() < offset + stride * static_cast<std::uint64_t>(height)) refuse("the BMP data ends early");
    }
  }
  return {ImageFormat::bmp, width, height, 1};
}

RgbImage decodeBmp(const DecodePlan& plan, std::span<const std::uint8_t> bytes) {
  int width = 0, height = 0, components = 0;
  struct Free {
    void operator()(stbi_uc* p) const { stbi_image_free(p); }
  };
  // Asking for 4 channels gives RGBA whatever the file stores, so a single path through
  // composeOnto serves every BMP.
  const std::unique_ptr<stbi_uc, Free> rgba(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &components, 4));
  if (!rgba) refuse("the BMP data is unreadable");
  if (width != plan.decodedWidth || height != plan.decodedHeight) refuse("the BMP decodes to an unexpected size");
  RgbImage image = blankImage(plan.decodedWidth, plan.decodedHeight);
  composeOnto(rgba.get(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height), image.rgb.data(),
              plan.background);
  return image;
}

}  // namespace

// A match only names the format; whether the picture is whole is for probe and decode to find out.
// Empty or unknown input gives nullopt.
std::optional<ImageFormat> sniff(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return ImageFormat::jpeg;
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  // RIFF wraps other kinds of file too, so the form name at offset 8 has to match as well.
  if (startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8)) return ImageFormat::webp;
  // Only what libheif calls supported counts; other files in the same container go on to the tests
  // below.
  if (bytes.size() >= 12 && heif_check_filetype(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 64))) ==
                                heif_filetype_yes_supported) {
    return ImageFormat::heif;
  }
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) return ImageFormat::gif;
  if (startsWith(bytes, "II*") || startsWith(bytes, "MM")) {
    // Completes the signature with the zero bytes that startsWith cannot compare: II 42 0 or MM 0
    // 42.
    if (bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[3] == 0) || (bytes[0] == 'M' && bytes[2] == 0 && bytes[3] == 42)))
      return ImageFormat::tiff;
  }
  // Two letters are weak evidence, so this test comes last.
  if (startsWith(bytes, "BM") && bytes.size() >= 26) return ImageFormat::bmp;
  return std::nullopt;
}

ImageProbe probe(ImageFormat format, std::span<const std::uint8_t> bytes) {
  // There is no default case, so a compiler can warn when a new format lacks its branch; the
  // refusal at the end catches values outside the enum.
  switch (format) {
    case ImageFormat::jpeg:
      return probeJpeg(bytes);
    case ImageFormat::png:
      return probePng(bytes);
    case ImageFormat::webp:
      return probeWebP(bytes);
    case ImageFormat::heif:
      return probeHeif(bytes);
    case ImageFormat::gif:
      return probeGif(bytes);
    case ImageFormat::bmp:
      return probeBmp(bytes);
    case ImageFormat::tiff:
      return probeTiff(bytes);
  }
  refuse("unknown image format");
}

// Takes only the format from the probe; the sizes come from the plan, which has to be made for
// these same bytes.
RgbImage decode(const ImageProbe& probe, const DecodePlan& plan, std::span<const std::uint8_t> bytes) {
  switch (probe.format) {
    case ImageFormat::jpeg:
      return decodeJpeg(plan, bytes);
    case ImageFormat::png:
      return decodePng(plan, bytes);
    case ImageFormat::webp:
      return decodeWebP(plan, bytes);
    case ImageFormat::heif:
      return decodeHeif(plan, bytes);
    case ImageFormat::gif:
      return decodeGif(plan, bytes);
    case ImageFormat::bmp:
      return decodeBmp(plan, bytes);
    case ImageFormat::tiff:
      return decodeTiff(plan, bytes);
  }
  refuse("unknown image format");
}

}  // namespace tolvane::vlm::codec
