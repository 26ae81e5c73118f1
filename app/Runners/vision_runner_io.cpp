#include "app/Runners/vision_runner_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <boost/url/parse.hpp>

#include "app/Networking/trusted_download.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/runner_error.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"

namespace tolvane::VisionRunnerIO {
namespace {

namespace fs = std::filesystem;

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void tooLarge(const std::string& label, std::uint64_t bytes, std::uint64_t cap) {
  throw RunnerError::executionFailed(label + " (" + std::to_string(bytes) + " bytes) exceeds the " +
                                     std::to_string(cap) + "-byte limit");
}

// The first present key, at the top level and then in the nested "payload".
const json::Json* lookUp(const json::Json& input, const char* key) {
  if (const auto found = input.find(key); found != input.end()) return &*found;
  if (const auto nested = input.find("payload"); nested != input.end() && nested->is_object())
    if (const auto found = nested->find(key); found != nested->end()) return &*found;
  return nullptr;
}

std::vector<std::string> listOf(const json::Json& value) {
  std::vector<std::string> items;
  if (!value.is_array()) return items;
  if (value.size() > kMaxListItems)
    throw RunnerError::executionFailed("Batch of " + std::to_string(value.size()) + " images exceeds the " +
                                       std::to_string(kMaxListItems) + "-image per-task limit");
  for (const auto& item : value)
    if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

// The fetched file read whole (the downloader capped it) and removed.
std::vector<std::uint8_t> readAndRemove(const fs::path& path) {
  struct Remove {
    const fs::path& path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{path};
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw std::system_error(errno, std::generic_category(), "downloaded input");
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "downloaded input");
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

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
      if (purpose != TrustedDownloadPurpose::image || e.kind() != TrustedDownloadError::Kind::rejectedContentType ||
          type.substr(0, type.find(';')) != "application/pdf")
        throw;
      purpose = TrustedDownloadPurpose::pdf;
    }
    if (purpose == TrustedDownloadPurpose::pdf && file.empty()) {
      asio::awaitable<fs::path> fetch = download.fetch(url, purpose, taskId, cancel);
      file = co_await std::move(fetch);
    }
  } catch (const exec::CancellationError&) {
    throw;
  } catch (const TrustedDownloadError& e) {
    recordRefusedDownload(quarantine, e, url, taskId);
    const std::string text = e.what();
    throw RunnerError::executionFailed(text.empty() ? "Download failed for " + url : text);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    throw RunnerError::executionFailed(text.empty() ? "Download failed for " + url : text);
  }
  co_return InputBlob{readAndRemove(file), url};
}

}  // namespace

std::vector<std::uint8_t> decodeInline(const std::string& text, const std::string& label, std::uint64_t cap) {
  std::string_view body = text;
  if (body.rfind("data:", 0) == 0) {
    const auto comma = body.find(',');
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
  }
  // Four characters carry three bytes; padding takes one or two back.
  std::uint64_t decoded = body.size() / 4 * 3;
  if (!body.empty() && body.back() == '=') --decoded;
  if (body.size() >= 2 && body[body.size() - 2] == '=') --decoded;
  if (body.size() % 4 == 0 && decoded > cap) tooLarge(label, decoded, cap);
  auto bytes = json::base64Decode(body);
  if (!bytes || body.empty()) throw RunnerError::executionFailed(label + " is not valid base64");
  return std::move(*bytes);
}

asio::awaitable<std::vector<InputBlob>> resolveInputBlobs(TaskAssignment task, const TrustedDownload& download,
                                                          exec::CancelToken cancel,
                                                          std::shared_ptr<Quarantine> quarantine) {
  json::Json input = json::Json::object();
  if (task.inlineInputJSON) {
    try {
      input = json::parse(*task.inlineInputJSON);
    } catch (const std::exception&) {
      input = json::Json::object();
    }
    if (!input.is_object()) input = json::Json::object();
  }
  std::vector<InputBlob> blobs;
  if (const json::Json* one = lookUp(input, "image_b64"); one && one->is_string()) {
    blobs.push_back({decodeInline(one->get<std::string>(), "Inline image", kInlineImageMaxBytes), std::nullopt});
    co_return blobs;
  }
  if (const json::Json* list = lookUp(input, "images_b64"); list && list->is_array()) {
    for (const std::string& item : listOf(*list))
      blobs.push_back({decodeInline(item, "Inline image", kInlineImageMaxBytes), std::nullopt});
    co_return blobs;
  }
  if (const json::Json* one = lookUp(input, "image_url"); one && one->is_string()) {
    asio::awaitable<InputBlob> fetch = fetched(one->get<std::string>(), task.id, download, cancel, quarantine.get());
    InputBlob blob = co_await std::move(fetch);
    blobs.push_back(std::move(blob));
    co_return blobs;
  }
  if (const json::Json* list = lookUp(input, "images_url"); list && list->is_array()) {
    // A named list: GCC 12 may end a range-for temporary early across a co_await.
    const std::vector<std::string> urls = listOf(*list);
    for (const std::string& url : urls) {
      asio::awaitable<InputBlob> fetch = fetched(url, task.id, download, cancel, quarantine.get());
      InputBlob blob = co_await std::move(fetch);
      blobs.push_back(std::move(blob));
    }
    co_return blobs;
  }
  if (const json::Json* file = lookUp(input, "input_b64"); file && file->is_string()) {
    std::optional<std::string> filename;
    if (const json::Json* name = lookUp(input, "filename"); name && name->is_string())
      filename = name->get<std::string>();
    std::vector<std::uint8_t> bytes = decodeInline(file->get<std::string>(), "Inline file", kInlineFileMaxBytes);
    const bool pdf = (filename && endsWith(lowered(*filename), ".pdf")) ||
                     (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "%PDF"));
    // Anything but a PDF document is held to the image limit.
    if (!pdf && bytes.size() > kInlineImageMaxBytes) tooLarge("Inline image", bytes.size(), kInlineImageMaxBytes);
    blobs.push_back({std::move(bytes), std::move(filename)});
    co_return blobs;
  }
  if (task.inputURI) {
    asio::awaitable<InputBlob> fetch = fetched(*task.inputURI, task.id, download, cancel, quarantine.get());
    InputBlob blob = co_await std::move(fetch);
    blobs.push_back(std::move(blob));
  }
  co_return blobs;
}

}  // namespace tolvane::VisionRunnerIO
