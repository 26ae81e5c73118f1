// PDF pages through Poppler, rendered directly at their bounded size.
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "platform/documents/pdf_document.h"

namespace tolvane::vlm {
namespace {

// Poppler reports syntax problems of a document on stderr; a customer's
// file is not the service's log.
void silencePoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Poppler's picture (BGR rows with padding) as tightly packed RGB.
RgbImage toRgb(const poppler::image& image, std::int64_t w, std::int64_t h) {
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

RgbImage drawPage(const poppler::page& page, double scale, std::int64_t w, std::int64_t h) {
  if (w < 1 || h < 1 || w > INT_MAX || h > INT_MAX || w * h > kMaxDecodedPixels)
    throw DocumentInputError("the PDF page is too large");
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_paper_color(0xFFFFFFFF);
  renderer.set_image_format(poppler::image::format_bgr24);
  return toRgb(renderer.render_page(&page, 72.0 * scale, 72.0 * scale, 0, 0, static_cast<int>(w), static_cast<int>(h)),
               w, h);
}

}  // namespace

struct PdfDocument::State {
  std::unique_ptr<poppler::byte_array> data;
  std::unique_ptr<poppler::document> document;
};

PdfDocument PdfDocument::open(std::span<const std::uint8_t> bytes) {
  silencePoppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw DocumentInputError("the PDF is too large");
  auto state = std::make_shared<State>();
  state->data = std::make_unique<poppler::byte_array>(bytes.begin(), bytes.end());
  state->document.reset(poppler::document::load_from_data(state->data.get()));
  if (!state->document || state->document->is_locked()) throw DocumentInputError("the PDF cannot be opened");
  return PdfDocument(std::move(state));
}

PdfDocument PdfDocument::openFile(const std::filesystem::path& file) {
  silencePoppler();
  auto state = std::make_shared<State>();
  state->document.reset(poppler::document::load_from_file(file.string()));
  if (!state->document || state->document->is_locked()) throw DocumentInputError("the PDF cannot be opened");
  return PdfDocument(std::move(state));
}

int PdfDocument::pages() const { return state_->document->pages(); }

bool PdfDocument::encrypted() const { return state_->document->is_encrypted(); }

std::optional<PdfDocument::Box> PdfDocument::mediaBox(int index) const {
  const std::unique_ptr<poppler::page> page(state_->document->create_page(index));
  if (!page) return std::nullopt;
  const poppler::rectf box = page->page_rect(poppler::media_box);
  return Box{box.width(), box.height()};
}

std::optional<std::string> PdfDocument::text(int index) const {
  const std::unique_ptr<poppler::page> page(state_->document->create_page(index));
  if (!page) return std::nullopt;
  const poppler::byte_array utf8 = page->text().to_utf8();
  std::string text(utf8.begin(), utf8.end());
  // Poppler ends each page's text with a form feed; the page's text does not.
  if (!text.empty() && text.back() == '\f') text.pop_back();
  return text;
}

namespace {

// Pages still drawing. Poppler's library-wide state is torn down at exit,
// and the drawing threads are never joined: a process that ended while a
// page past its limit still drew would tear that state down under it (a
// crash at exit). So exit waits for such pages, within kExitWait; a page
// that takes longer still ends with the process, as before.
class Drawings {
 public:
  static constexpr auto kExitWait = std::chrono::seconds(10);

  static Drawings& instance() {
    static auto* const drawings = new Drawings;
    return *drawings;
  }
  void begin() {
    const std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    const std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void waitForThem() {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, kExitWait, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

// The threads pages are drawn on. Poppler has no way to stop a page midway,
// so a page past its limit keeps its thread until it ends on its own: with a
// pool of their own such pages hold at most these two threads (later pages
// then fail their limit) instead of a new thread each, and never the threads
// other work needs.
boost::asio::thread_pool& drawingPool() {
  // Made on the first page, after Poppler's own state: the wait at exit
  // runs before that state is torn down.
  static auto* const pool = [] {
    Drawings::instance();
    std::atexit([] { Drawings::instance().waitForThem(); });
    return new boost::asio::thread_pool(2);
  }();
  return *pool;
}

}  // namespace

// One page drawn on the drawing pool, waited for no longer than the limit. A
// page past its limit fails the job at once and its drawing runs out on its
// own, holding only the document it shares and a page-sized picture.
RgbImage PdfDocument::render(int index, double scale, std::int64_t width, std::int64_t height,
                             std::chrono::milliseconds limit) const {
  auto result = std::make_shared<std::promise<RgbImage>>();
  std::future<RgbImage> done = result->get_future();
  boost::asio::thread_pool& pool = drawingPool();
  Drawings::instance().begin();
  boost::asio::post(pool, [state = state_, index, scale, width, height, result]() mutable {
    RgbImage image;
    std::exception_ptr failure;
    try {
      const std::unique_ptr<poppler::page> page(state->document->create_page(index));
      if (!page) throw DocumentInputError("a PDF page cannot be read");
      image = drawPage(*page, scale, width, height);
    } catch (...) {
      failure = std::current_exception();
    }
    // The page and this task's hold on the document end before the waiter
    // learns the result, so a waiter that finishes (or a process that exits)
    // never races Poppler's clean-up on the pool.
    state.reset();
    if (failure) {
      result->set_exception(failure);
    } else {
      result->set_value(std::move(image));
    }
    Drawings::instance().end();
  });
  if (done.wait_for(limit) != std::future_status::ready) throw DocumentInputError("a PDF page takes too long to draw");
  return done.get();
}

namespace {

// The page at the bounded size of its media box, taken at `pixelsPerPoint`
// first (1: one pixel per point; at another resolution whole pixels,
// truncated, as a print driver counts them).
RgbImage renderBounded(const PdfDocument& document, int index, std::int64_t maximumPixels,
                       std::chrono::milliseconds limit, double pixelsPerPoint) {
  const std::optional<PdfDocument::Box> box = document.mediaBox(index);
  if (!box) throw DocumentInputError("a PDF page cannot be read");
  const auto atResolution = [pixelsPerPoint](double points) {
    return pixelsPerPoint == 1.0 ? points : std::max(1.0, std::floor(points * pixelsPerPoint));
  };
  const double width = atResolution(box->width);
  const double height = atResolution(box->height);
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
    throw DocumentInputError("the PDF page has an empty media box");
  }
  const std::int64_t side = boundedMaximumDimension(static_cast<std::int64_t>(std::ceil(width)),
                                                    static_cast<std::int64_t>(std::ceil(height)), maximumPixels);
  // side / longer applied as one division, so the longer edge comes out
  // exactly `side` rather than a rounding error above it.
  const double longer = std::max(width, height);
  auto w = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(width * side / longer)));
  auto h = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(height * side / longer)));
  // A thin page's shorter edge, rounded up to whole pixels, can carry it past
  // the budget (1 x 1,000,000 points: 1 x 512,000 pixels for 262,144): the
  // longer edge then gives way, and the page is drawn smaller to fit it.
  std::int64_t drawnSide = side;
  const std::int64_t budget = std::max<std::int64_t>(1, maximumPixels);
  if (w * h > budget) {
    if (w >= h) {
      w = drawnSide = std::max<std::int64_t>(1, budget / h);
    } else {
      h = drawnSide = std::max<std::int64_t>(1, budget / w);
    }
  }
  const double scale = static_cast<double>(drawnSide) / longer * pixelsPerPoint;
  return document.render(index, scale, w, h, limit);
}

}  // namespace

void rasterizePdf(std::span<const std::uint8_t> bytes, int maximumImages, std::int64_t maximumPixels,
                  std::vector<RgbImage>& images, const exec::CancelToken& token, std::chrono::milliseconds pageLimit,
                  double pixelsPerPoint) {
  if (!(pixelsPerPoint > 0) || !std::isfinite(pixelsPerPoint)) throw DocumentInputError("bad PDF resolution");
  const PdfDocument document = PdfDocument::open(bytes);
  const int pages = document.pages();
  if (pages < 1) throw DocumentInputError("the PDF has no pages");
  // Counted before any page is drawn: a document that cannot fit is refused
  // without the time its pages would take.
  if (pages > maximumImages - static_cast<int>(images.size())) throw DocumentInputError("too many images");
  for (int i = 0; i < pages; ++i) {
    // Poppler renders a page without a deadline of its own: a cancelled job
    // stops before its next page.
    token.checkCancellation();
    if (static_cast<int>(images.size()) >= maximumImages) throw DocumentInputError("too many images");
    images.push_back(renderBounded(document, i, maximumPixels, pageLimit, pixelsPerPoint));
  }
}

}  // namespace tolvane::vlm
