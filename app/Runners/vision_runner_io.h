// The images of a vision task: inline base64 images or files, image URLs, or
// the task's input URI fetched through the trusted downloader. Every item is
// measured before it is decoded or read, so an oversized input never
// reaches memory. For the runners that decode in the app, the same inputs as
// pictures, a PDF's pages drawn at 200 dots per inch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/task_assignment.h"
#include "platform/documents/document_images.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"

namespace tolvane {

class Quarantine;
class TrustedDownload;

namespace VisionRunnerIO {

inline constexpr std::uint64_t kInlineImageMaxBytes = 52'428'800;
inline constexpr std::uint64_t kInlineFileMaxBytes = 104'857'600;
inline constexpr std::size_t kMaxListItems = 64;
// Pixels per point of a drawn PDF page (200 dots per inch).
inline constexpr double kPdfRasterScale = 200.0 / 72.0;
// The pixels every picture of one task may hold together: 64 US-letter pages
// at 200 dots per inch fit (about 770 MB as RGB).
inline constexpr std::int64_t kMaxTotalPixels = 256'000'000;

struct InputBlob {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> filename;  // the URL of a fetched item; none for an inline image
  friend bool operator==(const InputBlob&, const InputBlob&) = default;
};

// The blobs in order, from the first present of "image_b64", "images_b64",
// "image_url", "images_url", "input_b64" (with "filename") in the inline
// input; when it has none of them, in its nested "payload" object; else the
// task's input URI; else none. Failures are RunnerError executionFailed with
// the owner-facing texts; cancellation passes through. A download the
// trusted downloader refuses is first recorded with `quarantine`, if any.
asio::awaitable<std::vector<InputBlob>> resolveInputBlobs(TaskAssignment task, const TrustedDownload& download,
                                                          exec::CancelToken cancel = {},
                                                          std::shared_ptr<Quarantine> quarantine = nullptr);

// resolveInputBlobs for a kind that needs at least one: none is RunnerError
// executionFailed `noneText`.
asio::awaitable<std::vector<InputBlob>> requireInputBlobs(TaskAssignment task, const TrustedDownload& download,
                                                          exec::CancelToken cancel, std::string noneText);

// Whether a blob is a PDF: its name, lower-cased, ends in ".pdf", or its
// bytes begin with "%PDF".
bool isPdf(const InputBlob& blob);

// The blobs as pictures, in order: each page of a PDF drawn onto white at
// kPdfRasterScale (at most 64 pages a document), any other blob decoded as an
// image file, upright (one that does not decode is dropped). Blocking; the
// token is checked before each blob and page. Failures are RunnerError
// executionFailed with the owner-facing texts.
std::vector<vlm::RgbImage> decodeImages(const std::vector<InputBlob>& blobs, const exec::CancelToken& cancel = {});

// resolveInputBlobs, then decodeImages on the process's worker threads.
asio::awaitable<std::vector<vlm::RgbImage>> images(TaskAssignment task, const TrustedDownload& download,
                                                   exec::CancelToken cancel = {},
                                                   std::shared_ptr<Quarantine> quarantine = nullptr);

// One base64 text ("data:" prefix allowed) decoded under `cap`; the size is
// worked out from the text before anything is decoded.
std::vector<std::uint8_t> decodeInline(const std::string& text, const std::string& label, std::uint64_t cap);

}  // namespace VisionRunnerIO
}  // namespace tolvane
