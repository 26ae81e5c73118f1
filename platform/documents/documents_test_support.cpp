/*
 * Makes test inputs in memory and offers small helpers to judge results and to reach files and the
 * shell. Ordinary pages are drawn with cairo and collected through a stream callback as PNG or PDF
 * bytes; extreme PDFs are assembled as numbered text objects, with QPDF's pipeline compressing
 * large streams. In those hand-built PDFs the references are mostly literal numbers, so the order
 * in which objects are added is part of each document's correctness.
 */
#include "platform/documents/documents_test_support.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace tolvane::documents::testing {
namespace {

// Cairo may deliver its output in several pieces, so each call appends. The closure must point to
// a Bytes that outlives the writing.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<Bytes*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

constexpr char kFont[] = "DejaVu Sans";

// Draws `text` with its baseline at (x, y), rotated about that point, and
// returns the box of its ink in device pixels.
DrawnLine drawLine(cairo_t* cr, const std::string& text, double x, double y, double degrees) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // Cairo's positive angles turn clockwise on a surface whose y axis points down; the minus sign
  // makes positive degrees turn the text counterclockwise.
  cairo_rotate(cr, -degrees * M_PI / 180.0);
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  cairo_move_to(cr, 0, 0);
  cairo_show_text(cr, text.c_str());
  // The ink rectangle's four corners, taken to device space.
  double xs[4] = {e.x_bearing, e.x_bearing + e.width, e.x_bearing, e.x_bearing + e.width};
  // Bearings are measured from the baseline origin with y downwards, so ink above the baseline has
  // a negative y_bearing.
  double ys[4] = {e.y_bearing, e.y_bearing, e.y_bearing + e.height, e.y_bearing + e.height};
  DrawnLine line{text, 1e9, 1e9, -1e9, -1e9};
  // Once the text is rotated, which corner is outermost depends on the angle, so all four are
  // compared. The conversion has to happen before cairo_restore, while the translation and
  // rotation still apply.
  for (int i = 0; i < 4; ++i) {
    double dx = xs[i], dy = ys[i];
    cairo_user_to_device(cr, &dx, &dy);
    line.left = std::min(line.left, dx);
    line.right = std::max(line.right, dx);
    line.top = std::min(line.top, dy);
    line.bottom = std::max(line.bottom, dy);
  }
  cairo_restore(cr);
  return line;
}

// A PDF body written object by object with a correct cross-reference table.
class RawPdf {
 public:
  // Returns the object's number, which starts at 1. Adding an empty string reserves a number that
  // set() can fill in later, once the objects it refers to are known.
  int add(std::string object) {
    objects_.push_back(std::move(object));
    return static_cast<int>(objects_.size());
  }
  void set(int number, std::string object) { objects_[static_cast<std::size_t>(number - 1)] = std::move(object); }
  // Writes the objects in number order and notes the byte offset of each just before it is
  // written, since the cross-reference table needs exact positions. `root` is the catalog's object
  // number.
  Bytes finish(int root) const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The table also holds an entry for object 0, the head of the free list, hence one more than
    // the number of objects here and in /Size.
    out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
    char entry[32];
    for (const std::size_t offset : offsets) {
      // An entry must be exactly 20 bytes long: ten offset digits, five generation digits, the
      // type letter, two separating spaces and a two-byte line end. Readers rely on this to jump
      // straight to an object's entry.
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
      out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + std::to_string(root) +
           " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return Bytes(out.begin(), out.end());
  }

 private:
  std::vector<std::string> objects_;
};

// /Length counts the data alone; the line break before endstream is not part of it.
std::string stream(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string deflate(std::size_t zeros) {
  Pl_Buffer buffer("compressed");
  Pl_Flate flate("flate", &buffer, Pl_Flate::a_deflate);
  const std::string block(1 << 20, '\0');
  // Feeds the compressor from one 1 MiB block, so the uncompressed zeros are never held in full;
  // the last write is cut to whatever remains.
  for (std::size_t written = 0; written < zeros; written += block.size()) {
    flate.write(reinterpret_cast<const unsigned char*>(block.data()), std::min(block.size(), zeros - written));
  }
  // The compressor holds back data until it is finished, so the buffer can be taken only after
  // this call.
  flate.finish();
  auto data = buffer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

}  // namespace

std::string DrawnPage::text() const {
  std::string out;
  const std::size_t rows = (lines.size() - 1) / 2;
  for (std::size_t i = 0; i < rows; ++i) out += lines[i].text + "\n" + lines[rows + i].text + "\n";
  return out + lines.back().text;
}

DrawnPage drawTwoColumnPage(double degrees) {
  DrawnPage page;
  page.width = 1700;
  page.height = 1100;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, page.width, page.height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 40);
  const std::vector<std::string> left = {"Quarterly harvest report", "Barley yields rose sharply",
                                         "while wheat held steady", "across northern farms"};
  const std::vector<std::string> right = {"Weather notes for June", "Rain arrived two weeks late",
                                          "soil moisture recovered", "before the final cut"};
  for (std::size_t i = 0; i < left.size(); ++i) {
    page.lines.push_back(drawLine(cr, left[i], 80, 140 + 90.0 * static_cast<double>(i), 0));
  }
  for (std::size_t i = 0; i < right.size(); ++i) {
    // The right column's baselines start at 185, midway between the left column's 140 and 230, so
    // from top to bottom the lines alternate between the columns, as text() lists them.
    page.lines.push_back(drawLine(cr, right[i], 920, 185 + 90.0 * static_cast<double>(i), 0));
  }
  // Just this line takes the caller's angle, and it must be added last because text() treats the
  // final entry as the closing line.
  page.lines.push_back(drawLine(cr, "Signed by the county surveyor", 300, 900, degrees));
  cairo_surface_flush(surface);
  cairo_surface_write_to_png_stream(surface, appendBytes, &page.png);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return page;
}

// Gives each line a band 120 pixels high with its baseline 75 pixels down: three lines make a
// picture 360 high with baselines at 75, 195 and 315.
Bytes drawLines(const std::vector<std::string>& lines) {
  const int height = 120 * static_cast<int>(lines.size());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1400, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 40);
  for (std::size_t i = 0; i < lines.size(); ++i) drawLine(cr, lines[i], 60, 75 + 120.0 * static_cast<double>(i), 0);
  cairo_surface_flush(surface);
  Bytes png;
  cairo_surface_write_to_png_stream(surface, appendBytes, &png);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return png;
}

// Makes one page per inner list, and an empty list still yields a blank page. Width and height are
// in points; lines are not wrapped, so text beyond the page edge is not visible.
Bytes textPdf(const std::vector<std::vector<std::string>>& pages, double width, double height) {
  Bytes out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(appendBytes, &out, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 18);
  for (const auto& lines : pages) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      cairo_move_to(cr, 72, 100 + 30.0 * static_cast<double>(i));
      cairo_show_text(cr, lines[i].c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing the surface writes the rest of the PDF through appendBytes, so `out` is a complete
  // document only from here on.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

Bytes encryptedCopy(const Bytes& pdf) {
  QPDF source;
  // QPDF reads from the caller's memory rather than a copy, so `pdf` has to stay alive until the
  // writer is done.
  source.processMemoryFile("source", reinterpret_cast<const char*>(pdf.data()), pdf.size());
  QPDFWriter writer(source);
  writer.setOutputMemory();
  writer.setR6EncryptionParameters("", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return Bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
}

Bytes deeplyNestedPdf() {
  RawPdf pdf;
  const int catalog = pdf.add("");
  const int pages = pdf.add("");
  // Builds 2000 arrays, one inside the other, around a single 0. The page points to them as object
  // 4, so `deep` must be the fourth object added.
  const std::string deep = std::string(2000, '[') + "0" + std::string(2000, ']');
  const int page = pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Deep 4 0 R >>");
  pdf.add(deep);
  pdf.set(catalog, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  return pdf.finish(catalog);
}

Bytes hundredThousandPagePdf(bool distinctPages, bool declaresCount) {
  RawPdf pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("");
  std::string kids;
  constexpr int kPages = 100'000;
  // Without distinct pages, the one page object 3 is listed 100,000 times in /Kids; with them,
  // objects 3 to 100,002 are separate pages. When `declaresCount` is false, /Count says 1 although
  // /Kids still holds them all.
  const int shared = distinctPages ? 0 : pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 20] >>");
  for (int i = 0; i < kPages; ++i) {
    const int page = distinctPages ? pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 20] >>") : shared;
    kids += std::to_string(page) + " 0 R ";
  }
  pdf.set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(declaresCount ? kPages : 1) + " >>");
  return pdf.finish(catalog);
}

Bytes hugeImagePdf() {
  RawPdf pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.add(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 5 0 R >> >> "
      "/Contents 4 0 R >>");
  // The matrix stretches the image's unit square over the full 612 x 792 page, so drawing the page
  // needs the image. This stream must be object 4 and the image object 5.
  pdf.add(stream("", "q 612 0 0 792 0 0 cm /Im1 Do Q"));
  // 64 MiB of zeros stand for the first rows; the image claims 10 gigapixels.
  pdf.add(
      stream("/Type /XObject /Subtype /Image /Width 100000 /Height 100000 /ColorSpace /DeviceGray "
             "/BitsPerComponent 8 /Filter /FlateDecode",
             deflate(64u << 20)));
  return pdf.finish(catalog);
}

Bytes hugeContentPdf() {
  RawPdf pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.add(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
      "/Contents 4 0 R >>");
  // Puts 80 MiB of one letter into a single show-text operator; such repetition compresses to a
  // small fraction of that, so the file stays far smaller than the content it unpacks to.
  const std::string text = "BT /F1 12 Tf 72 700 Td (" + std::string(80u << 20, 'a') + ") Tj ET";
  Pl_Buffer buffer("compressed");
  Pl_Flate flate("flate", &buffer, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  flate.finish();
  auto data = buffer.getBufferSharedPointer();
  pdf.add(
      stream("/Filter /FlateDecode", std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize())));
  pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return pdf.finish(catalog);
}

// Edit distance between the two texts in code points, divided by the reference's length. "cat"
// against "cart" needs one insertion, so the rate is 1 / 4 = 0.25. Extra text can push it above 1:
// "abc" against "a" gives 2.
double characterErrorRate(const std::string& recognised, const std::string& reference) {
  const auto points = [](const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // The mask strips the length bits from the lead byte. For the bytes C3 A9, 0xC3 & 0x1F is 3,
      // and adding the next six bits gives 3 * 64 + 41 = 233, one character. The input is taken to
      // be valid UTF-8.
      char32_t value = n == 1 ? c : c & (0xFF >> (n + 1));
      for (int k = 1; k < n && i + k < text.size(); ++k) value = (value << 6) | (text[i + k] & 0x3F);
      out.push_back(value);
      i += n;
    }
    return out;
  };
  const std::u32string a = points(recognised);
  const std::u32string b = points(reference);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // A single row serves the whole table: row[j] still holds the previous row's value, row[j -
      // 1] already the current one, and `diagonal` keeps the previous row's left neighbour, which
      // has been overwritten.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  // An empty reference can't be divided by, so it scores 0 when nothing was recognised and 1
  // otherwise.
  return b.empty() ? (a.empty() ? 0.0 : 1.0) : static_cast<double>(row[b.size()]) / static_cast<double>(b.size());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An empty file yields empty bytes, while one that can't be opened throws.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns just the standard output. A command that can't be started gives an empty text, and the
// exit status is dropped, so callers can't tell failure from silence. The redirection is appended
// to the end, so in a pipeline it covers the last command alone.
std::string commandOutput(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

}  // namespace tolvane::documents::testing
