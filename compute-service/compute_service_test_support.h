// Test support for the compute service: one admitted connection to an
// in-process ComputeService over a real socket pair, with the exits of the
// "process" recorded (a request per session, as in the service), and the
// folders a request needs.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "compute-service/compute_service.h"
#include "compute-service/compute_service_process_gate.h"
#include "compute-service/resident_model_store.h"
#include "compute-service/scratch_guard.h"
#include "compute-service/sealed_executor_key_store.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/scoped_env.h"
#include "platform/xpc/connection.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::testing {

struct ExitRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> statuses;

  std::vector<int> waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return statuses.size() >= count; });
    return statuses;
  }
};

class FrameSession {
 public:
  explicit FrameSession(std::shared_ptr<const ComputeService::JobTable> jobs) {
    auto environment = ProcessGateEnvironment::system();
    environment.retire = [record = exits](int status) {
      std::lock_guard lock(record->mutex);
      record->statuses.push_back(status);
      record->changed.notify_all();
    };
    environment.batchIdleCleanup = ComputeService::batchIdleCleanup;
    gate = ComputeServiceProcessGate::create(std::move(environment));
    const auto claim = gate->runBlocking(gate->claim());
    EXPECT_TRUE(claim.has_value());
    connect(claim->token, std::move(jobs));
  }
  // One more connection of a process whose gate (and exit record) another
  // session made, admitted under `token`.
  FrameSession(std::shared_ptr<ComputeServiceProcessGate> sharedGate, std::shared_ptr<ExitRecord> sharedExits,
               ClaimToken token, std::shared_ptr<const ComputeService::JobTable> jobs)
      : exits(std::move(sharedExits)), gate(std::move(sharedGate)) {
    connect(token, std::move(jobs));
  }
  ~FrameSession() {
    client->invalidate();
    server->waitClosed();
    // The request's steps after the close (its clean-up) end before the
    // test's folders go.
    asio::post(service->strand(), asio::use_future).get();
  }

 private:
  void connect(ClaimToken token, std::shared_ptr<const ComputeService::JobTable> jobs) {
    service = ComputeService::create(gate, token, std::move(jobs));
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto held = service;
    server = xpc::Connection::openService(
        posix::UniqueFd(pair[0]), computeServiceMethodTableHash(),
        [held](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
          held->handle(method, std::move(args), std::move(reply));
        },
        [held] { held->connectionDidInvalidate(); });
    client = xpc::Connection::openClient(posix::UniqueFd(pair[1]), computeServiceMethodTableHash());
  }

 public:
  // The reply, or the error's domain and code.
  struct Outcome {
    std::optional<xpc::Message> message;
    std::string domain;
    int code = -1;
    std::string description;
    std::string text() const {
      return message && !message->blobs.empty() ? std::string(message->blobs[0].begin(), message->blobs[0].end())
                                                : std::string();
    }
  };
  Outcome call(const std::string& method, xpc::Message args) { return outcomeOf(client->call(method, std::move(args))); }
  // The answer of a call made earlier; none within 30 s fails the test.
  static Outcome outcomeOf(std::future<xpc::Message> reply) {
    Outcome outcome;
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 30 s";
      return outcome;
    }
    try {
      outcome.message = reply.get();
    } catch (const xpc::IpcError& error) {
      outcome.domain = error.domain();
      outcome.code = error.code();
      outcome.description = error.what();
    }
    return outcome;
  }
  static xpc::Message request(const std::string& json) {
    xpc::Message args;
    args.blobs.emplace_back(json.begin(), json.end());
    return args;
  }

  std::shared_ptr<ExitRecord> exits = std::make_shared<ExitRecord>();
  std::shared_ptr<ComputeServiceProcessGate> gate;
  std::shared_ptr<ComputeService> service;
  std::shared_ptr<xpc::Connection> server;
  std::shared_ptr<xpc::Connection> client;
};

// TMPDIR, the private scratch and the executor key's folder in a temporary
// folder for the life of a test.
class FrameEnvironment {
 public:
  FrameEnvironment() {
    if (const char* saved = std::getenv("TMPDIR")) previousTmp_ = saved;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    EXPECT_TRUE(ComputeServiceScratchGuard::prepareAndVerify(tmp_.path()).has_value());
  }
  ~FrameEnvironment() {
    ResidentModelStore::shared().evict();
    if (previousTmp_)
      ::setenv("TMPDIR", previousTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  const TempDir& tmp() const { return tmp_; }
  static std::filesystem::path scratch() { return ComputeServicePrivateScratch::directory(); }

 private:
  TempDir tmp_{"handler-frame"};
  std::optional<std::string> previousTmp_;
  files::testing::ScopedEnv state_{"STATE_DIRECTORY", (tmp_ / "state").string()};
};

}  // namespace tolvane::testing
