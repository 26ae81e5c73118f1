#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "test-support/coordinator/test_coordinator.h"

namespace tolvane::testing {

// How one artifact-bridge download ("GET /v1/artifacts/<id>") is answered.
struct DownloadArtifact {
  unsigned status = 200;
  HeaderList headers;  // e.g. Content-Type, Location
  std::string body;
  // When non-zero, the body is this many bytes: `body` repeated (a zero byte
  // when `body` is empty), streamed without being held in memory.
  std::uint64_t generatedLength = 0;
  bool declareLength = true;  // false: chunked coding, no Content-Length
  bool stallAfterHead = false;  // declare the length, then send nothing
  Pace pace;
};

// Serves task-input downloads from the coordinator's artifact bridge; an
// unknown id answers 404.
class DownloadRoutes {
 public:
  explicit DownloadRoutes(TestCoordinator& server);
  ~DownloadRoutes();
  void serve(std::string id, DownloadArtifact artifact);
  // The path of an artifact id: "/v1/artifacts/<id>".
  static std::string path(const std::string& id);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
