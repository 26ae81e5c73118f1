/*
 * Turns an encrypted-channel payload's decoded documents into pictures, runs one OpenCV or ZBar
 * analysis over them and returns the findings as JSON bytes. Control enters at execute, which
 * decodes, picks an analysis by runtime id and measures the time. An analysis hands perImage a
 * callback that fills one findings record from a grey copy of the picture, and document wraps the
 * records with engine name and usage. Rectangles and document outlines share quads, which yields
 * its shapes largest first; both callers depend on that order. The small structs describe their
 * own JSON through toJson, and places are divided by the picture's size on the way in.
 */
#include "compute-service/VisionAnalysis/vision_analysis_worker.h"

#include <zbar.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/saliency.hpp>

#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/VisionAnalysis/gray_picture.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/json/record_mapping.h"
#include "platform/unicode/unicode.h"

namespace tolvane::vision {
namespace {

using contracts::Json;
using Error = XPCVisionAnalysisContractError;

// Pictures within this many pixels keep their size: detectors see them as sent.
constexpr std::int64_t kPixelBudget = vlm::kMaxDecodedPixels;
// PDF pages are drawn at 200 dots per inch (a US letter page: 1700 x 2200).
constexpr double kPdfPixelsPerPoint = 200.0 / 72.0;

// Cancellation leaves as an exception, so a cancelled call returns no partial result. perImage
// asks between pictures; a detector already at work on one runs to its end.
void checkCancelled(const exec::CancelToken& cancel) {
  if (cancel.isCancelled()) throw exec::CancellationError();
}

// ---- The result documents: every place and size is a fraction of the picture's.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("x", r.x);
      io.required("y", r.y);
      io.required("width", r.width);
      io.required("height", r.height);
    });
  }
};
// Divides pixels by the picture's size, which must not be zero. In a 400 x 300 picture the box
// (60, 50, 240, 170) becomes x 0.15, y 0.167, width 0.6, height 0.567.
Box box(double x, double y, double w, double h, const cv::Size& size) {
  return {x / size.width, y / size.height, w / size.width, h / size.height};
}
Box box(const cv::Rect2d& r, const cv::Size& size) { return box(r.x, r.y, r.width, r.height, size); }

// A point travels as [x, y].
std::vector<double> point(const cv::Point2d& p, const cv::Size& size) { return {p.x / size.width, p.y / size.height}; }

// A face, a salient region: where, and how sure.
struct Region {
  Box bbox;
  double confidence = 0;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("bbox", r.bbox);
      io.required("confidence", r.confidence);
    });
  }
};

// ZBar reports no probability here, so confidence keeps the fixed 1.0. Data that is not valid
// UTF-8 cannot go into a JSON string; the code is still listed with its place, without payload.
struct Barcode {
  std::string symbology;
  Box bbox;
  double confidence = 1.0;
  std::optional<std::string> payload;  // absent unless the data is UTF-8
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("symbology", r.symbology);
      io.required("bbox", r.bbox);
      io.required("confidence", r.confidence);
      io.optional("payload", r.payload);
    });
  }
};

// The members run bottom-left before bottom-right, whereas Quad goes round the shape clockwise.
// Code that fills this by position, as quadItem does, has to swap the last two.
struct Corners {
  std::vector<double> topLeft, topRight, bottomLeft, bottomRight;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("top_left", r.topLeft);
      io.required("top_right", r.topRight);
      io.required("bottom_left", r.bottomLeft);
      io.required("bottom_right", r.bottomRight);
    });
  }
};

// A rectangle or a document outline.
struct QuadItem {
  Box bbox;
  double confidence = 0;
  Corners corners;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("bbox", r.bbox);
      io.required("confidence", r.confidence);
      io.required("corners", r.corners);
    });
  }
};

// What one image showed; `image` counts from 1.
struct FaceFindings {
  std::size_t image = 0;
  std::vector<Region> faces;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("image", r.image);
      io.required("faces", r.faces);
      // The count is taken from the list at encoding time, so the two cannot disagree; the other
      // findings with a count do the same.
      io.required("face_count", r.faces.size());
      // A constant: the cascade gives boxes and no landmarks, and the field stays in the document
      // for its readers.
      io.required("landmark_faces", 0);
    });
  }
};
struct BarcodeFindings {
  std::size_t image = 0;
  std::vector<Barcode> barcodes;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("image", r.image);
      io.required("barcodes", r.barcodes);
      io.required("barcode_count", r.barcodes.size());
    });
  }
};
// perImage builds a findings record as {number, {}}, so `image` has to stay the first member and a
// list the second; `objects` then starts empty by default.
struct SaliencyFindings {
  std::size_t image = 0;
  std::vector<Region> attention;
  std::vector<Region> objects;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("image", r.image);
      io.required("attention", r.attention);
      io.required("objects", r.objects);
    });
  }
};
struct RectangleFindings {
  std::size_t image = 0;
  std::vector<QuadItem> rectangles;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("image", r.image);
      io.required("rectangles", r.rectangles);
      io.required("rectangle_count", r.rectangles.size());
    });
  }
};
struct DocumentFindings {
  std::size_t image = 0;
  std::vector<QuadItem> documents;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("image", r.image);
      io.required("documents", r.documents);
      io.required("document_count", r.documents.size());
    });
  }
};

struct ImageUsage {
  std::size_t images = 0;
  Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) { io.required("images", r.images); });
  }
};
// The envelope shared by the analyses. It has no toJson of its own: document passes
// mapAnalysisResult to the encoder instead.
template <class Findings>
struct AnalysisResult {
  std::string object;
  std::string engine;
  std::vector<Findings> results;
  ImageUsage usage;
};
constexpr auto mapAnalysisResult = [](auto& io, auto& r) {
  io.required("object", r.object);
  io.required("engine", r.engine);
  io.required("results", r.results);
  io.required("usage", r.usage);
};

template <class Findings>
Json document(std::string_view object, std::string_view engine, std::vector<Findings> results) {
  // Read before the move below: the braces are evaluated from left to right, so by the time usage
  // is filled the vector has already been handed over.
  const std::size_t images = results.size();
  return record_mapping::encode(
      AnalysisResult<Findings>{std::string(object), std::string(engine), std::move(results), {images}},
      mapAnalysisResult);
}

// One record per image, in order, numbered from 1.
template <class Findings, class PerImage>
std::vector<Findings> perImage(const std::vector<vlm::RgbImage>& images, const exec::CancelToken& cancel,
                               const PerImage& analyse) {
  std::vector<Findings> results;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Asked before the picture is analysed, so a token cancelled in advance stops the call before
    // the first detector runs.
    checkCancelled(cancel);
    Findings item{i + 1, {}};
    analyse(images[i], item);
    results.push_back(std::move(item));
  }
  return results;
}

// ZBar's symbol types by the names the results carry.
std::string symbology(zbar::zbar_symbol_type_t type) {
  // UPC-A and ISBN-13 are printed as EAN-13 bars and share its name. A type without a case here
  // keeps ZBar's own name behind "zbar.", so an unforeseen symbology is reported rather than
  // dropped.
  switch (type) {
    case zbar::ZBAR_QRCODE: return "VNBarcodeSymbologyQR";
    case zbar::ZBAR_EAN13:
    case zbar::ZBAR_UPCA:
    case zbar::ZBAR_ISBN13: return "VNBarcodeSymbologyEAN13";
    case zbar::ZBAR_EAN8: return "VNBarcodeSymbologyEAN8";
    case zbar::ZBAR_UPCE: return "VNBarcodeSymbologyUPCE";
    case zbar::ZBAR_CODE128: return "VNBarcodeSymbologyCode128";
    case zbar::ZBAR_CODE39: return "VNBarcodeSymbologyCode39";
    case zbar::ZBAR_CODE93: return "VNBarcodeSymbologyCode93";
    case zbar::ZBAR_I25: return "VNBarcodeSymbologyI2of5";
    case zbar::ZBAR_PDF417: return "VNBarcodeSymbologyPDF417";
    case zbar::ZBAR_CODABAR: return "VNBarcodeSymbologyCodabar";
    case zbar::ZBAR_DATABAR: return "VNBarcodeSymbologyGS1DataBar";
    case zbar::ZBAR_DATABAR_EXP: return "VNBarcodeSymbologyGS1DataBarExpanded";
    default: return std::string("zbar.") + zbar::zbar_get_symbol_name(type);
  }
}

// ---- quads -----------------------------------------------------------------------

struct Quad {
  std::array<cv::Point2d, 4> corners;  // top-left, top-right, bottom-right, bottom-left
  cv::Rect2d bounds;
  double area = 0;
  double confidence = 0;
};

// The corners named by where they lie: the smallest x + y is the top-left,
// the largest the bottom-right; the largest x - y the top-right.
std::array<cv::Point2d, 4> ordered(const std::vector<cv::Point>& points) {
  // For (60,50), (299,50), (299,219), (60,219) the sums are 110, 349, 518, 279 and the differences
  // 10, 249, 80, -159. That makes (60,50) top-left, (299,219) bottom-right, (299,50) top-right and
  // (60,219) bottom-left. The points must not be empty, since the iterators found are
  // dereferenced.
  std::array<cv::Point2d, 4> corners;
  auto by = [&](auto key, bool largest) {
    auto it = std::minmax_element(points.begin(), points.end(), [&](const cv::Point& a, const cv::Point& b) {
      return key(a) < key(b);
    });
    return cv::Point2d(largest ? *it.second : *it.first);
  };
  corners[0] = by([](const cv::Point& p) { return p.x + p.y; }, false);
  corners[2] = by([](const cv::Point& p) { return p.x + p.y; }, true);
  corners[1] = by([](const cv::Point& p) { return p.x - p.y; }, true);
  corners[3] = by([](const cv::Point& p) { return p.x - p.y; }, false);
  return corners;
}

// The absolute cosine of the angle at `corner`: 0 for a right angle, 0.5 for both 60 and 120
// degrees, so one comparison bounds the angle on both sides. The tiny addend keeps a side of
// length zero from dividing by zero; such a corner reads as square and falls to the side length
// check in quads.
double cornerCosine(const cv::Point& a, const cv::Point& corner, const cv::Point& b) {
  const cv::Point2d u = cv::Point2d(a - corner), v = cv::Point2d(b - corner);
  return std::abs(u.dot(v)) / (std::hypot(u.x, u.y) * std::hypot(v.x, v.y) + 1e-12);
}

// Shared area over joined area, from 0 for boxes apart to 1 for equal ones. A 5 x 10 box inside a
// 10 x 10 one gives 50 / 100 = 0.5. Two empty boxes give 0 instead of a division by zero.
double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double overlap = (a & b).area();
  const double joined = a.area() + b.area() - overlap;
  return joined > 0 ? overlap / joined : 0;
}

// Convex four-cornered outlines of both polarities of the picture (a dark
// shape on light ground and the reverse), each corner within 30 degrees of a
// right angle, the shorter side at least `minimumSide` of the picture's
// smaller dimension and at least half the longer. A ring (a drawn outline)
// gives its outer edge once. Largest first.
std::vector<Quad> quads(const cv::Mat& gray, double minimumSide) {
  cv::Mat binary;
  // With THRESH_OTSU the given threshold 0 is ignored and the level is chosen from the histogram,
  // so the split adapts to dim and bright pictures alike.
  cv::threshold(gray, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  const double imageArea = static_cast<double>(gray.cols) * gray.rows;
  const double smaller = std::min(gray.cols, gray.rows);
  const double cos60 = std::cos(60.0 * CV_PI / 180.0);
  std::vector<Quad> found;
  for (int polarity = 0; polarity < 2; ++polarity) {
    // findContours traces white on black, so the inverted mask turns dark shapes into foreground.
    // As RETR_LIST also lists holes, a dark shape can turn up twice: by its own edge in one mask
    // and as a hole in the other. The pass over `found` below merges such pairs.
    cv::Mat mask = polarity == 0 ? binary : 255 - binary;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    for (const auto& contour : contours) {
      const double perimeter = cv::arcLength(contour, true);
      std::vector<cv::Point> polygon;
      // The tolerance grows with the outline: a perimeter of 800 pixels lets the polygon stray 16
      // pixels from the contour, which swallows ragged edges and slightly rounded corners at any
      // scale.
      cv::approxPolyDP(contour, polygon, 0.02 * perimeter, true);
      if (polygon.size() != 4 || !cv::isContourConvex(polygon)) continue;
      const double area = std::abs(cv::contourArea(polygon));
      if (area >= 0.98 * imageArea) continue;  // the picture's own edge
      bool square = true;
      double shortest = 1e300, longest = 0;
      for (int k = 0; k < 4; ++k) {
        // The neighbours wrap round, so corner 0 is measured between corners 3 and 1. The side
        // runs from this corner to the next, which visits the four sides once.
        const cv::Point& a = polygon[(k + 3) % 4];
        const cv::Point& c = polygon[k];
        const cv::Point& b = polygon[(k + 1) % 4];
        if (cornerCosine(a, c, b) > cos60) square = false;
        const double side = std::hypot(b.x - c.x, b.y - c.y);
        shortest = std::min(shortest, side);
        longest = std::max(longest, side);
      }
      // With minimumSide 0.2 a 400 x 300 picture needs a shorter side of 60 pixels. A 240 x 170
      // shape passes the proportion test (170 >= 120); one of 300 x 100 fails it (100 < 150).
      if (!square || shortest < minimumSide * smaller || shortest < 0.5 * longest) continue;
      Quad quad;
      quad.corners = ordered(polygon);
      const cv::Rect r = cv::boundingRect(polygon);
      // A contour runs through its border pixels' centres; the shape covers them whole.
      quad.bounds = cv::Rect2d(r.x, r.y, r.width, r.height);
      quad.area = area;
      // How well the contour fills its polygon: 9000 pixels of contour in a polygon of 10000 give
      // 0.9, and notches or rounded corners lower it. The contour can also bulge past the polygon,
      // hence the clamp. The side and angle checks have already ruled out an area of zero.
      quad.confidence = std::clamp(std::abs(cv::contourArea(contour)) / area, 0.0, 1.0);
      found.push_back(quad);
    }
  }
  // Sorting first lets the pass below compare a shape with larger or equal ones already kept, so
  // the outer of two near-equal outlines survives. Callers rely on the order too.
  std::stable_sort(found.begin(), found.end(), [](const Quad& a, const Quad& b) { return a.area > b.area; });
  std::vector<Quad> kept;
  for (const Quad& q : found) {
    const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const Quad& k) {
      // Both tests must hold. Boxes of 242 x 172 and 240 x 170, one within the other, share 40800
      // of 41624 pixels (0.98) and count as one. A 100 x 100 shape inside a 200 x 200 one reaches
      // 0.25 and stays a find of its own.
      return iou(k.bounds, q.bounds) > 0.5 && (k.bounds & q.bounds).area() >= 0.9 * q.bounds.area();
    });
    if (!duplicate) kept.push_back(q);
  }
  return kept;
}

// The corners go in as 0, 1, 3, 2 because Corners wants bottom-left third, while Quad holds
// bottom-right there.
QuadItem quadItem(const Quad& quad, const cv::Size& size) {
  const auto& c = quad.corners;
  return {box(quad.bounds, size),
          quad.confidence,
          {point(c[0], size), point(c[1], size), point(c[3], size), point(c[2], size)}};
}

}  // namespace

std::string faceCascadePath() { return TOLVANE_FACE_CASCADE; }

const std::vector<std::string_view>& SystemVisionAnalysisWorker::servedRuntimeIDs() {
  // An id added here also needs a branch in execute: the chain there ends in a plain else, so an
  // id without one would be answered with document outlines.
  static const std::vector<std::string_view> kIds = {"vision_face", "vision_barcode", "vision_saliency",
                                                     "vision_docseg", "vision_rectangles"};
  return kIds;
}

// Compares whole ids byte for byte, so "Vision_face" is not served.
bool SystemVisionAnalysisWorker::serves(std::string_view runtimeID) {
  const auto& ids = servedRuntimeIDs();
  return std::find(ids.begin(), ids.end(), runtimeID) != ids.end();
}

SystemVisionAnalysisWorker::Result SystemVisionAnalysisWorker::execute(const XPCVisionAnalysisRequest& request,
                                                                       std::span<const std::uint8_t> plaintext,
                                                                       const exec::Clock& clock,
                                                                       const exec::CancelToken& cancel) {
  // Taken first, so the reported duration covers payload and picture decoding as well as the
  // analysis.
  const auto start = clock.monotonicNow();
  const XPCVisionOCRPayload::Decoded payload = XPCVisionOCRPayload::decode(plaintext);
  // Stands before decodeImages, so a refused id costs no picture decoding. The payload has been
  // decoded by then, so a malformed payload is reported ahead of an unknown id.
  if (!serves(request.runtimeID)) contracts::raise(Error::invalidOperation);
  std::vector<vlm::RgbImage> images;
  try {
    images = vlm::decodeImages(payload.documents, kMaxImages, kPixelBudget, cancel, kPdfPixelsPerPoint);
  } catch (const vlm::DocumentInputError&) {
    // DocumentInputError alone is translated into this contract's error; other exceptions, a
    // cancellation among them, leave execute as they are.
    contracts::raise(Error::invalidInput);
  }
  // A payload without documents ends here. The count is of pictures, not documents, since one PDF
  // can give many.
  if (images.empty() || images.size() > static_cast<std::size_t>(kMaxImages)) contracts::raise(Error::invalidInput);

  Json result;
  const std::string_view id = request.runtimeID;
  // Ids match servedRuntimeIDs, checked above; the last else therefore stands for "vision_docseg".
  if (id == "vision_face") result = faces(images, cancel);
  else if (id == "vision_barcode") result = barcodes(images, cancel);
  else if (id == "vision_saliency") result = saliency(images, cancel);
  else if (id == "vision_rectangles") result = rectangles(images, request.maxRectangles, request.minConfidence, cancel);
  else result = documentSegmentation(images, cancel);

  std::string bytes = contracts::encodeJson(result);
  // Measured on the encoded bytes; a result of exactly the limit still passes.
  if (bytes.size() > kMaxResultBytes) contracts::raise(Error::malformedResponse);
  Result out;
  out.json = std::move(bytes);
  out.durationSeconds = std::chrono::duration<double>(clock.monotonicNow() - start).count();
  out.imageCount = static_cast<std::int64_t>(images.size());
  return out;
}

Json SystemVisionAnalysisWorker::faces(const std::vector<vlm::RgbImage>& images, const exec::CancelToken& cancel) {
  cv::CascadeClassifier cascade;
  // Loaded once and shared by the pictures of this call. A cascade file that cannot be read makes
  // the analysis unavailable (invalidOperation) rather than the input invalid.
  if (!cascade.load(faceCascadePath())) contracts::raise(Error::invalidOperation);
  auto results = perImage<FaceFindings>(images, cancel, [&](const vlm::RgbImage& image, FaceFindings& item) {
    // The cascade normalises each window by its own contrast; the picture is taken as sent.
    const cv::Mat gray = grayOf(image);
    std::vector<cv::Rect> found;
    std::vector<int> neighbours;
    // The search window grows by a factor of 1.1 per step, starting from 24 x 24 pixels, so a
    // smaller face is not found. The 3 discards finds that too few neighbouring windows support.
    cascade.detectMultiScale(gray, found, neighbours, 1.1, 3, 0, cv::Size(24, 24));
    for (std::size_t k = 0; k < found.size(); ++k) {
      // The share of overlapping detector windows that agreed on the face.
      const double n = k < neighbours.size() ? neighbours[k] : 0;
      // Maps the count n into the range from 0 to below 1: 9 windows give 9 / 12 = 0.75. A find
      // without a count gets 0.
      item.faces.push_back({box(cv::Rect2d(found[k]), gray.size()), n / (n + 3.0)});
    }
  });
  return document("vision.face.result", "opencv", std::move(results));
}

Json SystemVisionAnalysisWorker::barcodes(const std::vector<vlm::RgbImage>& images, const exec::CancelToken& cancel) {
  auto results = perImage<BarcodeFindings>(images, cancel, [&](const vlm::RgbImage& image, BarcodeFindings& item) {
    const cv::Mat gray = grayOf(image);
    zbar::ImageScanner scanner;
    // ZBAR_NONE addresses all symbologies at once, so this switches on those that ZBar leaves off
    // by default.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    // Y800 is one grey byte per pixel. The frame borrows gray's buffer as cols x rows bytes with
    // no gap between rows, so gray has to be 8-bit, single-channel and continuous, and must
    // outlive the scan.
    zbar::Image frame(static_cast<unsigned>(gray.cols), static_cast<unsigned>(gray.rows), "Y800", gray.data,
                      static_cast<unsigned long>(gray.total()));
    scanner.scan(frame);
    for (auto symbol = frame.symbol_begin(); symbol != frame.symbol_end(); ++symbol) {
      // Starts inside out, so the first location point sets all four bounds. A symbol without
      // points leaves x1 below x0, and the checks after the loop turn that into an empty box at
      // the origin.
      int x0 = gray.cols, y0 = gray.rows, x1 = 0, y1 = 0;
      for (int k = 0; k < symbol->get_location_size(); ++k) {
        x0 = std::min(x0, symbol->get_location_x(k));
        x1 = std::max(x1, symbol->get_location_x(k));
        y0 = std::min(y0, symbol->get_location_y(k));
        y1 = std::max(y1, symbol->get_location_y(k));
      }
      if (x1 < x0) x0 = x1 = 0;
      if (y1 < y0) y0 = y1 = 0;
      Barcode code{symbology(symbol->get_type()), box(x0, y0, x1 - x0, y1 - y0, gray.size()), 1.0, {}};
      std::string data = symbol->get_data();
      if (unicode::isValidUtf8(data)) code.payload = std::move(data);
      item.barcodes.push_back(std::move(code));
    }
    // Lets go of the borrowed pixels, which belong to gray, before either object is destroyed.
    frame.set_data(nullptr, 0);
  });
  return document("vision.barcode.result", "zbar", std::move(results));
}

Json SystemVisionAnalysisWorker::saliency(const std::vector<vlm::RgbImage>& images, const exec::CancelToken& cancel) {
  auto results = perImage<SaliencyFindings>(images, cancel, [&](const vlm::RgbImage& image, SaliencyFindings& item) {
    const cv::Mat gray = grayOf(image);
    auto residual = cv::saliency::StaticSaliencySpectralResidual::create();
    cv::Mat map;
    // When no map can be computed the picture keeps its record, with both lists empty.
    if (residual->computeSaliency(gray, map)) {
      cv::Mat normalised;
      cv::normalize(map, normalised, 0, 1, cv::NORM_MINMAX, CV_32F);
      cv::Mat binary;
      cv::Mat scaled;
      // Otsu's method needs an 8-bit picture, so the 0 to 1 map is stretched to 0 to 255 for it.
      // The float map stays in use for the confidences.
      normalised.convertTo(scaled, CV_8U, 255);
      cv::threshold(scaled, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
      std::vector<std::vector<cv::Point>> contours;
      cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
      std::vector<std::pair<double, Region>> regions;
      cv::Rect all;
      for (const auto& contour : contours) {
        const cv::Rect r = cv::boundingRect(contour);
        // In a 320 x 240 picture the bound is 38.4 pixels of box area. Specks count neither as
        // objects nor towards the attention box.
        if (r.area() < 0.0005 * gray.total()) continue;  // specks
        // The first region is taken as it is, so the union grows from a real box and not from the
        // empty one at the origin.
        all = all.area() == 0 ? r : (all | r);
        // Averages the salient pixels of the box alone, through the mask. The attention box below
        // is averaged without one, so the quiet ground between regions lowers its confidence.
        const double mean = cv::mean(normalised(r), binary(r))[0];
        regions.emplace_back(r.area(), Region{box(cv::Rect2d(r), gray.size()), mean});
      }
      std::stable_sort(regions.begin(), regions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      // At most the ten largest regions are listed, yet the attention box spans all that passed
      // the speck test.
      for (std::size_t k = 0; k < regions.size() && k < 10; ++k) item.objects.push_back(regions[k].second);
      if (all.area() > 0) item.attention.push_back({box(cv::Rect2d(all), gray.size()), cv::mean(normalised(all))[0]});
    }
  });
  return document("vision.saliency.result", "opencv", std::move(results));
}

Json SystemVisionAnalysisWorker::rectangles(const std::vector<vlm::RgbImage>& images, std::int64_t maximum,
                                            double minConfidence, const exec::CancelToken& cancel) {
  auto results = perImage<RectangleFindings>(images, cancel, [&](const vlm::RgbImage& image, RectangleFindings& item) {
    const cv::Mat gray = grayOf(image);
    for (const Quad& quad : quads(gray, 0.2)) {
      // As quads come largest first, the limit keeps the largest that pass the confidence test. A
      // maximum of 0 or less gives an empty list.
      if (static_cast<std::int64_t>(item.rectangles.size()) >= maximum) break;
      // The threshold is rounded to single precision before comparing: 0.9 becomes about
      // 0.89999998, so a quad of exactly 0.9 is kept.
      if (quad.confidence < static_cast<double>(static_cast<float>(minConfidence))) continue;
      item.rectangles.push_back(quadItem(quad, gray.size()));
    }
  });
  return document("vision.rectangles.result", "opencv", std::move(results));
}

Json SystemVisionAnalysisWorker::documentSegmentation(const std::vector<vlm::RgbImage>& images,
                                                      const exec::CancelToken& cancel) {
  auto results = perImage<DocumentFindings>(images, cancel, [&](const vlm::RgbImage& image, DocumentFindings& item) {
    const cv::Mat gray = grayOf(image);
    // A document is the largest such outline, a tenth of the picture or more.
    const std::vector<Quad> all = quads(gray, 0.1);
    // One document at most, taken whatever its confidence; a picture without a fitting outline
    // gets an empty list.
    if (!all.empty()) item.documents.push_back(quadItem(all.front(), gray.size()));
  });
  return document("vision.docseg.result", "opencv", std::move(results));
}

}  // namespace tolvane::vision
