/*
 * Answers GET requests under one path prefix from a table of artifacts keyed by id. The serve
 * method fills the table and the registered handler reads it, both under the mutex of a State they
 * share. A request copies its artifact out first, so a later change to the table does not touch an
 * answer under way.
 */
#include "test-support/coordinator/download_routes.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace tolvane::testing {

namespace asio = boost::asio;

struct DownloadRoutes::State {
  std::mutex mutex;
  std::map<std::string, DownloadArtifact> artifacts;
};

namespace {

const std::string kPrefix = "/v1/artifacts/";

asio::awaitable<void> answer(std::shared_ptr<DownloadRoutes::State> state, ServerExchange& ex);

}  // namespace

DownloadRoutes::DownloadRoutes(TestCoordinator& server) : state_(std::make_shared<State>()) {
  // The handler holds its own reference, so the state outlives this object for as long as the
  // server keeps the route.
  server.routePrefix("GET", kPrefix, [state = state_](ServerExchange& ex) { return answer(state, ex); });
}

namespace {

asio::awaitable<void> answer(std::shared_ptr<DownloadRoutes::State> state, ServerExchange& ex) {
  const std::string id = ex.path().substr(kPrefix.size());
  std::optional<DownloadArtifact> artifact;
  {
    // The lock ends with this block, before the first co_await, so a slow answer never blocks
    // serve.
    std::lock_guard lock(state->mutex);
    if (auto it = state->artifacts.find(id); it != state->artifacts.end()) artifact = it->second;
  }
  if (!artifact) {
    HeaderList headers{{std::string("Content-Type"), std::string("text/plain")}};
    co_await ex.respond(404, std::move(headers), std::string("no such artifact"));
  } else if (artifact->stallAfterHead) {
    // A stall wins over the other forms; without a generated length it declares 1024 bytes,
    // whatever the size of the body.
    co_await ex.respondHeadThenStall(artifact->status, artifact->generatedLength ? artifact->generatedLength : 1024);
  } else if (artifact->generatedLength > 0) {
    // Must not be empty, as fill takes offsets modulo its size: with "abc", offset 4 gives 4 % 3 =
    // 1, the "b".
    const std::string pattern = artifact->body.empty() ? std::string(1, '\0') : artifact->body;
    auto fill = [pattern](char* out, std::size_t size, std::uint64_t offset) {
      for (std::size_t i = 0; i < size; ++i) out[i] = pattern[(offset + i) % pattern.size()];
    };
    co_await ex.respondStreaming(artifact->status, artifact->headers, artifact->generatedLength, fill, artifact->pace);
  } else if (!artifact->declareLength) {
    co_await ex.respondChunked(artifact->status, artifact->headers, artifact->body);
  } else {
    co_await ex.respond(artifact->status, artifact->headers, artifact->body);
  }
}

}  // namespace

DownloadRoutes::~DownloadRoutes() = default;

void DownloadRoutes::serve(std::string id, DownloadArtifact artifact) {
  std::lock_guard lock(state_->mutex);
  state_->artifacts[std::move(id)] = std::move(artifact);
}

// Must stay in step with kPrefix, whose length answer() cuts off to get the id.
std::string DownloadRoutes::path(const std::string& id) { return "/v1/artifacts/" + id; }

}  // namespace tolvane::testing
