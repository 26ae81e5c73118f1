// The images of a vision task: inline base64 images or files, image URLs, or
// the task's input URI fetched through the trusted downloader. Every item is
// measured before it is decoded or read, so an oversized input never
// reaches memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/task_assignment.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"

namespace tolvane {

class Quarantine;
class TrustedDownload;

namespace VisionRunnerIO {

inline constexpr std::uint64_t kInlineImageMaxBytes = 52'428'800;
inline constexpr std::uint64_t kInlineFileMaxBytes = 104'857'600;
inline constexpr std::size_t kMaxListItems = 64;

struct InputBlob {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> filename;  // the URL of a fetched item; none for an inline image
  friend bool operator==(const InputBlob&, const InputBlob&) = default;
};

// The blobs in order, from the first present of "image_b64", "images_b64",
// "image_url", "images_url", "input_b64" (with "filename"), at the top level
// of the inline input and then in its nested "payload" object; else the
// task's input URI; else none. Failures are RunnerError executionFailed with
// the owner-facing texts; cancellation passes through. A download the
// trusted downloader refuses is first recorded with `quarantine`, if any.
asio::awaitable<std::vector<InputBlob>> resolveInputBlobs(TaskAssignment task, const TrustedDownload& download,
                                                          exec::CancelToken cancel = {},
                                                          std::shared_ptr<Quarantine> quarantine = nullptr);

// One base64 text ("data:" prefix allowed) decoded under `cap`; the size is
// worked out from the text before anything is decoded.
std::vector<std::uint8_t> decodeInline(const std::string& text, const std::string& label, std::uint64_t cap);

}  // namespace VisionRunnerIO
}  // namespace tolvane
