/*
 * Turns a vision task's input into byte blobs and then into RGB pictures. The first stage is a
 * chain of coroutines: it picks the one inline form that decides, decodes its base64 or downloads
 * its URLs one after another, and falls back to a nested payload and then to the task's input URI.
 * The second stage blocks, so the combined entry point runs it on the worker pool; it draws PDF
 * pages and decodes the other blobs. A single running pixel count passes through the whole second
 * stage, so a task's documents and images draw on one budget.
 */
#include "app/Runners/vision_runner_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <boost/url/parse.hpp>

#include "app/Networking/trusted_download.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "platform/documents/pdf_document.h"
#include "platform/documents/pdf_inspection.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/on_pool.h"
#include "platform/exec/worker_pool.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"

namespace tolvane::VisionRunnerIO {
namespace {

namespace fs = std::filesystem;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes past 0x7F would be where char is signed.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The length test must come first: with a text shorter than the suffix the unsigned subtraction
// would wrap and compare would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void tooLarge(const std::string& label, std::uint64_t bytes, std::uint64_t cap) {
  throw RunnerError::executionFailed(label + " (" + std::to_string(bytes) + " bytes) exceeds the " +
                                     std::to_string(cap) + "-byte limit");
}

// Returns a pointer into `input`, so the object must outlive it unchanged. A key holding JSON null
// still gives a non-null pointer, which is why callers test the type as well.
const json::Json* lookUp(const json::Json& input, const char* key) {
  const auto found = input.find(key);
  return found == input.end() ? nullptr : &*found;
}

// Shared by the inline lists and the pages of a PDF. Exactly kMaxListItems passes; one more
// throws.
void checkBatchCount(std::size_t count) {
  if (count > kMaxListItems)
    throw RunnerError::executionFailed("Batch of " + std::to_string(count) + " images exceeds the " +
                                       std::to_string(kMaxListItems) + "-image per-task limit");
}

// The count is checked on the raw array before any string is copied, so entries that are not
// strings use up the limit too. They are then skipped: ["YQ==", 5] yields one item.
std::vector<std::string> listOf(const json::Json& value) {
  std::vector<std::string> items;
  if (!value.is_array()) return items;
  checkBatchCount(value.size());
  for (const auto& item : value)
    if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

// Which form of one input object decides, and its value.
enum class Form { none, image, images, imageURL, imagesURL, file };
// The order of these tests is the precedence. A key with the wrong type falls through to the next,
// so {"image_b64": 5, "images_b64": [...]} gives Form::images, while an empty array has the right
// type and still decides. The returned pointer aims into `input`.
std::pair<Form, const json::Json*> formOf(const json::Json& input) {
  if (const json::Json* v = lookUp(input, "image_b64"); v && v->is_string()) return {Form::image, v};
  if (const json::Json* v = lookUp(input, "images_b64"); v && v->is_array()) return {Form::images, v};
  if (const json::Json* v = lookUp(input, "image_url"); v && v->is_string()) return {Form::imageURL, v};
  if (const json::Json* v = lookUp(input, "images_url"); v && v->is_array()) return {Form::imagesURL, v};
  if (const json::Json* v = lookUp(input, "input_b64"); v && v->is_string()) return {Form::file, v};
  return {Form::none, nullptr};
}

// A page's pixel count along one side: scale x points toward zero, at least
// 1; none when that is not a size a picture could have.
std::optional<std::int64_t> pagePixels(double points) {
  // A US-letter width of 612 points gives 1700 pixels; an A4 width of 595 gives 1652.78, cut to
  // 1652.
  const double value = std::trunc(kPdfRasterScale * points);
  // This has to precede the cast, since converting NaN, infinity or a double beyond the int64
  // range is undefined. Zero and negative sizes pass here and are raised to 1 below.
  if (!std::isfinite(value) || value > static_cast<double>(vlm::kMaxDecodedPixels)) return std::nullopt;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(value));
}

// Counts a picture's pixels against the task's whole budget.
void spend(std::int64_t& pixels, std::int64_t width, std::int64_t height) {
  // The sum runs over every picture so far, across blobs. A letter page costs 1700 x 2200 =
  // 3,740,000 pixels, so several documents that each keep to 64 pages can still fail together: the
  // 69th such page reaches 258,060,000.
  pixels += width * height;
  if (pixels > kMaxTotalPixels)
    throw RunnerError::executionFailed("input_rejected: the images hold more than " + std::to_string(kMaxTotalPixels) +
                                       " pixels in all");
}

// Appends one picture per drawn page to `images` and adds to the caller's `pixels`. A failure on
// any page throws, so a document is never returned in part.
void rasterizePdf(const std::vector<std::uint8_t>& bytes, const exec::CancelToken& cancel, std::int64_t& pixels,
                  std::vector<vlm::RgbImage>& images) {
  // Optional so that the document can be opened inside the try block and still be used after it.
  std::optional<vlm::PdfDocument> pdf;
  try {
    // Held against the document limits before the renderer sees it.
    (void)documents::inspectPdf(bytes);
    pdf.emplace(vlm::PdfDocument::open(bytes));
  } catch (const documents::PdfRefused&) {
    throw RunnerError::executionFailed("Could not parse PDF");
  } catch (const vlm::DocumentInputError&) {
    throw RunnerError::executionFailed("Could not parse PDF");
  }
  const int count = pdf->pages();
  // Comes before the cast to size_t below, where a negative count would turn into a huge one.
  if (count < 1) throw RunnerError::executionFailed("PDF has no pages");
  checkBatchCount(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Drawing blocks, so the token is looked at between pages; a cancelled task stops at the next
    // page.
    cancel.checkCancellation();
    const std::optional<vlm::PdfDocument::Box> box = pdf->mediaBox(i);
    // A page without a media box has no size to draw at and yields no picture, though it did count
    // towards the page limit.
    if (!box) continue;
    const std::string page = std::to_string(i + 1);
    const auto width = pagePixels(box->width);
    const auto height = pagePixels(box->height);
    // Each side was bounded on its own; the product is bounded here, because two acceptable sides
    // can still make too large a page.
    if (!width || !height || *width * *height > vlm::kMaxDecodedPixels)
      throw RunnerError::executionFailed("Failed to create render context for PDF page " + page);
    // Charged before drawing, so the page that would break the budget is never rendered.
    spend(pixels, *width, *height);
    try {
      images.push_back(pdf->render(i, kPdfRasterScale, *width, *height, vlm::kPdfPageTimeLimit));
    } catch (const vlm::DocumentInputError&) {
      throw RunnerError::executionFailed("Failed to render PDF page " + page);
    }
  }
}

// The fetched file read whole (the downloader capped it) and removed.
std::vector<std::uint8_t> readAndRemove(const fs::path& path) {
  // Deletes the file on every way out, including the throws below. It is declared before the
  // descriptor and so is destroyed after it, once the file is closed. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  struct Remove {
    const fs::path& path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{path};
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw std::system_error(errno, std::generic_category(), "downloaded input");
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "downloaded input");
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// The URL and task id are taken by value so that they live in the coroutine frame across
// suspensions. `download` and `quarantine` are not owned and must outlast the await.
asio::awaitable<InputBlob> fetched(std::string url, std::string taskId, const TrustedDownload& download,
                                   exec::CancelToken cancel, Quarantine* quarantine) {
  const auto parsed = boost::urls::parse_uri_reference(url);
  const std::string path = parsed ? lowered(std::string(parsed->path())) : std::string();
  auto purpose = endsWith(path, ".pdf") ? TrustedDownloadPurpose::pdf : TrustedDownloadPurpose::image;
  fs::path file;
  try {
    try {
      asio::awaitable<fs::path> fetch = download.fetch(url, purpose, taskId, cancel);
      file = co_await std::move(fetch);
    } catch (const TrustedDownloadError& e) {
      // Artifact bridge paths carry no extension: a document the bridge
      // declares a PDF is fetched again as one, under the PDF rules.
      const std::string type = lowered(e.text());
      // Only an image fetch refused for its content type may be retried. Parameters are cut off
      // first: "Application/PDF; v=1" is lower-cased and shortened to "application/pdf", which
      // matches.
      if (purpose != TrustedDownloadPurpose::image || e.kind() != TrustedDownloadError::Kind::rejectedContentType ||
          type.substr(0, type.find(';')) != "application/pdf")
        throw;
      // The handler only changes the purpose, because co_await is not allowed inside a catch
      // block; the second fetch happens after it.
      purpose = TrustedDownloadPurpose::pdf;
    }
    // An empty `file` marks that the first fetch was refused. A URL that was fetched as a PDF from
    // the start already has its file and is not fetched twice.
    if (purpose == TrustedDownloadPurpose::pdf && file.empty()) {
      asio::awaitable<fs::path> fetch = download.fetch(url, purpose, taskId, cancel);
      file = co_await std::move(fetch);
    }
  } catch (const exec::CancellationError&) {
    // Stands before the std::exception handler so that a cancellation is not reported as a failed
    // execution.
    throw;
  } catch (const TrustedDownloadError& e) {
    recordRefusedDownload(quarantine, e, url, taskId);
    const std::string text = e.what();
    throw RunnerError::executionFailed(text.empty() ? "Download failed for " + url : text);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    throw RunnerError::executionFailed(text.empty() ? "Download failed for " + url : text);
  }
  // The whole URL becomes the blob's name. With a query behind ".pdf" the name no longer ends that
  // way, and isPdf goes by the leading bytes.
  co_return InputBlob{readAndRemove(file), url};
}

}  // namespace

std::vector<std::uint8_t> decodeInline(const std::string& text, const std::string& label, std::uint64_t cap) {
  std::string_view body = text;
  // Everything up to the first comma is dropped without reading the media type. A "data:" text
  // with no comma leaves an empty body, which is refused below as invalid.
  if (body.rfind("data:", 0) == 0) {
    const auto comma = body.find(',');
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
  }
  // Four characters carry three bytes; padding takes one or two back.
  std::uint64_t decoded = body.size() / 4 * 3;
  // For "YWJjZA==" the eight characters count as 6 bytes, less two for the padding: 4, the length
  // of "abcd".
  if (!body.empty() && body.back() == '=') --decoded;
  if (body.size() >= 2 && body[body.size() - 2] == '=') --decoded;
  // Compared only for whole groups of four. A body of just "=" wraps the unsigned count, but its
  // length keeps it from being compared.
  if (body.size() % 4 == 0 && decoded > cap) tooLarge(label, decoded, cap);
  auto bytes = json::base64Decode(body);
  if (!bytes || body.empty()) throw RunnerError::executionFailed(label + " is not valid base64");
  return std::move(*bytes);
}

namespace {

// The blobs of the one form that decides in `input`; none when it has none.
asio::awaitable<std::optional<std::vector<InputBlob>>> blobsFromKeys(const json::Json& input, std::string taskId,
                                                                     const TrustedDownload& download,
                                                                     exec::CancelToken cancel, Quarantine* quarantine) {
  // `value` points into `input`, which is held by reference, so the caller must keep the object
  // alive until this coroutine finishes.
  const auto [form, value] = formOf(input);
  std::vector<InputBlob> blobs;
  switch (form) {
    case Form::none:
      // No value means that no form was present and the caller should look further; an empty
      // vector means that a form decided and held nothing.
      co_return std::nullopt;
    case Form::image:
      blobs.push_back({decodeInline(value->get<std::string>(), "Inline image", kInlineImageMaxBytes), std::nullopt});
      break;
    case Form::images:
      for (const std::string& item : listOf(*value))
        blobs.push_back({decodeInline(item, "Inline image", kInlineImageMaxBytes), std::nullopt});
      break;
    case Form::imageURL:
    case Form::imagesURL: {
      // A named list: GCC 12 may end a range-for temporary early across a co_await.
      const std::vector<std::string> urls =
          form == Form::imageURL ? std::vector<std::string>{value->get<std::string>()} : listOf(*value);
      // One download at a time, in list order, so the blobs keep that order and the first failure
      // ends the whole input.
      for (const std::string& url : urls) {
        asio::awaitable<InputBlob> fetch = fetched(url, taskId, download, cancel, quarantine);
        InputBlob blob = co_await std::move(fetch);
        blobs.push_back(std::move(blob));
      }
      break;
    }
    case Form::file: {
      InputBlob blob{decodeInline(value->get<std::string>(), "Inline file", kInlineFileMaxBytes), std::nullopt};
      // The name must be set before isPdf is asked below. A filename that is not a string is
      // ignored, leaving the bytes to decide.
      if (const json::Json* name = lookUp(input, "filename"); name && name->is_string())
        blob.filename = name->get<std::string>();
      // Anything but a PDF document is held to the image limit.
      if (!isPdf(blob) && blob.bytes.size() > kInlineImageMaxBytes)
        tooLarge("Inline image", blob.bytes.size(), kInlineImageMaxBytes);
      blobs.push_back(std::move(blob));
      break;
    }
  }
  co_return blobs;
}

}  // namespace

// Either sign is enough. A name alone sends bytes that are no PDF to the renderer, where they fail
// the task instead of being dropped like an undecodable image. The size test guards the four-byte
// comparison.
bool isPdf(const InputBlob& blob) {
  return (blob.filename && endsWith(lowered(*blob.filename), ".pdf")) ||
         (blob.bytes.size() >= 4 && std::equal(blob.bytes.begin(), blob.bytes.begin() + 4, "%PDF"));
}

// The frame owns the task, the parsed input and the shared quarantine, so the references and raw
// pointer handed to the inner coroutines stay valid while they are suspended. `download` is the
// caller's to keep alive.
asio::awaitable<std::vector<InputBlob>> resolveInputBlobs(TaskAssignment task, const TrustedDownload& download,
                                                          exec::CancelToken cancel,
                                                          std::shared_ptr<Quarantine> quarantine) {
  const std::optional<json::Json> input = MediaRunnerIO::inlineObject(task);
  if (input) {
    asio::awaitable<std::optional<std::vector<InputBlob>>> top =
        blobsFromKeys(*input, task.id, download, cancel, quarantine.get());
    // Tests whether a form was present, not whether it gave blobs: an empty top-level list returns
    // here, and neither the payload nor the input URI is read.
    if (std::optional<std::vector<InputBlob>> blobs = co_await std::move(top)) co_return std::move(*blobs);
    if (const auto nested = input->find("payload"); nested != input->end() && nested->is_object()) {
      const json::Json payload = *nested;
      asio::awaitable<std::optional<std::vector<InputBlob>>> inner =
          blobsFromKeys(payload, task.id, download, cancel, quarantine.get());
      if (std::optional<std::vector<InputBlob>> blobs = co_await std::move(inner)) co_return std::move(*blobs);
    }
  }
  std::vector<InputBlob> blobs;
  // Reached only when no inline form decided, so an inline image wins over the input URI.
  if (task.inputURI) {
    asio::awaitable<InputBlob> fetch = fetched(*task.inputURI, task.id, download, cancel, quarantine.get());
    InputBlob blob = co_await std::move(fetch);
    blobs.push_back(std::move(blob));
  }
  co_return blobs;
}

// Output does not map one to one to blobs: a PDF adds several pictures and an undecodable image
// adds none.
std::vector<vlm::RgbImage> decodeImages(const std::vector<InputBlob>& blobs, const exec::CancelToken& cancel) {
  std::vector<vlm::RgbImage> images;
  std::int64_t pixels = 0;
  for (const InputBlob& blob : blobs) {
    cancel.checkCancellation();
    if (isPdf(blob)) {
      rasterizePdf(blob.bytes, cancel, pixels, images);
      continue;
    }
    try {
      // An image's size is known only once it is decoded, so the per-picture cap goes to the
      // decoder and the budget is charged afterwards. The handler takes only DocumentInputError;
      // the RunnerError of a spent budget ends the call.
      vlm::RgbImage image = vlm::decodeImage(blob.bytes, vlm::kMaxDecodedPixels);
      spend(pixels, image.width, image.height);
      images.push_back(std::move(image));
    } catch (const vlm::DocumentInputError&) {
      // An input that is no picture is left out.
    }
  }
  return images;
}

// Also refuses a form that decided but was empty, such as {"images_b64": []}. No quarantine is
// passed on, so the default null pointer is used.
asio::awaitable<std::vector<InputBlob>> requireInputBlobs(TaskAssignment task, const TrustedDownload& download,
                                                          exec::CancelToken cancel, std::string noneText) {
  asio::awaitable<std::vector<InputBlob>> resolving = resolveInputBlobs(std::move(task), download, std::move(cancel));
  std::vector<InputBlob> blobs = co_await std::move(resolving);
  if (blobs.empty()) throw RunnerError::executionFailed(noneText);
  co_return blobs;
}

asio::awaitable<std::vector<vlm::RgbImage>> images(TaskAssignment task, const TrustedDownload& download,
                                                   exec::CancelToken cancel, std::shared_ptr<Quarantine> quarantine) {
  // The token is copied here, not moved, because the decoding step below needs it again.
  asio::awaitable<std::vector<InputBlob>> resolving =
      resolveInputBlobs(std::move(task), download, cancel, std::move(quarantine));
  std::vector<InputBlob> blobs = co_await std::move(resolving);
  // The job owns the blobs and its own copy of the token, so it does not refer to this coroutine's
  // frame.
  asio::awaitable<std::vector<vlm::RgbImage>> decoding =
      exec::onPool(exec::workerPool(), [blobs = std::move(blobs), cancel] { return decodeImages(blobs, cancel); });
  co_return co_await std::move(decoding);
}

}  // namespace tolvane::VisionRunnerIO
