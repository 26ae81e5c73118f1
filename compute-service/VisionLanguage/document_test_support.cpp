/*
 * Builds small image files and PDFs in memory, so tests need no binary fixtures. The raster
 * writers ask a pixel callback for the colour at (x, y), with y = 0 as the top row, pack the
 * answers into the layout the format wants and return the encoded bytes. JPEG, PNG, WebP, GIF and
 * TIFF go through their usual libraries, while BMP and PDF are laid out by hand. The writers keep
 * no state between calls; the order of calls inside each one follows what its library demands.
 */
#include "compute-service/VisionLanguage/document_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

namespace tolvane::vlm::testing {
namespace {

// The first six bytes are the prefix a JPEG APP1 segment needs; png() cuts them off. The
// orientation is narrowed to a single byte, which is ample for the Exif values 1 to 8.
Bytes littleEndianTiffOrientation(int orientation) {
  return {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
          static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
}

// libpng calls this many times for one file, so the data is appended to the Bytes that png()
// registered as the io pointer.
void appendToVector(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

}  // namespace

Bytes jpeg(int width, int height, const Pixel& pixel, int orientation, int quality) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and zero size, libjpeg allocates the output itself and may move it while
  // growing, so out and size are to be read only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also reset the quantisation
  // tables, so the quality comes after.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  if (orientation != 1) {
    const Bytes exif = littleEndianTiffOrientation(orientation);
    // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
    // Orientation 1 means upright and leaves the segment out altogether.
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < width; ++x) {
      const auto p = pixel(x, static_cast<int>(info.next_scanline));
      std::memcpy(row.data() + 3 * x, p.data(), 3);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Destroying the compressor does not release the memory destination's buffer, so it is copied
  // here and then freed with std::free.
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

Bytes png(int width, int height, const Pixel& pixel, int orientation,
          const std::function<std::uint8_t(int, int)>& alpha) {
  Bytes out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, appendToVector, nullptr);
  // An empty alpha function selects plain RGB; the row stride, the colour type and the fourth byte
  // below all follow from this one choice.
  const int channels = alpha ? 4 : 3;
  png_set_IHDR(p, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  Bytes exif;
  if (orientation != 1) {
    exif = littleEndianTiffOrientation(orientation);
    exif.erase(exif.begin(), exif.begin() + 6);  // eXIf carries the TIFF block alone
    // Must precede png_write_info, which writes the chunks that come before the pixels.
    png_set_eXIf_1(p, info, static_cast<png_uint_32>(exif.size()), exif.data());
  }
  png_write_info(p, info);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width * channels));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto c = pixel(x, y);
      std::memcpy(row.data() + x * channels, c.data(), 3);
      // With four channels, pixel x = 2 has its colour in bytes 8 to 10 and its alpha in byte 11.
      if (alpha) row[static_cast<std::size_t>(x * channels + 3)] = alpha(x, y);
    }
    png_write_row(p, row.data());
  }
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

// The encoding is lossy at quality 80, so decoded pixels only come near the callback's colours and
// tests should compare with a tolerance.
Bytes webp(int width, int height, const Pixel& pixel) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) std::memcpy(rgb.data() + (y * width + x) * 3, pixel(x, y).data(), 3);
  }
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 80, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Objects are numbered in the order they are written: 1 is the catalog, 2 the page tree, then page
// i takes 3 + 2i and its content stream 4 + 2i. Two pages are thus objects 3 and 5, with contents
// 4 and 6. Changing the order of the object() calls breaks these references.
Bytes pdf(int pages, int width, int height, const std::string& content) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    // The offset is taken before the body is appended, and the list's new length doubles as the
    // object's number, starting at 1.
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) {
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
           "] /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  const std::size_t xref = out.size();
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list.
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // Each cross-reference entry must be exactly 20 bytes, counting the space before the newline,
    // since readers find entries by multiplication.
    std::snprintf(line, sizeof(line), "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

namespace {

// giflib treats a return value other than the requested size as a failed write.
int appendGif(GifFileType* gif, const GifByteType* data, int size) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + size);
  return size;
}

}  // namespace

Bytes gif(int width, int height, const Pixel& pixel, bool interlaced) {
  std::map<std::array<std::uint8_t, 3>, int> palette;
  std::vector<GifPixelType> indices(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto colour = pixel(x, y);
      // The palette's size is read before the insertion, so the third new colour gets index 2; a
      // colour seen before keeps its old index.
      const auto [at, added] = palette.emplace(colour, static_cast<int>(palette.size()));
      // Checked before the index is narrowed to a byte, and before any giflib object exists that
      // would need releasing.
      if (palette.size() > 256) throw std::invalid_argument("a GIF fixture holds at most 256 colours");
      indices[static_cast<std::size_t>(y) * width + x] = static_cast<GifPixelType>(at->second);
    }
  std::vector<GifColorType> colours(256);
  for (const auto& [colour, index] : palette) colours[index] = {colour[0], colour[1], colour[2]};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  Bytes out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, appendGif, &error);
  EGifSetGifVersion(file, true);
  EGifPutScreenDesc(file, width, height, 8, 0, map);
  EGifPutImageDesc(file, 0, 0, width, height, interlaced, nullptr);
  std::vector<int> rows;
  if (interlaced) {
    // giflib writes lines in the order given and does not interlace by itself. For a height of 10
    // the four passes give rows 0 8, 4, 2 6, 1 3 5 7 9.
    for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
      for (int y = start; y < height; y += step) rows.push_back(y);
  } else {
    for (int y = 0; y < height; ++y) rows.push_back(y);
  }
  for (const int y : rows) EGifPutLine(file, indices.data() + static_cast<std::size_t>(y) * width, width);
  // Closing writes the trailer into out, so it has to happen before the return.
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

Bytes bmp(int width, int height, const Pixel& pixel) {
  // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes (15 + 3) /
  // 4 * 4 = 16. The padding stays zero from the fill below.
  const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + stride * static_cast<std::uint32_t>(height);
  Bytes out(size, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  out[26] = 1;
  out[28] = 24;
  put32(34, stride * static_cast<std::uint32_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto c = pixel(x, y);
      // A positive height in the header means bottom-up rows, so y = 0 lands in the last row of
      // the file. The channels are stored blue, green, red.
      std::uint8_t* p = out.data() + 54 + static_cast<std::size_t>(height - 1 - y) * stride + 3 * x;
      p[0] = c[2];
      p[1] = c[1];
      p[2] = c[0];
    }
  return out;
}

Bytes tiff(int width, int height, const Pixel& pixel) {
  char path[] = "/tmp/tv-fixture-XXXXXX";
  // mkstemp creates the file and fills in the unique name; the descriptor is closed because
  // libtiff opens the file by path.
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("no temporary file for the TIFF fixture");
  ::close(fd);
  TIFF* file = TIFFOpen(path, "w");
  TIFFSetField(file, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
  TIFFSetField(file, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
  TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, 1);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto c = pixel(x, y);
      std::copy(c.begin(), c.end(), row.begin() + 3 * x);
    }
    TIFFWriteScanline(file, row.data(), static_cast<std::uint32_t>(y), 0);
  }
  // Closing flushes the image directory, so the file is complete only after this and may then be
  // read back.
  TIFFClose(file);
  std::ifstream in(path, std::ios::binary);
  Bytes out{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(path);
  return out;
}

Bytes speckledPng(int width, int height, int speckles) {
  // One pixel in (width x height / 1000 / speckles) is black, by a hash of its place.
  const std::uint64_t cells = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  // For 1000 x 1000 pixels and 10 speckles this is 1,000,000 / 10,000 = 100, one black pixel in a
  // hundred. Asking for more than the image holds gives 1, which turns every pixel black; zero or
  // fewer speckles gives 0, a blank page.
  const std::uint64_t every = speckles > 0 ? std::max<std::uint64_t>(1, cells / (1000u * static_cast<std::uint64_t>(speckles))) : 0;
  return png(width, height, [every](int x, int y) {
    // The unsigned products wrap, so the pattern is the same on each run. Pixel (0, 0) hashes to 0
    // and is black whenever there are speckles.
    const std::uint32_t hash = (static_cast<std::uint32_t>(x) * 73'856'093u) ^ (static_cast<std::uint32_t>(y) * 19'349'663u);
    const bool black = every > 0 && hash % every == 0;
    const std::uint8_t v = black ? 0 : 255;
    return std::array<std::uint8_t, 3>{v, v, v};
  });
}

}  // namespace tolvane::vlm::testing
