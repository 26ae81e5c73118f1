/*
 * Collects posted quarantine reports for a test to read back. The handler and the reports method
 * share a State guarded by its mutex.
 */
#include "test-support/coordinator/quarantine_routes.h"

#include <mutex>

namespace tolvane::testing {

namespace asio = boost::asio;

struct QuarantineRoutes::State {
  mutable std::mutex mutex;
  std::vector<Report> reports;
};

namespace {

asio::awaitable<void> receive(std::shared_ptr<QuarantineRoutes::State> state, ServerExchange& ex) {
  QuarantineRoutes::Report report;
  report.authorization = ex.header("Authorization");
  report.contentType = ex.header("Content-Type");
  report.body = co_await ex.readBody();
  {
    // Locked only once the body is in, so a slow upload does not block reports(). Stored before
    // the 204, so a client that has its answer can count on the report being there.
    std::lock_guard lock(state->mutex);
    state->reports.push_back(std::move(report));
  }
  co_await ex.respond(204);
}

}  // namespace

QuarantineRoutes::QuarantineRoutes(TestCoordinator& server) : state_(std::make_shared<State>()) {
  server.route("POST", "/v1/providers/quarantine", [state = state_](ServerExchange& ex) { return receive(state, ex); });
}

std::vector<QuarantineRoutes::Report> QuarantineRoutes::reports() const {
  std::lock_guard lock(state_->mutex);
  // A copy, so later reports do not change what the caller holds.
  return state_->reports;
}

}  // namespace tolvane::testing
