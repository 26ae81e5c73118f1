#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "test-support/coordinator/test_coordinator.h"

namespace tolvane::testing {

// A small model hub and artifact mirror on the test coordinator: files by
// exact path ("/org/name/resolve/<commit>/config.json",
// "/v1/model-artifacts/<sha256>"), with Content-Length, ETag and byte-range
// answers (206 with Content-Range) as a hub serves them, and scripted faults
// for the next requests of a path. Unknown paths answer 404.
class ModelHubRoutes {
 public:
  // The host names the hub answers for, all on 127.0.0.1 ("huggingface.test",
  // "hf.test", "cdn-lfs.hf.test", "api.tolvane.test", "downloads.tolvane.test").
  static TestCoordinatorOptions serverOptions();

  explicit ModelHubRoutes(TestCoordinator& server);
  ~ModelHubRoutes();

  void serve(const std::string& path, std::string content);
  // `length` bytes of a fixed pattern, streamed without being held in memory.
  void serveGenerated(const std::string& path, std::uint64_t length);
  static std::string generatedContent(std::uint64_t length);  // for small lengths in tests
  void remove(const std::string& path);

  struct Fault {
    unsigned status = 0;          // answer with this status and a short body
    std::string redirectTo;       // answer 302 with this Location
    std::uint64_t truncateAfter = 0;  // send this many body bytes, then close
    bool stallAfterHead = false;  // declare the length, then send nothing
  };
  // The next requests of `path` get these faults, one each, in order.
  void fail(const std::string& path, Fault fault);
  std::size_t hits(const std::string& path) const;
  // The Range header of every request of `path`, in order ("" when none).
  std::vector<std::string> ranges(const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
