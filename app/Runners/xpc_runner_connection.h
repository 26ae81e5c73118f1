// Steps every runner that hands its job to the compute service shares.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/Execution/compute_service_link.h"
#include "app/task_assignment.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/xpc/connection.h"

namespace tolvane {

// The job a service runner holds from prepare to teardown. Runners hold it
// on their strand; nothing here is thread-safe.
struct ServiceRunnerJob {
  std::optional<TaskAssignment> task;
  // The connection of the request in flight, so a cancel reaches the service.
  std::shared_ptr<xpc::Connection> connection;
  // Ids cancelled before or while they ran: a later prepare of one is refused.
  std::set<std::string> cancelled;
  // Ends the job's waits (download, manifest, staging, the reply) at once.
  exec::CancelToken token;

  bool isCancelled(const std::string& taskID) const { return cancelled.count(taskID) != 0; }
  bool heldTaskCancelled() const { return task && isCancelled(task->id); }
  // Holds `next` with a fresh token.
  void accept(TaskAssignment next);
  // Remembers the id; when it is the held task's, asks the service to end its
  // request and ends the job's waits.
  void cancel(const std::string& taskID);
  // A request still in flight is cancelled at the service and its connection
  // closed; the held task is forgotten.
  void teardown();
};

namespace XPCRunnerConnection {

// A fresh connection. Opening waits for the service's hello (it may first
// have to start) with the caller's coroutine suspended, so the runner's
// strand goes on serving its other calls meanwhile.
asio::awaitable<std::shared_ptr<xpc::Connection>> open(ComputeServiceConnector connect);

// One call on a fresh connection. While it runs the connection is in `live`
// (so a cancel can reach the service through it) and `onOpen` has seen it;
// whatever the outcome it is then invalidated and `live` forgotten, unless
// something else took its place. Cancelling `cancel` ends the wait at once.
asio::awaitable<xpc::Message> call(ComputeServiceConnector connect, std::shared_ptr<xpc::Connection>& live,
                                   std::string method, xpc::Message args, exec::CancelToken cancel,
                                   std::function<void(const std::shared_ptr<xpc::Connection>&)> onOpen = nullptr);

// Asks the service to end the task's request; no reply is awaited.
void sendCancel(xpc::Connection& connection, const std::string& taskID);

// One request on a fresh connection: `live` holds the connection while the
// call runs (so a cancel can reach it), and it is invalidated and cleared
// from `live` whatever the outcome. The reply's data; none when it carried
// none. `live` must outlive the call (a member of the calling runner).
asio::awaitable<std::optional<std::string>> request(ComputeServiceConnector connect, std::string method,
                                                    std::string requestJSON, exec::CancelToken cancel,
                                                    std::shared_ptr<xpc::Connection>& live);

}  // namespace XPCRunnerConnection

}  // namespace tolvane
