// PDF pages through Poppler, rendered directly at their bounded size.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "compute-service/VisionLanguage/vlm_document_decoder.h"

namespace tolvane::vlm {
namespace {

// Poppler reports syntax problems of a document on stderr; a customer's
// file is not the service's log.
void silencePoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

RgbImage renderPage(const poppler::page& page, std::int64_t maximumPixels, double pixelsPerPoint) {
  const poppler::rectf box = page.page_rect(poppler::media_box);
  // The media box in pixels at the caller's resolution (points at 1); at
  // another resolution whole pixels, truncated, as a print driver counts them.
  const auto atResolution = [pixelsPerPoint](double points) {
    return pixelsPerPoint == 1.0 ? points : std::max(1.0, std::floor(points * pixelsPerPoint));
  };
  const double width = atResolution(box.width());
  const double height = atResolution(box.height());
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
    throw DocumentInputError("the PDF page has an empty media box");
  }
  const std::int64_t side = boundedMaximumDimension(static_cast<std::int64_t>(std::ceil(width)),
                                                    static_cast<std::int64_t>(std::ceil(height)), maximumPixels);
  // side / longer applied as one division, so the longer edge comes out
  // exactly `side` rather than a rounding error above it.
  const double longer = std::max(width, height);
  const double scale = static_cast<double>(side) / longer * pixelsPerPoint;
  const auto w = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(width * side / longer)));
  const auto h = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(height * side / longer)));
  if (w > INT_MAX || h > INT_MAX || w * h > kMaxDecodedPixels) throw DocumentInputError("the PDF page is too large");

  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_paper_color(0xFFFFFFFF);
  renderer.set_image_format(poppler::image::format_bgr24);
  const poppler::image image =
      renderer.render_page(&page, 72.0 * scale, 72.0 * scale, 0, 0, static_cast<int>(w), static_cast<int>(h));
  if (!image.is_valid() || image.width() != w || image.height() != h || image.format() != poppler::image::format_bgr24) {
    throw DocumentInputError("the PDF page could not be rendered");
  }
  RgbImage out;
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<std::size_t>(w * h * 3));
  for (std::int64_t y = 0; y < h; ++y) {
    const auto* from = reinterpret_cast<const std::uint8_t*>(image.const_data()) + y * image.bytes_per_row();
    std::uint8_t* to = out.rgb.data() + y * w * 3;
    for (std::int64_t x = 0; x < w; ++x) {
      to[3 * x] = from[3 * x + 2];
      to[3 * x + 1] = from[3 * x + 1];
      to[3 * x + 2] = from[3 * x];
    }
  }
  return out;
}

// One page drawn on a thread of its own, waited for no longer than the
// limit. Poppler has no way to stop a page midway: a page past its limit
// fails the job at once and its drawing runs out on its own, holding only
// the document it shares and a page-sized picture.
RgbImage renderPageWithin(const std::shared_ptr<const poppler::document>& document, int index,
                          std::int64_t maximumPixels, std::chrono::milliseconds limit, double pixelsPerPoint) {
  auto result = std::make_shared<std::promise<RgbImage>>();
  std::future<RgbImage> done = result->get_future();
  std::thread drawing([document = std::shared_ptr<const poppler::document>(document), index, maximumPixels, result,
                       pixelsPerPoint]() mutable {
    RgbImage image;
    std::exception_ptr failure;
    try {
      const std::unique_ptr<poppler::page> page(document->create_page(index));
      if (!page) throw DocumentInputError("a PDF page cannot be read");
      image = renderPage(*page, maximumPixels, pixelsPerPoint);
    } catch (...) {
      failure = std::current_exception();
    }
    // The page and this thread's hold on the document end before the waiter
    // learns the result, so a waiter that finishes (or a process that exits)
    // never races Poppler's clean-up on this detached thread.
    document.reset();
    if (failure) {
      result->set_exception(failure);
    } else {
      result->set_value(std::move(image));
    }
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    drawing.detach();
    throw DocumentInputError("a PDF page takes too long to draw");
  }
  // A page drawn in time is joined: nothing of it outlives this call.
  drawing.join();
  return done.get();
}

}  // namespace

void rasterizePdf(std::span<const std::uint8_t> bytes, int maximumImages, std::int64_t maximumPixels,
                  std::vector<RgbImage>& images, const exec::CancelToken& token, std::chrono::milliseconds pageLimit,
                  double pixelsPerPoint) {
  if (!(pixelsPerPoint > 0) || !std::isfinite(pixelsPerPoint)) throw DocumentInputError("bad PDF resolution");
  silencePoppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw DocumentInputError("the PDF is too large");
  // The document keeps its own copy of the bytes: a page still drawing past
  // its limit outlives this call.
  auto data = std::make_unique<poppler::byte_array>(bytes.begin(), bytes.end());
  const std::shared_ptr<const poppler::document> document(poppler::document::load_from_data(data.get()));
  if (!document || document->is_locked()) throw DocumentInputError("the PDF cannot be opened");
  const int pages = document->pages();
  if (pages < 1) throw DocumentInputError("the PDF has no pages");
  // Counted before any page is drawn: a document that cannot fit is refused
  // without the time its pages would take.
  if (pages > maximumImages - static_cast<int>(images.size())) throw DocumentInputError("too many images");
  for (int i = 0; i < pages; ++i) {
    // Poppler renders a page without a deadline of its own: a cancelled job
    // stops before its next page.
    token.checkCancellation();
    if (static_cast<int>(images.size()) >= maximumImages) throw DocumentInputError("too many images");
    images.push_back(renderPageWithin(document, i, maximumPixels, pageLimit, pixelsPerPoint));
  }
}

}  // namespace tolvane::vlm
