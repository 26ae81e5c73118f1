/*
 * Serves files by exact path with resumable downloads, and plays scripted faults. Each GET goes
 * through answerHub, which under one lock records the Range header, copies the file entry and
 * takes the next fault of that path; it answers from those copies after the lock is released.
 * Redirect and status faults come first, then the 404 and range checks, then stalls and cut-off
 * bodies. The test-facing methods change or read the same State under its mutex.
 */
#include "test-support/coordinator/model_hub_routes.h"

#include <map>
#include <mutex>
#include <optional>

namespace tolvane::testing {

namespace asio = boost::asio;

struct ModelHubRoutes::State {
  // A generated entry stores only a length, and its bytes are computed when sent; the flag tells a
  // generated file of length 0 from stored content.
  struct Entry {
    std::string content;
    std::uint64_t generatedLength = 0;
    bool generated = false;
    std::uint64_t length() const { return generated ? generatedLength : content.size(); }
  };
  mutable std::mutex mutex;
  std::map<std::string, Entry> files;
  std::map<std::string, std::deque<Fault>> faults;
  // One entry per request, "" without a Range header, so the size of the list is also the hit
  // count.
  std::map<std::string, std::vector<std::string>> ranges;
};

namespace {

// Depends on the offset alone, so a resumed download gets the same bytes as a full one. The
// product repeats every 256 bytes; the shift adds one per 4096, so neighbouring blocks differ:
// offset 0 gives 0 and offset 4096 gives 1.
char hubPatternByte(std::uint64_t offset) { return static_cast<char>((offset * 131 + (offset >> 12)) & 0xFF); }

// "bytes=<first>-" (the only form clients here send); nullopt otherwise.
std::optional<std::uint64_t> rangeStart(const std::optional<std::string>& header) {
  if (!header || header->rfind("bytes=", 0) != 0 || header->back() != '-') return std::nullopt;
  try {
    // Drops the six characters of "bytes=" and the final dash: "bytes=500-" has ten characters, so
    // three are kept, "500". With no digits or a number too large, stoull throws and the header is
    // ignored.
    return std::stoull(header->substr(6, header->size() - 7));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

HeaderList plainText() {
  HeaderList headers;
  headers.emplace_back("Content-Type", "text/plain");
  return headers;
}

asio::awaitable<void> answerHub(std::shared_ptr<ModelHubRoutes::State> state, ServerExchange& ex) {
  const std::string path = ex.path();
  std::optional<ModelHubRoutes::State::Entry> entry;
  std::optional<ModelHubRoutes::Fault> fault;
  {
    std::lock_guard lock(state->mutex);
    // Recorded before any outcome is chosen, so requests that end in a fault or a 404 are counted
    // as well.
    state->ranges[path].push_back(ex.header("Range").value_or(""));
    if (auto it = state->files.find(path); it != state->files.end()) entry = it->second;
    if (auto it = state->faults.find(path); it != state->faults.end() && !it->second.empty()) {
      fault = it->second.front();
      // The fault is used up here even if the request then ends in 404 or 416.
      it->second.pop_front();
    }
  }
  if (fault && !fault->redirectTo.empty()) {
    HeaderList location;
    location.emplace_back("Location", fault->redirectTo);
    co_await ex.respond(302, std::move(location), std::string());
    co_return;
  }
  if (fault && fault->status != 0) {
    co_await ex.respond(fault->status, plainText(), std::string("scripted failure"));
    co_return;
  }
  if (!entry) {
    co_await ex.respond(404, plainText(), std::string("Entry not found"));
    co_return;
  }
  const std::uint64_t length = entry->length();
  const std::uint64_t first = rangeStart(ex.header("Range")).value_or(0);
  // A start at the very end is refused for a file with content, but an empty file asked from 0
  // gets its empty 200.
  if (first > length || (first == length && length > 0)) {
    HeaderList range;
    range.emplace_back("Content-Range", "bytes */" + std::to_string(length));
    co_await ex.respond(416, std::move(range), std::string());
    co_return;
  }
  HeaderList headers;
  headers.emplace_back("Content-Type", "application/octet-stream");
  headers.emplace_back("ETag", "\"" + std::to_string(length) + "\"");
  headers.emplace_back("Accept-Ranges", "bytes");
  unsigned status = 200;
  // For ten bytes and "bytes=4-" this gives "bytes 4-9/10" and a body of 6. A range from 0 is
  // answered as a plain 200.
  if (first > 0) {
    status = 206;
    headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(first) + "-" + std::to_string(length - 1) + "/" + std::to_string(length));
  }
  const std::uint64_t bodyLength = length - first;
  if (fault && fault->stallAfterHead) {
    co_await ex.respondHeadThenStall(status, bodyLength);
    co_return;
  }
  if (fault && fault->truncateAfter > 0) {
    // Here a generated file is built in full in memory, so this fault suits small lengths.
    std::string body = entry->generated ? ModelHubRoutes::generatedContent(length).substr(first)
                                        : entry->content.substr(first);
    // The cut counts from the start of this answer's body, not of the file, and is capped at the
    // body's length.
    co_await ex.respondTruncated(status, std::move(headers), std::move(body),
                                 static_cast<std::size_t>(std::min<std::uint64_t>(fault->truncateAfter, bodyLength)));
    co_return;
  }
  if (entry->generated) {
    auto fill = [first](char* out, std::size_t size, std::uint64_t offset) {
      // The fill offset counts from the start of this answer, so the range start is added to reach
      // the place in the file.
      for (std::size_t i = 0; i < size; ++i) out[i] = hubPatternByte(first + offset + i);
    };
    co_await ex.respondStreaming(status, std::move(headers), bodyLength, fill, Pace{256u << 10});
    co_return;
  }
  co_await ex.respond(status, std::move(headers), entry->content.substr(first));
}

}  // namespace

TestCoordinatorOptions ModelHubRoutes::serverOptions() {
  TestCoordinatorOptions options;
  options.certificate.dnsNames = {"huggingface.test", "hf.test", "cdn-lfs.hf.test", "api.tolvane.test",
                                  "downloads.tolvane.test", "localhost"};
  return options;
}

ModelHubRoutes::ModelHubRoutes(TestCoordinator& server) : state_(std::make_shared<State>()) {
  // The prefix "/" matches GET paths in general, so unknown ones reach answerHub and get its 404.
  server.routePrefix("GET", "/", [state = state_](ServerExchange& ex) { return answerHub(state, ex); });
}

ModelHubRoutes::~ModelHubRoutes() = default;

void ModelHubRoutes::serve(const std::string& path, std::string content) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier file at this path; its queued faults and recorded requests stay.
  state_->files[path] = {std::move(content), 0, false};
}

void ModelHubRoutes::serveGenerated(const std::string& path, std::uint64_t length) {
  std::lock_guard lock(state_->mutex);
  state_->files[path] = {{}, length, true};
}

std::string ModelHubRoutes::generatedContent(std::uint64_t length) {
  std::string content(length, '\0');
  // Uses the same byte function as the streamed answer, so a test can compare a download with this
  // string.
  for (std::uint64_t i = 0; i < length; ++i) content[i] = hubPatternByte(i);
  return content;
}

void ModelHubRoutes::remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->files.erase(path);
}

void ModelHubRoutes::fail(const std::string& path, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults[path].push_back(std::move(fault));
}

std::size_t ModelHubRoutes::hits(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->ranges.find(path);
  return it == state_->ranges.end() ? 0 : it->second.size();
}

std::vector<std::string> ModelHubRoutes::ranges(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->ranges.find(path);
  return it == state_->ranges.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace tolvane::testing
