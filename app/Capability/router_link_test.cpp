/*
 * Drives a RouterLink over loopback TLS WebSockets against an in-process test router and checks
 * the frames the router recorded, the callbacks the link made and the outcomes it kept on disk.
 * The fixture runs an io_context on its own thread; the test thread starts coroutines there,
 * blocks on their futures and polls for results. Time is a virtual clock that the tests advance by
 * hand, so a test must see the link asleep on its timer before it moves the clock. The kill tests
 * start this same program again as a child with a gtest filter, end it with SIGKILL, and open a
 * new link over the same data folder and keychain to see what survived.
 */
#include "app/Capability/router_link.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/Capability/admitted_assignments.h"
#include "app/Capability/link_terminal_delivery.h"
#include "app/Capability/terminal_outbox_storage.h"
#include "app/Capability/live_telemetry_sampler.h"
#include "app/bundle_identity.h"
#include "app/Networking/control_plane_environment.h"
#include "app/Security/quarantine.h"
#include "app/keychain_store.h"
#include "app/runner_progress.h"
#include "app/runner_result.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/scoped_env.h"
#include "platform/http/tls_settings.h"
#include "platform/keychain/file_keychain.h"
#include "platform/log/log_store.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/coordinator/test_router.h"
#include "test-support/filesystem/temp_dir.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces because inside
// tolvane it would declare a different variable; spawnLinkChild copies the array for the child.
extern char** environ;

namespace tolvane {
namespace router_link_test {

using namespace std::chrono_literals;
using testing::TestRouter;
using Tamper = TestRouter::Tamper;

// Both texts are compared word for word with what onAuthenticationRequired delivers: this one
// after an upgrade refused with 401 or 403, the next one after a policy close that says the device
// was removed.
constexpr char kSignInAgain[] = "Sign in again to reconnect this computer.";
constexpr char kDeviceRemoved[] = "This computer was removed from your account. Sign in again to reconnect it.";

// What the link told its engine, in order.
struct LinkEvents {
  // Guards every field below: the callbacks write on the io thread while the test thread reads. It
  // is mutable so that the const read() can lock it.
  mutable std::mutex mutex;
  // Each entry is the up flag and its optional message, in the order they were made. Tests rely on
  // that order when they take back() as the link's present status.
  std::vector<std::pair<bool, std::optional<std::string>>> reports;
  std::vector<std::pair<std::optional<std::string>, exec::WallTime>> reconnects;
  std::vector<std::string> signInLosses;
  std::vector<std::string> assigned;
  std::vector<std::pair<std::string, ProviderHandoffTiming::Accepted>> acknowledged;
  // The generation is set when an admission was withdrawn and empty when the router's cancel came
  // through onTaskCancelled, so a test can tell the two paths apart.
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> cancelled;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> prefetches;
  std::vector<std::string> quarantined;  // raw codes
  // The generation is part of the key because a task id alone does not name a delivery. A second
  // offer of the same pair replaces the reporter stored for the first.
  std::map<std::pair<std::string, std::int64_t>, std::shared_ptr<TaskReporter>> reporters;  // by task and generation
  bool admit = true;

  // Runs f under the lock and returns its result by value, because plain auto drops references; a
  // list returned from f is therefore a copy that may be used after the lock is gone. f must not
  // call read() again on the same object, since std::mutex is not recursive.
  template <class F>
  auto read(F f) const {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

// The engine's side of an admitted delivery in these tests.
class HookAdmission : public TaskAdmission {
 public:
  HookAdmission(std::function<void(ProviderHandoffTiming::Accepted)> acknowledged, std::function<void()> withdrawn)
      : acknowledged_(std::move(acknowledged)), withdrawn_(std::move(withdrawn)) {}
  void acknowledged(ProviderHandoffTiming::Accepted timing) override { acknowledged_(std::move(timing)); }
  // Runs the hook first and then answers true, so the record of the withdrawal exists before the
  // caller resumes.
  asio::awaitable<bool> withdraw() override {
    withdrawn_();
    co_return true;
  }

 private:
  std::function<void(ProviderHandoffTiming::Accepted)> acknowledged_;
  std::function<void()> withdrawn_;
};

// A task's outcome as the engine hands it to its delivery's reporter.
asio::awaitable<void> complete(std::shared_ptr<TaskReporter> reporter, RunnerResult result) {
  // The parameters are taken by value: the coroutine frame then owns the reporter and the result
  // across the suspension, whatever the caller does with its own copies.
  co_await reporter->finished("complete", result.toJson());
}
asio::awaitable<void> fail(std::shared_ptr<TaskReporter> reporter, std::string taskId, std::string reason) {
  // A failure has no RunnerResult to convert, so its payload is built by hand. The code
  // runner_error marks a failure the engine reported itself; the one the link owes for an
  // interrupted task carries transient_device instead.
  json::Json payload = json::Json::object();
  payload["task_id"] = std::move(taskId);
  payload["reason"] = std::move(reason);
  payload["failure_code"] = "runner_error";
  co_await reporter->finished("failed", std::move(payload));
}

json::Json assignmentPayload(const std::string& id, std::optional<std::int64_t> generation = 3,
                             std::optional<std::int64_t> deliveryVersion = 1) {
  // The two optional fields choose the delivery path. Version 1 sends the outcome through the
  // durable outbox, and no version means one direct send. Without a generation the attempt stands
  // in: with both left out, as for t-genuine, the acknowledgement names delivery_generation 1
  // because attempt is 1.
  json::Json payload{{"id", id},
                     {"type", "text_generation"},
                     {"requirements", {{"runtime", "nerrin"}}},
                     {"priority", "standard"},
                     {"lease_expires_at", 1.0e13},
                     {"attempt", 1}};
  if (generation) payload["delivery_generation"] = *generation;
  if (deliveryVersion) payload["terminal_delivery_version"] = *deliveryVersion;
  return payload;
}

// Parses the same payload the router sends, so the id and effective generation match the key under
// which offerTask stored the reporter. Tests use it to find a reporter without keeping the link's
// own assignment.
TaskAssignment assignmentFrom(const json::Json& payload) { return TaskAssignment::fromJson(payload); }

std::vector<std::string> keysOf(const json::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  // Sorted so that a comparison with a literal list does not depend on the order in which the JSON
  // object yields its keys.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Everything one link needs on this machine: the router, the quarantine
// endpoint, a private keychain and data folder, and a strand's io thread.
class RouterLinkTest : public ::testing::Test {
 protected:
  // Trust and destinations are set up before any link exists. The router and the report endpoint
  // are separate servers with a certificate each, so both authorities are added; the override
  // points the control-plane hosts at loopback and the router's port; the signer's key is what
  // lets signed frames verify.
  void SetUp() override {
    http::addTestingTrustAnchor(router_.caCertificatePem());
    http::addTestingTrustAnchor(reports_.caCertificatePem());
    ControlPlaneEnvironment::setTestingOverride(ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", router_.port()});
    router_.signer().trustAsRouterKey();
    // An empty 204 lets each quarantine report succeed. The tamper test then counts the requests
    // this server received.
    reports_.respondWith("POST", std::string(Quarantine::kReportPath), {204, {}, {}});
    // Started last, once the state it may touch is ready. The work guard keeps run() from
    // returning while no coroutine is pending.
    thread_ = std::thread([this] { io_.run(); });
  }

  // The order matters. stop() needs the io thread to run, and the link must be released while its
  // executor's context still exists; only then may the guard go, the context stop and the thread
  // be joined. The override is cleared at the end because it is process-wide and would otherwise
  // reach the next test. This also runs after a failed assertion.
  void TearDown() override {
    if (link_) run(link_->stop(false));
    link_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
  }

  // Each call gives the same account and device, so two links made one after the other in a test
  // open the same stored state. That is how the tests play a restart of the app.
  RouterLinkConfig config() {
    RouterLinkConfig c;
    c.deviceId = "dev-1";
    c.accountId = "acct-1";
    c.token = "tok-1";
    c.routerWSURL = router_.url();
    c.telemetrySampler = std::make_shared<LiveTelemetrySampler>(LiveTelemetrySampler::HostProbes{}, clock_);
    c.clock = clock_;
    c.keychain = keychain_;
    c.quarantine = quarantine_;
    // Network deadlines far beyond any back-off, so the clock's next deadline is the link's own.
    c.limits.openTimeout = 600s;
    c.limits.sendTimeout = 600s;
    c.limits.closeTimeout = 600s;
    return c;
  }

  // The link comes back with its callbacks set but not connected, so nothing it reports can be
  // missed. The caller decides when to connect.
  std::shared_ptr<RouterLink> makeLink(RouterLinkConfig c) {
    auto link = RouterLink::create(io_.get_executor(), std::move(c));
    RouterLink::Callbacks callbacks;
    // The callbacks hold this record itself rather than the fixture's member. When a test replaces
    // events_ for its next round, a late callback of the old link still writes into the old record
    // and cannot disturb the new counts.
    auto events = events_;
    callbacks.onConnectionChanged = [events](bool up, const std::optional<std::string>& message) {
      std::lock_guard lock(events->mutex);
      events->reports.emplace_back(up, message);
    };
    callbacks.onReconnectScheduled = [events](const std::optional<std::string>& cause, exec::WallTime at) {
      std::lock_guard lock(events->mutex);
      events->reconnects.emplace_back(cause, at);
    };
    callbacks.onAuthenticationRequired = [events](const std::string& message) {
      std::lock_guard lock(events->mutex);
      events->signInLosses.push_back(message);
    };
    callbacks.offerTask = [events](const TaskAssignment& a, const exec::TaskContext&,
                                   std::shared_ptr<TaskReporter> reporter) -> asio::awaitable<std::shared_ptr<TaskAdmission>> {
      // The lock is held to the end of the coroutine. That works because nothing here suspends: a
      // co_await in between could resume on another thread, and it would keep the mutex locked
      // while other callbacks wait for it.
      std::lock_guard lock(events->mutex);
      events->assigned.push_back(a.id);
      // Stored at the offer, before the answer, so the reporter can be looked up by the time the
      // acknowledgement hook has run.
      events->reporters[{a.id, a.effectiveDeliveryGeneration()}] = reporter;
      if (!events->admit) co_return nullptr;
      co_return std::make_shared<HookAdmission>(
          [events, id = a.id](ProviderHandoffTiming::Accepted timing) {
            std::lock_guard lock(events->mutex);
            events->acknowledged.emplace_back(id, timing);
          },
          [events, id = a.id, generation = a.effectiveDeliveryGeneration()] {
            std::lock_guard lock(events->mutex);
            events->cancelled.emplace_back(id, generation);
          });
    };
    // A cancel frame names a task and no delivery, hence the empty generation in the record. It is
    // recorded for a task the engine never held as well, as t-gone shows.
    callbacks.onTaskCancelled = [events](const std::string& id) -> asio::awaitable<void> {
      std::lock_guard lock(events->mutex);
      events->cancelled.emplace_back(id, std::nullopt);
      co_return;
    };
    callbacks.onNotificationReceived = [events](const std::string& title, const std::string& body) {
      std::lock_guard lock(events->mutex);
      events->notifications.emplace_back(title, body);
    };
    callbacks.onPrefetchRequested = [events](const std::string& model) {
      std::lock_guard lock(events->mutex);
      events->prefetches.push_back(model);
    };
    // Waits for the callbacks to be in place before the link is handed out. A connect() started
    // earlier could report before anyone listened.
    run(link->setCallbacks(std::move(callbacks)));
    return link;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Starts the coroutine on the io thread and blocks the calling thread for its result; an
    // exception thrown inside comes out of get(). It must not be called from the io thread, which
    // would then wait for itself. The 30 s are real time and turn a hang into a test failure.
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("link call did not finish");
    return future.get();
  }

  // Starts connect() without waiting: it may keep reconnecting.
  std::future<void> startConnect(const std::shared_ptr<RouterLink>& link) {
    // The future may be dropped while connect() still retries: it comes from a promise, so its
    // destructor does not wait. The dead-port test ends in that way and leaves the stopping to
    // TearDown.
    return asio::co_spawn(io_, link->connect(), asio::use_future);
  }

  // Asks the link through its own coroutine instead of peeking at it from the test thread. It
  // needs a live link_, and each poll in eventually() costs one round trip through the io thread.
  RouterLink::State state() { return run(link_->state()); }

  // Polls in real time, whatever the virtual clock shows, because the sockets and the io thread
  // run in real time. A predicate that calls state() may itself block for as long as run() allows.
  static bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline catches a condition that came true during the final 2 ms
    // sleep.
    return ready();
  }

  // Takes one copy of the list, so the bounds check and the lookup see the same connections. A
  // connection not opened yet counts as 0 frames, which lets a test ask before the reconnect has
  // happened.
  std::size_t framesOn(std::size_t connection, std::string_view type) {
    auto all = router_.connections();
    return connection < all.size() ? all[connection].framesOfType(type).size() : 0;
  }

  // The count is a floor and not an exact number, since stored outcomes are sent again with later
  // flushes. A test that needs an exact count checks framesOn() after a further heartbeat.
  bool waitFrames(std::size_t connection, std::string_view type, std::size_t count) {
    return router_.waitUntil([&](const auto& all) {
      return connection < all.size() && all[connection].framesOfType(type).size() >= count;
    });
  }

  // Connects and waits for the capability and the first heartbeat.
  void connectAndSettle() {
    // Reads the newest entry of the router's list, because a test may connect several links in
    // turn and each adds one. A failed ASSERT in a helper like this returns from the helper only;
    // the test body goes on with the failure recorded.
    auto connected = startConnect(link_);
    ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(waitFrames(router_.connections().size() - 1, "heartbeat", 1));
  }

  // Waits until the heartbeat loop sleeps again (its next tick is 10 s away),
  // so an advance of the clock cannot slip in before the sleep begins.
  void awaitHeartbeatSleep() {
    // Compares with the clock's earliest deadline, which is why config() moves the network
    // time-outs far out. The match is exact: after a partial advance of 150 ms the heartbeat would
    // be 9.85 s away and this wait would fail, so a test must finish a full step before it calls
    // tick().
    ASSERT_TRUE(eventually([&] { return clock_->nextDeadline() == clock_->monotonicNow() + 10s; }));
  }

  // One heartbeat tick on connection `connection`.
  void tick(std::size_t connection) {
    // Counted before the clock moves, so the wait looks for exactly this tick's heartbeat whatever
    // the connection has sent before.
    const std::size_t before = framesOn(connection, "heartbeat");
    awaitHeartbeatSleep();
    clock_->advance(10s);
    ASSERT_TRUE(waitFrames(connection, "heartbeat", before + 1));
  }

  std::size_t acknowledgedCount() {
    return events_->read([](const LinkEvents& e) { return e.acknowledged.size(); });
  }

  // Sends a signed assignment and waits until the engine was told it is acknowledged.
  void assignAndAwaitAcknowledgement(const json::Json& payload) {
    // The count is taken before sending and must then rise by exactly one, so assignments go
    // through here one at a time. Two in flight together could step past before + 1 between two
    // polls.
    const std::size_t before = acknowledgedCount();
    ASSERT_TRUE(router_.sendSigned("assign", payload));
    ASSERT_TRUE(eventually([&] { return acknowledgedCount() == before + 1; }));
  }

  // The reporter the link offered this delivery with (the engine's, in the product).
  std::shared_ptr<TaskReporter> reporterOf(const TaskAssignment& a) {
    // Looks up by id and effective generation, the pair offerTask stored. A lookup that finds
    // nothing throws with the task's name, which ends the test with a readable message instead of
    // a null pointer used later.
    auto reporter = events_->read([&](const LinkEvents& e) {
      auto it = e.reporters.find({a.id, a.effectiveDeliveryGeneration()});
      return it == e.reporters.end() ? nullptr : it->second;
    });
    if (!reporter) throw std::runtime_error("no delivery of " + a.id + " was offered");
    return reporter;
  }

  std::size_t reportCount() { return events_->read([](const LinkEvents& e) { return e.reports.size(); }); }

  // Kills a kill test's child with SIGKILL and reaps it; true when the signal ended it.
  static bool killChild(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // False when the child had already ended by itself, for example because it was skipped or a
    // check failed: the signal then comes too late and the wait status shows a normal exit.
    return WIFSIGNALED(status);
  }
  // The app starts again for the killed child's account and device.
  void restartTheKilledApp() {
    // The child's account and device over the fixture's folder and keychain, so this link opens
    // what the child left behind. It runs on the virtual clock although the child ran on the
    // system clock.
    auto c = config();
    c.deviceId = "dev-k";
    c.accountId = "acct-k";
    link_ = makeLink(c);
  }

  // Declared first because the data folder and the keychain below lie inside it. Members are built
  // in this order and destroyed in reverse, so the folder outlives what uses it.
  testing::TempDir dir_{"router-link"};
  // Sends the outbox's default place into the temporary folder, as config() sets no outboxRoot. A
  // kill test's child inherits the variable and so opens the same outbox as its parent.
  files::testing::ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};
  // The child opens a file keychain on this same path. Both processes need the same stored key, or
  // neither could read what the other sealed.
  KeychainStore keychain_{std::make_shared<keychain::FileKeychain>(dir_ / "keychain")};
  TestRouter router_;
  testing::TestCoordinator reports_;
  // Starts at the real time of day and then moves only by hand. Outcomes stored by a child are
  // stamped from the system clock, so beginning at the present keeps their age small against the
  // 300 s an outcome is kept.
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>(std::chrono::system_clock::now());
  asio::io_context io_;
  // Optional so that TearDown can release it early; a plain member would keep the context marked
  // busy until the fixture is destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<LinkEvents> events_ = std::make_shared<LinkEvents>();
  // Built by an initialiser that uses reports_, io_, clock_ and events_, so it has to stay
  // declared after them.
  std::shared_ptr<Quarantine> quarantine_ = [this] {
    auto q = std::make_shared<Quarantine>(boost::urls::url(reports_.baseUrl()), io_.get_executor(), clock_,
                                          [] { return std::optional<std::string>("tok-1"); });
    // Bound to the first LinkEvents of the test. A test that replaces events_ and wants quarantine
    // codes would have to set the sink again.
    q->setSink([events = events_](QuarantineCode code, const auto&, const auto&, const auto&) {
      std::lock_guard lock(events->mutex);
      events->quarantined.emplace_back(rawValue(code));
    });
    return q;
  }();
  std::shared_ptr<RouterLink> link_;
};

TEST_F(RouterLinkTest, OpensWithHeadersThenCapabilityAndExactHeartbeat) {
  // Set before the connect, so an upgrade without exactly this bearer token would be turned away
  // and connectAndSettle() would fail.
  router_.requireToken("tok-1");
  link_ = makeLink(config());
  connectAndSettle();
  auto connection = router_.connections().at(0);
  EXPECT_EQ(connection.target, TestRouter::kPath);
  EXPECT_EQ(connection.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(connection.header("X-Device-Id"), "dev-1");
  ASSERT_GE(connection.frames.size(), 2u);
  // Read by index on purpose: the capability has to be the first frame on a new connection, with
  // the heartbeat right behind it.
  EXPECT_EQ(json::parse(connection.frames[0])["type"], "capability");
  auto heartbeat = json::parse(connection.frames[1]);
  // Compares the whole key set, so a heartbeat that gains or loses a top-level field fails here
  // even when the other values still match.
  EXPECT_EQ(keysOf(heartbeat), (std::vector<std::string>{"active_task_ids", "availability", "payload", "type"}));
  EXPECT_EQ(heartbeat["type"], "heartbeat");
  EXPECT_EQ(heartbeat["active_task_ids"], json::Json::array());
  // The reason a link reports while its engine has not handed it an availability snapshot.
  EXPECT_EQ(heartbeat["availability"]["reason"], "Connecting");
  EXPECT_TRUE(heartbeat["payload"].is_object());
  EXPECT_TRUE(state().connected);
  EXPECT_TRUE(events_->read([](const LinkEvents& e) { return !e.reports.empty() && e.reports.front().first; }));

  // Without this wait the advance could come before the loop starts its sleep. The tick would then
  // be due at 9 s + 10 s = 19 s, and the further second below would not reach it.
  awaitHeartbeatSleep();
  clock_->advance(9s);
  EXPECT_EQ(framesOn(0, "heartbeat"), 1u) << "nothing before the 10 s tick";
  clock_->advance(1s);
  ASSERT_TRUE(waitFrames(0, "heartbeat", 2));

  CapabilityProfile updated;
  // A value set only so that the second capability frame can be told from the first. The virtual
  // clock does not move in this step, so the frame goes out because of the update and not with a
  // heartbeat.
  updated.memoryGB = 64;
  run(link_->updateCapability(updated));
  ASSERT_TRUE(waitFrames(0, "capability", 2));
  EXPECT_EQ(router_.connections().at(0).framesOfType("capability").back()["payload"]["memory_gb"], 64);

  // A new token and availability are used later, never pushed on their own.
  AvailabilitySnapshot paused = AvailabilitySnapshot::initial(clock_->wallNow());
  paused.reason = "Paused by owner";
  run(link_->updateAvailability(paused));
  run(link_->updateToken("tok-2"));
  EXPECT_EQ(framesOn(0, "heartbeat"), 2u);
  tick(0);
  EXPECT_EQ(router_.connections().at(0).framesOfType("heartbeat").back()["availability"]["reason"], "Paused by owner");
  // Changed before the drop, so the reconnect can succeed only if it carries the token from
  // updateToken(); an attempt with tok-1 would be refused.
  router_.requireToken("tok-2");
  router_.drop();
  ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
  clock_->advance(1s);
  ASSERT_TRUE(waitFrames(1, "heartbeat", 1)) << "the router takes only the new token";
  EXPECT_EQ(router_.connections().at(1).header("Authorization"), "Bearer tok-2");
}

TEST_F(RouterLinkTest, FailedConnectsBackOffDoublingToThirtyAndResetAfterCapability) {
  router_.refuseUpgrades(503);
  link_ = makeLink(config());
  auto connecting = startConnect(link_);
  // The delay doubles from 1 s and stops at 30: after 16 s the next step would be 32 s, which is
  // cut to 30 and then stays there.
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  std::size_t attempts = 0;
  for (auto wait : waits) {
    ++attempts;
    // Both conditions are needed. The router lists the refused attempt before the link has gone to
    // sleep, and moving the clock between the two would miss the timer.
    ASSERT_TRUE(eventually([&] { return router_.connections().size() == attempts && state().reconnectWaiting; }))
        << "attempt " << attempts;
    ASSERT_TRUE(clock_->nextDeadline());
    EXPECT_EQ(*clock_->nextDeadline() - clock_->monotonicNow(), wait) << "attempt " << attempts;
    // Splits each wait to pin its end to the millisecond: a 4 s wait is advanced by 3.999 s, where
    // no attempt may have happened, and then by the last 1 ms.
    clock_->advance(wait - 1ms);
    EXPECT_TRUE(state().reconnectWaiting);
    EXPECT_EQ(router_.connections().size(), attempts) << "no attempt before the wait is over";
    // Lifted just before the seventh wait ends, so the eighth attempt is the first to succeed. It
    // is connection number 7 counted from zero, which is the value attempts holds after the loop.
    if (attempts == std::size(waits)) router_.refuseUpgrades(0);
    clock_->advance(1ms);
  }
  ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready) << "connect returns once a connection is up";
  ASSERT_TRUE(waitFrames(attempts, "heartbeat", 1));
  EXPECT_EQ(state().nextReconnectDelay, 1s) << "a capability frame that went out resets the back-off";
  // Seven refused attempts give seven such reports, one each. The successful eighth adds none.
  EXPECT_TRUE(events_->read([](const LinkEvents& e) {
    return std::count(e.reports.begin(), e.reports.end(),
                      std::pair<bool, std::optional<std::string>>{false, "Unable to send provider capability"}) == 7;
  }));

  const auto reconnects = events_->read([](const LinkEvents& e) { return e.reconnects; });
  ASSERT_EQ(reconnects.size(), std::size(waits));
  EXPECT_EQ(reconnects.front().first, std::optional<std::string>("bad server response"))
      << "the cause is the transport's failure, not the frame that could not go";

  // Shows the reset in practice: the wait before the last success was 30 s, and the one after this
  // drop is back at 1 s.
  router_.drop();
  ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
  EXPECT_EQ(*clock_->nextDeadline() - clock_->monotonicNow(), 1s);
  EXPECT_TRUE(events_->signInLosses.empty());
}

TEST_F(RouterLinkTest, ARouterNobodyListensForIsTheCauseOfTheNextTry) {
  std::uint16_t port = 0;
  {
    // Port 0 asks the system for a free port. The acceptor closes at the end of the block, which
    // leaves a port number that refuses connections.
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  // Names the dead port as well as the router's. The destination then passes the policy and the
  // attempt fails in the transport, which is the cause this test is after; compare the last test,
  // where the policy itself ends the connect.
  ControlPlaneEnvironment::setTestingOverride(ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", router_.port(), port});
  RouterLinkConfig c = config();
  c.routerWSURL = "wss://127.0.0.1:" + std::to_string(port) + TestRouter::kPath;
  link_ = makeLink(c);
  auto connecting = startConnect(link_);
  ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
  const auto reconnects = events_->read([](const LinkEvents& e) { return e.reconnects; });
  ASSERT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(reconnects[0].first, std::optional<std::string>("Could not connect to the server."));
}

TEST_F(RouterLinkTest, StaleOnlyAfterTheFirstAcknowledgement) {
  router_.setAckPolicy(TestRouter::AckPolicy::never);
  link_ = makeLink(config());
  connectAndSettle();
  // Four ticks make 40 s, the same silence that counts as stale further down. Here no
  // acknowledgement has ever come, so the connection stays.
  for (int i = 0; i < 4; ++i) tick(0);
  EXPECT_EQ(router_.connections().size(), 1u) << "a router that never acknowledges is never called stale";
  EXPECT_FALSE(state().reconnectWaiting);

  router_.setAckPolicy(TestRouter::AckPolicy::everyFrame);
  awaitHeartbeatSleep();  // the previous tick has made all its reports
  // Counted once the loop sleeps again, so that the three reports waited for below belong to the
  // next tick. Seeing the third proves the acknowledgement was taken before the policy goes back
  // to never.
  const std::size_t before = reportCount();
  tick(0);
  // The tick reports after its flush and after the heartbeat; the ack reports once more.
  ASSERT_TRUE(eventually([&] { return reportCount() >= before + 3; }));
  router_.setAckPolicy(TestRouter::AckPolicy::never);
  for (int i = 0; i < 3; ++i) tick(0);  // 10, 20 and 30 s after the ack: not stale yet
  EXPECT_FALSE(state().reconnectWaiting);
  awaitHeartbeatSleep();
  clock_->advance(10s);  // 40 s: stale
  ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
  // Waits for the router to receive a close frame. A close code exists only if the link ran the
  // closing handshake; 1001 is the WebSocket code for an endpoint that is going away.
  ASSERT_TRUE(router_.waitUntil([](const auto& all) { return all.at(0).clientCloseCode.has_value(); }));
  EXPECT_EQ(router_.connections().at(0).clientCloseCode, 1001);
  clock_->advance(1s);
  ASSERT_TRUE(waitFrames(1, "heartbeat", 1));
}

TEST_F(RouterLinkTest, RefusedUpgradeIsOneSignInLossThatKeepsStoredOutcomes) {
  for (unsigned status : {401u, 403u}) {
    SCOPED_TRACE(status);
    {
      // Plays an earlier run that stored one outcome. The block ends the store's life before the
      // link opens the same folder.
      LinkTerminalDelivery stored("acct-1", "dev-1", std::nullopt, "io.tolvane.provider", keychain_, clock_);
      auto assignment = assignmentFrom(assignmentPayload("done-before"));
      ASSERT_FALSE(stored.persist("complete", json::Json{{"task_id", "done-before"}}, assignment, clock_->wallNow()).storeFailed);
    }
    router_.refuseUpgrades(status);
    // A fresh record for each status, so that each round can expect exactly one sign-in loss.
    events_ = std::make_shared<LinkEvents>();
    link_ = makeLink(config());
    auto connecting = startConnect(link_);
    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready) << "no further attempt follows";
    EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.signInLosses; }), std::vector<std::string>{kSignInAgain});
    auto s = state();
    EXPECT_TRUE(s.authenticationRequired);
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.storedOutcomes, 1u) << "an expired token must not cost finished work";
    const std::size_t attempts = router_.connections().size();
    // Four times the longest back-off of 30 s: a reconnect still scheduled would have shown itself
    // by now. The explicit connect() after it must return without an attempt too.
    clock_->advance(120s);
    run(link_->connect());
    // On a running link this call would discard the outcomes. Here the refusal has already ended
    // the link, so the stored one must still be there afterwards.
    run(link_->stop(true));  // the engine's disconnect after a sign-in loss changes nothing more
    EXPECT_EQ(router_.connections().size(), attempts);
    EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.signInLosses.size(); }), 1u);
    EXPECT_EQ(state().storedOutcomes, 1u);
    // The link is released before the store is opened directly. Signing out then empties the
    // folder, so the 403 round starts from nothing and can expect one stored outcome again.
    link_.reset();
    LinkTerminalDelivery("acct-1", "dev-1", std::nullopt, "io.tolvane.provider", keychain_, clock_)
        .stop(LinkTerminalDelivery::StopReason::signedOut);
  }
}

TEST_F(RouterLinkTest, PolicyCloseEndsTheSessionOnlyForARemovedDevice) {
  struct Row {
    const char* reason;
    std::optional<std::string> signInLoss;
    // A removed device loses its stored outcomes, since no later link of it can deliver them. Any
    // other policy close keeps them for the reconnect.
    std::size_t storedAfter;
  } rows[] = {{"device removed from account", kDeviceRemoved, 0}, {"maintenance", std::nullopt, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    events_ = std::make_shared<LinkEvents>();
    link_ = makeLink(config());
    // The number of connections so far is the index the next one will get: 0 in the first row and
    // 1 in the second.
    const std::size_t first = router_.connections().size();
    connectAndSettle();
    // Gives task-d and task-m, so an outcome seen in the second round cannot be taken for one of
    // the first.
    const std::string id = std::string("task-") + row.reason[0];
    assignAndAwaitAcknowledgement(assignmentPayload(id));
    RunnerResult result;
    result.taskId = id;
    run(complete(reporterOf(assignmentFrom(assignmentPayload(id))), result));
    // The outcome has to have gone out before the close. It is then stored and uncommitted, which
    // is the state storedAfter speaks about.
    ASSERT_TRUE(waitFrames(first, "complete", 1));
    ASSERT_TRUE(router_.close(1008, row.reason));
    // Code 1008 is the same in both rows; the reason text alone decides whether the session ends
    // or a reconnect follows.
    if (row.signInLoss) {
      ASSERT_TRUE(eventually([&] { return state().authenticationRequired; }));
      EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.signInLosses; }), std::vector<std::string>{*row.signInLoss});
      clock_->advance(60s);
      EXPECT_EQ(router_.connections().size(), first + 1);
    } else {
      ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
      EXPECT_TRUE(events_->read([](const LinkEvents& e) { return e.signInLosses.empty(); }));
    }
    EXPECT_EQ(state().storedOutcomes, row.storedAfter);
    // Discards the outcome that the maintenance row leaves behind. After the removed-device row
    // the link has already ended and this changes nothing.
    run(link_->stop(true));
    link_.reset();
  }
}

TEST_F(RouterLinkTest, ALinkTheRouterClosesIsLoggedWithTheCloseCodeAndReason) {
  // Taken from the system clock and not from clock_, because the log store is searched by real
  // time.
  const auto since = std::chrono::system_clock::now();
  link_ = makeLink(config());
  connectAndSettle();
  // Codes from 4000 to 4999 are open to applications in the WebSocket standard, so this close is
  // neither a policy close nor a normal end and leads to a reconnect.
  ASSERT_TRUE(router_.close(4000, "router restarting for maintenance"));
  ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
  const auto entries = log::recentEntries(since, std::string(kAppBundleIdentifier) + ".provider", 1000);
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const log::Entry& e) {
    return e.category == "RouterLink" &&
           e.message.find("close code 4000, reason \"router restarting for maintenance\"") != std::string::npos;
  })) << "the reconnect's report replaces the failure's; the log keeps why the link dropped";
  // The engine hears why and when the next try is: the first back-off step.
  const auto reconnects = events_->read([](const LinkEvents& e) { return e.reconnects; });
  ASSERT_EQ(reconnects.size(), 1u);
  ASSERT_TRUE(reconnects[0].first);
  EXPECT_NE(*reconnects[0].first, "Reconnecting to the router");
  // An exact comparison is possible because nothing has advanced the virtual clock since the
  // reconnect was scheduled.
  EXPECT_EQ(reconnects[0].second, clock_->wallNow() + 1s);
}

TEST_F(RouterLinkTest, OversizeMessageIsRefusedAndTheConnectionReplaced) {
  auto c = config();
  c.limits.maxInboundFrameBytes = 64 * 1024;
  link_ = makeLink(c);
  connectAndSettle();
  // The JSON around the padding adds 23 characters, so the message below has 65,496 + 23 = 65,519
  // bytes and stays under the limit of 65,536. The one after it carries 102,400 bytes of padding
  // and goes over.
  const std::string pad(64 * 1024 - 40, 'x');
  const std::string fits = R"({"type":"ack","pad":")" + pad + R"("})";
  ASSERT_LE(fits.size(), 64u * 1024);
  router_.sendText(fits);  // at the limit: taken
  router_.sendText(R"({"type":"ack","pad":")" + std::string(100 * 1024, 'y') + R"("})");
  ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
  ASSERT_TRUE(router_.waitUntil([](const auto& all) { return !all.at(0).open; }));
  EXPECT_EQ(router_.connections().at(0).framesOfType("heartbeat").size(), 1u);
  // Looks for a down report whose text is something other than the reconnect message, so the
  // reason for the drop reaches the engine and is not swallowed by the report that follows it.
  EXPECT_TRUE(events_->read([](const LinkEvents& e) {
    return std::any_of(e.reports.begin(), e.reports.end(),
                       [](const auto& r) { return !r.first && r.second && r.second != "Reconnecting to the router"; });
  })) << "the failed receive is reported before the reconnect";
  clock_->advance(1s);
  ASSERT_TRUE(waitFrames(1, "heartbeat", 1));
}

TEST_F(RouterLinkTest, EveryTamperIsQuarantinedAndNeverDispatched) {
  link_ = makeLink(config());
  connectAndSettle();
  struct Row {
    Tamper tamper;
    const char* code;
  } rows[] = {{Tamper::unknownKid, "envelope_unknown_kid"},
              {Tamper::skewed, "envelope_skewed"},
              {Tamper::badAlgorithm, "envelope_bad_alg"},
              {Tamper::malformed, "envelope_malformed"},
              {Tamper::badSignature, "envelope_bad_sig"}};
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    // Each frame has its own task id, so a tampered assignment that slipped through would be
    // visible by name in assigned.
    router_.sendSigned("assign", assignmentPayload(std::string("t-") + row.code), row.tamper);
    expected.push_back(row.code);
  }
  ASSERT_TRUE(eventually([&] { return events_->read([](const LinkEvents& e) { return e.quarantined.size(); }) == 5; }));
  // Compares the codes in the order the frames were sent, which also shows that they are checked
  // one after the other.
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.quarantined; }), expected);
  EXPECT_TRUE(events_->read([](const LinkEvents& e) { return e.assigned.empty(); }));
  // The sink runs in this process, while the reports travel to another server, so their number
  // needs a wait of its own.
  EXPECT_TRUE(eventually([&] { return reports_.requests().size() == 5; })) << "each failure is reported";

  // A genuine assignment is admitted once and acknowledged; its replay is refused.
  const json::Json genuine = router_.signedFrame("assign", assignmentPayload("t-genuine", std::nullopt, std::nullopt));
  router_.sendText(json::dump(genuine));
  ASSERT_TRUE(waitFrames(0, "assignment_ack", 1));
  auto ack = router_.connections().at(0).framesOfType("assignment_ack").at(0);
  EXPECT_EQ(ack["payload"], (json::Json{{"task_id", "t-genuine"}, {"delivery_generation", 1}})) << "attempt stands in";
  // The router can see the acknowledgement frame before the engine's hook has run, so this is
  // waited for separately.
  ASSERT_TRUE(eventually([&] { return events_->read([](const LinkEvents& e) { return e.acknowledged.size(); }) == 1; }));
  auto timing = events_->read([](const LinkEvents& e) { return e.acknowledged.at(0).second; });
  EXPECT_TRUE(timing.phases.contains("admission_ms"));
  EXPECT_TRUE(timing.phases.contains("assignment_ack_ms"));
  router_.sendText(json::dump(genuine));
  ASSERT_TRUE(eventually([&] { return events_->read([](const LinkEvents& e) { return e.quarantined.size(); }) == 6; }));
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.quarantined.back(); }), "envelope_replay");
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.assigned; }), std::vector<std::string>{"t-genuine"});
  tick(0);
  // No outcome was reported, so the genuine task is still in flight. The five tampered ones must
  // not appear here.
  EXPECT_EQ(router_.connections().at(0).framesOfType("heartbeat").back()["active_task_ids"], json::Json::array({"t-genuine"}));
}

TEST_F(RouterLinkTest, SignedFramesReachTheirCallbacks) {
  link_ = makeLink(config());
  connectAndSettle();
  router_.sendSigned("notification", {{"title", "Payout sent"}, {"body", "Your payout is on its way."}});
  router_.sendSigned("prefetch", {{"model_id", "nerrin-7b.q4"}});
  // A model id with a slash is expected to go no further: the list of prefetches below holds the
  // first id alone.
  router_.sendSigned("prefetch", {{"model_id", "bad/model"}});
  router_.sendSigned("cancel", {{"task_id", "t-gone"}});
  // The cancel was sent last and frames are taken in order, so its acknowledgement shows that the
  // earlier three have been handled as well.
  ASSERT_TRUE(waitFrames(0, "cancel_ack", 1));
  EXPECT_EQ(router_.connections().at(0).framesOfType("cancel_ack").at(0)["payload"], (json::Json{{"task_id", "t-gone"}}));
  events_->read([](const LinkEvents& e) {
    EXPECT_EQ(e.notifications, (std::vector<std::pair<std::string, std::string>>{{"Payout sent", "Your payout is on its way."}}));
    EXPECT_EQ(e.prefetches, std::vector<std::string>{"nerrin-7b.q4"});
    EXPECT_EQ(e.cancelled, (std::vector<std::pair<std::string, std::optional<std::int64_t>>>{{"t-gone", std::nullopt}}));
    return 0;
  });
}

TEST_F(RouterLinkTest, DurableOutcomeIsResentAcrossReconnectUntilCommitted) {
  router_.setAckPolicy(TestRouter::AckPolicy::never);
  link_ = makeLink(config());
  connectAndSettle();
  const json::Json payload = assignmentPayload("t-durable", 3, 1);
  assignAndAwaitAcknowledgement(payload);
  const TaskAssignment assignment = assignmentFrom(payload);
  // Goes through the reporter because that is the engine's only way to report on a delivery; the
  // link turns it into the assignment_started frame counted below.
  run(reporterOf(assignment)->started());
  reporterOf(assignment)->progress(RunnerProgress::streamedText("t-durable", "a"));
  reporterOf(assignment)->progress(RunnerProgress::streamedText("t-durable", "b"));  // held: same instant
  reporterOf(assignment)->progress(RunnerProgress::streamedText("t-durable", "c"));  // held as well
  RunnerResult result;
  result.taskId = "t-durable";
  result.inlineResultJSON = R"({"text":"abc"})";
  run(complete(reporterOf(assignment), result));
  ASSERT_TRUE(waitFrames(0, "complete", 1));
  auto first = router_.connections().at(0);
  EXPECT_EQ(first.framesOfType("assignment_started").size(), 1u);
  ASSERT_EQ(first.framesOfType("progress").size(), 2u) << "0.1 s throttle; the held text goes out with the outcome";
  EXPECT_EQ(first.framesOfType("progress")[0]["payload"]["partial_text"], "a");
  EXPECT_EQ(first.framesOfType("progress")[1]["payload"]["partial_text"], "bc");
  EXPECT_EQ(first.framesOfType("complete")[0]["payload"]["delivery_generation"], 3);
  // One stored outcome although its frame has gone out: sending does not clear it, a terminal
  // acknowledgement does.
  EXPECT_EQ(state().storedOutcomes, 1u);
  run(complete(reporterOf(assignment), result));  // the task left the in-flight table: nothing more
  tick(0);
  EXPECT_EQ(router_.connections().at(0).framesOfType("heartbeat").back()["active_task_ids"], json::Json::array());
  EXPECT_TRUE(waitFrames(0, "complete", 2)) << "re-sent with the heartbeat";

  router_.drop();
  ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
  clock_->advance(1s);
  ASSERT_TRUE(waitFrames(1, "complete", 1)) << "re-sent after the reconnect";
  // The frame is compared as a whole, so what is sent after a reconnect must equal the first send
  // in each field.
  EXPECT_EQ(router_.connections().at(1).framesOfType("complete")[0], router_.connections().at(0).framesOfType("complete")[0]);

  // The router delivers the assignment again: the stored outcome answers it, the engine is not asked twice.
  router_.sendSigned("assign", payload);
  ASSERT_TRUE(waitFrames(1, "complete", 2));
  // Both halves matter: the engine saw the task once, and the new connection got the stored
  // outcome in place of an assignment_ack.
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.assigned.size(); }), 1u);
  EXPECT_EQ(framesOn(1, "assignment_ack"), 0u);

  // An acknowledgement with another outcome word leaves the entry stored. The tick that follows
  // must therefore send the complete frame again.
  router_.sendSigned("terminal_ack", {{"task_id", "t-durable"}, {"delivery_generation", 3}, {"outcome", "accepted"}});
  tick(1);
  EXPECT_TRUE(waitFrames(1, "complete", 3)) << "only committed or rejected clear it";
  router_.sendSigned("terminal_ack", {{"task_id", "t-durable"}, {"delivery_generation", 3}, {"outcome", "committed"}});
  ASSERT_TRUE(eventually([&] { return state().storedOutcomes == 0; }));
  tick(1);
  tick(1);  // a re-send of the first tick would have arrived before this heartbeat
  // The three are the send after the reconnect, the answer to the repeated assignment, and the
  // tick after the accepted acknowledgement. The two ticks after the commit add none.
  EXPECT_EQ(framesOn(1, "complete"), 3u);
}

TEST_F(RouterLinkTest, StreamedTextHeldByTheThrottleGoesOutBeforeTheOutcome) {
  link_ = makeLink(config());
  connectAndSettle();
  struct Case {
    const char* name;
    // Both paths are tried because the held text has to go out first whichever way the outcome
    // leaves.
    std::optional<std::int64_t> deliveryVersion;  // 1: through the outbox; none: one direct send
    const char* outcome;
  };
  const Case cases[] = {
      {"direct complete", std::nullopt, "complete"},
      {"outbox complete", 1, "complete"},
      {"outbox failed", 1, "failed"},
  };
  for (const Case& c : cases) {
    std::string id = std::string("t-tail-") + c.name;
    std::replace(id.begin(), id.end(), ' ', '-');  // a task id has no spaces
    const json::Json payload = assignmentPayload(id, 3, c.deliveryVersion);
    assignAndAwaitAcknowledgement(payload);
    const TaskAssignment assignment = assignmentFrom(payload);
    // The virtual clock stands still: the first piece goes out, the others are held.
    for (const char* piece : {"Once ", "upon ", "a time"}) {
      reporterOf(assignment)->progress(RunnerProgress::streamedText(id, piece));
    }
    if (std::string(c.outcome) == "complete") {
      RunnerResult result;
      result.taskId = id;
      result.inlineResultJSON = R"({"text":"Once upon a time"})";
      run(complete(reporterOf(assignment), result));
    } else {
      run(fail(reporterOf(assignment), id, "runner_error: the worker stopped"));
    }
    // The three cases share one connection and stored outcomes of earlier cases are sent again on
    // it, so the frames are filtered by task id before their order is judged.
    const auto ofTask = [&](const TestRouter::Connection& connection) {
      std::vector<json::Json> frames;
      for (const auto& text : connection.frames) {
        json::Json frame = json::parse(text);
        if (frame.contains("payload") && frame["payload"].is_object() && frame["payload"].value("task_id", "") == id) {
          frames.push_back(std::move(frame));
        }
      }
      return frames;
    };
    ASSERT_TRUE(router_.waitUntil([&](const auto& all) {
      const auto frames = ofTask(all.at(0));
      // Waits until the newest frame of this task is its outcome; by then any held text has gone
      // out before it or not at all.
      return !frames.empty() && frames.back()["type"] == c.outcome;
    })) << c.name;
    std::vector<std::string> types;
    std::string streamed;
    for (const auto& frame : ofTask(router_.connections().at(0))) {
      types.push_back(frame["type"].get<std::string>());
      if (frame["type"] == "progress") streamed += frame["payload"].value("partial_text", "");
    }
    // Three pieces become two progress frames: the first goes out at once as "Once ", and the two
    // held ones are joined to "upon a time" and sent just ahead of the outcome.
    EXPECT_EQ(types, (std::vector<std::string>{"assignment_ack", "progress", "progress", c.outcome})) << c.name;
    EXPECT_EQ(streamed, "Once upon a time") << c.name;
  }
}

// The delivery's reporter throttles where the text is made and on the
// monotonic clock: a wall clock stepped back (a time sync, the owner fixing the
// date) must not hold every frame for the length of the step.
TEST_F(RouterLinkTest, TheReporterThrottlesOnTheMonotonicClockWhateverTheWallClockDoes) {
  link_ = makeLink(config());
  connectAndSettle();
  const json::Json payload = assignmentPayload("t-step", 3, 1);
  assignAndAwaitAcknowledgement(payload);
  const auto reporter = events_->read([](const LinkEvents& e) { return e.reporters.at({"t-step", 3}); });
  ASSERT_TRUE(reporter);
  // From a thread of its own, as a runner streams.
  std::thread([&] { reporter->progress(RunnerProgress::streamedText("t-step", "Once ")); }).join();
  ASSERT_TRUE(waitFrames(0, "progress", 1));
  // After this step and the advance the wall clock stands 59 min 59.85 s behind where it was,
  // while the monotonic clock is 150 ms ahead, which is more than the 100 ms throttle. A throttle
  // on wall time would hold the text for an hour.
  clock_->setWallTime(clock_->wallNow() - 1h);
  clock_->advance(150ms);
  std::thread([&] { reporter->progress(RunnerProgress::streamedText("t-step", "upon ")); }).join();
  ASSERT_TRUE(waitFrames(0, "progress", 2)) << "0.15 s passed; the wall clock's step back holds nothing";
  reporter->progress(RunnerProgress::streamedText("t-step", "a time"));  // inside the 0.1 s: held
  reporter->progress(RunnerProgress::streamedText("t-other", "not mine"));  // another task's frame: dropped
  RunnerResult result;
  result.taskId = "t-step";
  result.inlineResultJSON = R"({"text":"Once upon a time"})";
  // Calls the reporter directly. The piece held above must be sent by this call, since the clock
  // does not move again and no timer could release it.
  run(reporter->finished("complete", result.toJson()));
  ASSERT_TRUE(waitFrames(0, "complete", 1));
  std::vector<std::string> texts;
  for (const auto& frame : router_.connections().at(0).framesOfType("progress"))
    texts.push_back(frame["payload"].value("partial_text", ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"Once ", "upon ", "a time"})) << "the held text goes out before the outcome";
}

TEST_F(RouterLinkTest, UnacknowledgedOutcomeIsDroppedAfterItsLifetime) {
  router_.setAckPolicy(TestRouter::AckPolicy::never);
  link_ = makeLink(config());
  connectAndSettle();
  const json::Json payload = assignmentPayload("t-expiring", 1, 1);
  assignAndAwaitAcknowledgement(payload);
  run(fail(reporterOf(assignmentFrom(payload)), "t-expiring", "model crashed"));
  ASSERT_TRUE(waitFrames(0, "failed", 1));
  auto failed = router_.connections().at(0).framesOfType("failed")[0]["payload"];
  EXPECT_EQ(failed["reason"], "model crashed");
  EXPECT_EQ(failed["delivery_generation"], 1);
  // Each round advances 10 s and waits for one more failed frame, which keeps the count in step
  // with the clock: after round 29 it is 290 s and 30 frames.
  for (std::size_t i = 1; i <= 29; ++i) {  // up to 290 s: re-sent with every heartbeat
    tick(0);
    ASSERT_TRUE(waitFrames(0, "failed", 1 + i));
  }
  tick(0);  // 300 s: expired
  tick(0);  // a re-send of the previous tick would have arrived before this heartbeat
  // One first send and 29 repeats make 30. The tick at 300 s finds the outcome expired, so neither
  // it nor the one after adds a frame.
  EXPECT_EQ(framesOn(0, "failed"), 30u);
  EXPECT_EQ(state().storedOutcomes, 0u);
}

TEST_F(RouterLinkTest, AClockFoundOffIsReportedAndKeepsStoredOutcomesUntilItIsRight) {
  router_.setAckPolicy(TestRouter::AckPolicy::never);
  link_ = makeLink(config());
  connectAndSettle();
  const json::Json payload = assignmentPayload("t-skew", 1, 1);
  assignAndAwaitAcknowledgement(payload);
  run(fail(reporterOf(assignmentFrom(payload)), "t-skew", "model crashed"));
  ASSERT_TRUE(waitFrames(0, "failed", 1));
  ASSERT_EQ(state().storedOutcomes, 1u);

  // The machine's clock jumps an hour ahead: every signed frame now looks an hour old.
  const exec::WallTime right = clock_->wallNow();
  clock_->setWallTime(right + 1h);
  const auto lastReport = [&] { return events_->read([](const LinkEvents& e) { return e.reports.back(); }); };
  // Each frame is waited for before the next is sent, so the status after one and after two can be
  // checked. The third stale frame in a row is the one that brings the warning.
  for (int frame = 1; frame <= 3; ++frame) {
    const std::size_t quarantinedBefore = events_->read([](const LinkEvents& e) { return e.quarantined.size(); });
    ASSERT_TRUE(router_.sendSigned("notification", {{"title", "t"}, {"body", "b"}}));
    ASSERT_TRUE(eventually([&] {
      return events_->read([](const LinkEvents& e) { return e.quarantined.size(); }) == quarantinedBefore + 1;
    }));
    // The last report must still say connected: a single late frame proves nothing about the
    // machine's clock.
    if (frame < 3) EXPECT_TRUE(lastReport().first) << "one or two stale frames say nothing yet";
  }
  ASSERT_TRUE(eventually([&] { return !lastReport().first; }));
  const std::optional<std::string> message = lastReport().second;
  ASSERT_TRUE(message);
  // The measured offset stands in the text between this prefix and the unit. stol reads the digits
  // and stops at the space before the s.
  const std::string prefix = "system clock off by about ";
  ASSERT_EQ(message->rfind(prefix, 0), 0u) << *message;
  ASSERT_EQ(message->substr(message->size() - 2), " s");
  const long seconds = std::stol(message->substr(prefix.size()));
  // One minute of tolerance, since the frames were signed a little after the jump and the link
  // rounds to an approximate value.
  EXPECT_NEAR(seconds, 3600, 60) << *message;

  // Far past the outcome's lifetime by the wrong clock: still kept, still re-sent.
  tick(0);
  EXPECT_TRUE(waitFrames(0, "failed", 2));
  EXPECT_EQ(state().storedOutcomes, 1u);

  // Put right: the next authentic frame clears the warning.
  clock_->setWallTime(right + 10s);
  ASSERT_TRUE(router_.sendSigned("notification", {{"title", "t"}, {"body", "b"}}));
  ASSERT_TRUE(eventually([&] { return lastReport().first; }));
  EXPECT_EQ(lastReport().second, std::nullopt);
  EXPECT_EQ(state().storedOutcomes, 1u);
}

TEST_F(RouterLinkTest, AFrameAcceptedBeforeARestartIsRefusedAsAReplayAfterIt) {
  link_ = makeLink(config());
  connectAndSettle();
  // Serialised once, so both links receive the identical signed text. Signing the payload anew
  // would make another envelope and test nothing about replays.
  const std::string frame = json::dump(router_.signedFrame("assign", assignmentPayload("t-once", 1, 1)));
  ASSERT_TRUE(router_.sendText(frame));
  ASSERT_TRUE(eventually([&] { return acknowledgedCount() == 1; }));

  // The next process: a new link over the same folder, nothing in memory.
  run(link_->stop(false));
  // The new link can know the earlier frame only from what the first one saved to disk.
  link_ = makeLink(config());
  connectAndSettle();
  ASSERT_TRUE(router_.sendText(frame));  // the exact signed frame, well inside its clock window
  ASSERT_TRUE(eventually([&] {
    return events_->read([](const LinkEvents& e) {
      return std::count(e.quarantined.begin(), e.quarantined.end(), "envelope_replay") == 1;
    });
  }));
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.assigned.size(); }), 1u) << "the work is not offered twice";
  EXPECT_EQ(acknowledgedCount(), 1u);
}

TEST_F(RouterLinkTest, OversizeOutcomeBecomesRejectedFailureAndLeavesFlight) {
  link_ = makeLink(config());
  connectAndSettle();
  const json::Json payload = assignmentPayload("t-huge", 2, std::nullopt);
  assignAndAwaitAcknowledgement(payload);
  RunnerResult result;
  result.taskId = "t-huge";
  // Over a million characters is more than the link accepts as a result. It answers with a failed
  // frame whose reason starts with result_rejected, and the task must not stay in flight
  // afterwards.
  result.inlineResultJSON = std::string(1'100'000, 'z');
  run(complete(reporterOf(assignmentFrom(payload)), result));
  ASSERT_TRUE(waitFrames(0, "failed", 1));
  auto failed = router_.connections().at(0).framesOfType("failed")[0]["payload"];
  EXPECT_TRUE(failed["reason"].get<std::string>().starts_with("result_rejected: "));
  EXPECT_FALSE(failed.contains("delivery_generation")) << "direct delivery";
  EXPECT_EQ(framesOn(0, "complete"), 0u);
  tick(0);
  EXPECT_EQ(router_.connections().at(0).framesOfType("heartbeat").back()["active_task_ids"], json::Json::array());
}

TEST_F(RouterLinkTest, CorruptOutboxIsSetAsideAndNeverBlocksTheLink) {
  {
    LinkTerminalDelivery stored("acct-1", "dev-1", std::nullopt, "io.tolvane.provider", keychain_, clock_);
    ASSERT_FALSE(stored.persist("complete", json::Json{{"task_id", "old"}}, assignmentFrom(assignmentPayload("old")),
                                clock_->wallNow()).storeFailed);
  }
  // Proves that a state file was really found and overwritten. If the layout of the folder
  // changed, the loop would match nothing and the test would pass without testing anything.
  bool corrupted = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TerminalOutboxStorage::accountRoot("acct-1"))) {
    if (entry.path().filename() == TerminalOutboxStorage::kStateFileName) {
      // Truncates the file, and the temporary stream closes it at the end of the statement, so the
      // link made below reads the finished garbage.
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "garbage";
      corrupted = true;
    }
  }
  ASSERT_TRUE(corrupted);
  link_ = makeLink(config());
  // The problem is known right after create(), before any connection, and it does not stop the
  // link from working.
  ASSERT_TRUE(link_->outboxProblem());
  connectAndSettle();
  const json::Json payload = assignmentPayload("t-after", 1, 1);
  assignAndAwaitAcknowledgement(payload);
  RunnerResult result;
  result.taskId = "t-after";
  run(complete(reporterOf(assignmentFrom(payload)), result));
  ASSERT_TRUE(waitFrames(0, "complete", 1));
  for (const auto& frame : router_.connections().at(0).framesOfType("complete"))
    EXPECT_EQ(frame["payload"]["task_id"], "t-after") << "the unreadable list was not replayed";
  EXPECT_EQ(state().storedOutcomes, 1u) << "new outcomes are stored again";
}

// ---- A full outbox ----

// Fills the outbox of `account` and `device` with outcomes the router never
// acknowledged, as an earlier run of the app left them.
void fillOutbox(const std::string& account, const std::string& device, const KeychainStore& keychain,
                const std::shared_ptr<exec::Clock>& clock) {
  // Lives only within this function, so the store is closed before a link opens the same folder.
  LinkTerminalDelivery stored(account, device, std::nullopt, kAppBundleIdentifier, keychain, clock);
  for (std::size_t i = 0; i < TerminalDeliveryOutbox::kMaximumEntries; ++i) {
    // The ids run from t-full-0 upwards, all with generation 1. The tests acknowledge one of them
    // by that name and generation to make room for a single further outcome.
    const std::string id = "t-full-" + std::to_string(i);
    ASSERT_FALSE(stored.persist("complete", json::Json{{"task_id", id}}, assignmentFrom(assignmentPayload(id, 1, 1)),
                                clock->wallNow())
                     .storeFailed);
  }
}

// The terminal frames of `taskId` on connection `connection`.
std::vector<json::Json> outcomesOf(TestRouter& router, std::size_t connection, const std::string& taskId) {
  std::vector<json::Json> out;
  const auto all = router.connections();
  // No such connection yet means no outcomes, so callers may poll before a reconnect has happened.
  if (connection >= all.size()) return out;
  for (const std::string_view type : {"complete", "failed"})
    for (const auto& frame : all[connection].framesOfType(type))
      if (frame["payload"].value("task_id", "") == taskId) out.push_back(frame);
  // Complete frames come before failed ones, whatever order they arrived in. Callers look at the
  // contents or at whether the list is empty, not at the sequence.
  return out;
}

// A task that finishes while the outbox holds its maximum waits, on disk,
// through a restart of the link; the link takes no other work meanwhile, and
// the outcome goes out as soon as an acknowledgement makes room.
TEST_F(RouterLinkTest, AnOutcomeWaitingForAFullOutboxSurvivesARestartAndGoesOutOnceThereIsRoom) {
  router_.setAckPolicy(TestRouter::AckPolicy::never);
  fillOutbox("acct-1", "dev-1", keychain_, clock_);
  link_ = makeLink(config());
  connectAndSettle();
  // Waits for the whole backlog to go out, so the frames counted later are not mixed with the
  // first flush.
  ASSERT_TRUE(waitFrames(0, "complete", TerminalDeliveryOutbox::kMaximumEntries));
  const json::Json payload = assignmentPayload("t-wait", 3, 1);
  assignAndAwaitAcknowledgement(payload);
  RunnerResult result;
  result.taskId = "t-wait";
  result.inlineResultJSON = R"({"text":"kept"})";
  run(complete(reporterOf(assignmentFrom(payload)), result));
  EXPECT_TRUE(outcomesOf(router_, 0, "t-wait").empty()) << "no room: nothing is sent before it is stored";
  // The waiting outcome is not in this number: the outbox is at its maximum, and the finished task
  // stands beside it in the record of admitted assignments.
  EXPECT_EQ(state().storedOutcomes, TerminalDeliveryOutbox::kMaximumEntries);
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.reports.back(); }),
            std::make_pair(false, std::optional<std::string>("Waiting for task outcomes to be saved and confirmed")));
  // Frames are taken in order: once the notification arrived the assignment before it was judged.
  ASSERT_TRUE(router_.sendSigned("assign", assignmentPayload("t-refused", 1, 1)));
  ASSERT_TRUE(router_.sendSigned("notification", {{"title", "t"}, {"body", "b"}}));
  ASSERT_TRUE(eventually([&] { return events_->read([](const LinkEvents& e) { return e.notifications.size(); }) == 1; }));
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.assigned; }), std::vector<std::string>{"t-wait"})
      << "no new work while an outcome waits";
  tick(0);
  EXPECT_EQ(router_.connections().at(0).framesOfType("heartbeat").back()["active_task_ids"], json::Json::array({"t-wait"}))
      << "a waiting task is still in flight";

  // The app stops and starts again: the outcome was kept, nothing is reported as interrupted.
  run(link_->stop(false));
  link_ = makeLink(config());
  connectAndSettle();
  ASSERT_TRUE(waitFrames(1, "complete", TerminalDeliveryOutbox::kMaximumEntries));
  tick(1);
  EXPECT_EQ(framesOn(1, "failed"), 0u);
  EXPECT_TRUE(outcomesOf(router_, 1, "t-wait").empty());
  ASSERT_TRUE(router_.sendSigned("assign", payload));  // the router delivers it again: it does not run twice
  ASSERT_TRUE(router_.sendSigned("notification", {{"title", "t"}, {"body", "b"}}));
  // Two, because both links write into the same events_ record: one notification before the
  // restart and one after it.
  ASSERT_TRUE(eventually([&] { return events_->read([](const LinkEvents& e) { return e.notifications.size(); }) == 2; }));
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.assigned.size(); }), 1u);

  router_.sendSigned("terminal_ack", {{"task_id", "t-full-0"}, {"delivery_generation", 1}, {"outcome", "committed"}});
  // Checked before the tick, while the gap is still open. The heartbeat's flush is what moves the
  // waiting outcome into the free place.
  ASSERT_TRUE(eventually([&] { return state().storedOutcomes == TerminalDeliveryOutbox::kMaximumEntries - 1; }));
  tick(1);
  ASSERT_TRUE(eventually([&] { return !outcomesOf(router_, 1, "t-wait").empty(); }));
  const json::Json sent = outcomesOf(router_, 1, "t-wait").front();
  EXPECT_EQ(sent["type"], "complete");
  EXPECT_EQ(sent["payload"]["delivery_generation"], 3);
  EXPECT_NE(json::dump(sent["payload"]).find("kept"), std::string::npos) << "the engine's own outcome";
  // Back at the maximum: one entry left by the commit and the waiting outcome took its place.
  EXPECT_EQ(state().storedOutcomes, TerminalDeliveryOutbox::kMaximumEntries);
  assignAndAwaitAcknowledgement(assignmentPayload("t-next", 1, 1));  // work is taken again
}

// ---- kill -9 between a complete and its acknowledgement ----

// The app side of the kill tests, run in a child process the test starts: a
// link of account acct-k and device dev-k on the test's router that admits
// every assignment, hands each acknowledged one to `run`, and waits to be
// killed. Skipped when not started by a kill test.
using ChildJob = std::function<asio::awaitable<void>(std::shared_ptr<TaskReporter>, TaskAssignment)>;
// With `holdOffers` the child's engine never answers an offer: it marks the
// file "offered" in the child's folder and waits to be killed.
void runLinkChild(const ChildJob& run, bool holdOffers = false) {
  // In an ordinary run of the program the variable is not set and the test skips at once. Only
  // spawnLinkChild sets it.
  const char* home = std::getenv("TOLVANE_LINK_CHILD_DIR");
  if (home == nullptr) GTEST_SKIP() << "runs only inside a kill test";
  const std::filesystem::path dir(home);
  std::ifstream caFile(dir / "router-ca.pem");
  // The router's certificate authority belongs to the parent's test run, so a new process does not
  // trust it by itself. The parent writes it to this file before the child starts.
  http::addTestingTrustAnchor(std::string(std::istreambuf_iterator<char>(caFile), {}));
  const auto port = static_cast<std::uint16_t>(std::stoi(std::getenv("TOLVANE_LINK_CHILD_PORT")));
  ControlPlaneEnvironment::setTestingOverride(ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", port});

  asio::io_context io;
  RouterLinkConfig c;
  c.deviceId = "dev-k";
  c.accountId = "acct-k";
  c.token = "tok-k";
  // The system clock, as nobody in this process would advance a virtual one; heartbeats and
  // time-outs run in real time here.
  c.clock = exec::systemClock();
  c.routerWSURL = "wss://127.0.0.1:" + std::to_string(port) + TestRouter::kPath;
  c.keychain = KeychainStore(std::make_shared<keychain::FileKeychain>(dir / "keychain"));
  auto link = RouterLink::create(io.get_executor(), c);
  RouterLink::Callbacks callbacks;
  callbacks.offerTask = [&io, run, holdOffers, dir](const TaskAssignment& a, const exec::TaskContext&,
                                                    std::shared_ptr<TaskReporter> reporter)
      -> asio::awaitable<std::shared_ptr<TaskAdmission>> {
    if (holdOffers) {
      // The temporary stream closes the file at the end of the statement, so the parent can see it
      // before the coroutine begins its long wait.
      std::ofstream(dir / "offered") << a.id;
      // An hour is far beyond any wait in the parent, which kills the process first. The offer
      // therefore stays unanswered for the whole test.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return nullptr;
    }
    // The job starts in the acknowledgement hook and not at the offer, so no outcome can exist for
    // a task that was not acknowledged. It is spawned as a new coroutine because that hook must
    // return at once.
    co_return std::make_shared<HookAdmission>(
        [&io, run, a, reporter](ProviderHandoffTiming::Accepted) { asio::co_spawn(io, run(reporter, a), asio::detached); },
        [] {});
  };
  // Link and callbacks are parameters and not captures: a coroutine keeps its parameters in its
  // frame, while the captures of a lambda live only as long as the lambda object.
  auto setup = [](std::shared_ptr<RouterLink> link, RouterLink::Callbacks cb) -> asio::awaitable<void> {
    co_await link->setCallbacks(std::move(cb));
    co_await link->connect();
  };
  asio::co_spawn(io, setup(link, callbacks), asio::detached);
  io.run();  // until killed
}

asio::awaitable<void> completeWithAnswer(std::shared_ptr<TaskReporter> reporter, TaskAssignment assignment) {
  RunnerResult result;
  result.taskId = assignment.id;
  // A fixed answer, so a frame sent again after a restart can be compared as a whole with the one
  // the killed process sent.
  result.inlineResultJSON = R"({"answer":42})";
  co_await complete(std::move(reporter), std::move(result));
}

// Starts this test program as a kill test's child running `childTest`.
pid_t spawnLinkChild(const testing::TempDir& dir, TestRouter& router, const std::string& childTest) {
  // Must be on disk before the spawn, since the child reads it as its first step.
  std::ofstream(dir / "router-ca.pem") << router.caCertificatePem();
  std::vector<std::string> env;
  // The whole environment is copied, which carries XDG_DATA_HOME along and with it the parent's
  // data folder. The three variables are added to the copy, so the parent's own environment stays
  // as it was.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("TOLVANE_LINK_CHILD_DIR=" + dir.path().string());
  env.push_back("TOLVANE_LINK_CHILD_PORT=" + std::to_string(router.port()));
  // Passes on the router's signing identity. Without it the child could not verify the assignments
  // this router signs.
  env.push_back("TOLVANE_TEST_ROUTER_KEYS=" + router.signer().routerKeyEnvironmentEntry());
  std::vector<char*> envp;
  // The pointers reach into the strings of env, so they are taken after the last push_back:
  // growing the vector later could move the strings and leave them dangling.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Linux's link to the running program, so the child is the same binary whatever path or folder
  // it was started from.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Names one test exactly, so the child runs the link side and none of the parent's tests.
  std::string filter = "--gtest_filter=RouterLinkKillChild." + childTest;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  // posix_spawn returns an error number instead of setting errno. It becomes -1 here, which the
  // callers catch by asserting a pid above 0.
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return child;
}

// Completes the router's assignment at once.
TEST(RouterLinkKillChild, CompleteThenWaitForKill) { runLinkChild(completeWithAnswer); }

TEST_F(RouterLinkTest, KilledBeforeAcknowledgementResendsAfterRestart) {
  const pid_t child = spawnLinkChild(dir_, router_, "CompleteThenWaitForKill");
  ASSERT_GT(child, 0);

  // The heartbeat shows that the child is connected with its loops running. An assignment sent
  // earlier would find no connection to go out on.
  ASSERT_TRUE(router_.waitUntil([](const auto& all) { return !all.empty() && !all[0].framesOfType("heartbeat").empty(); }));
  router_.sendSigned("assign", assignmentPayload("t-killed", 5, 1));
  // Kept in a variable and asserted after the kill. An ASSERT here would leave the test early and
  // the child running.
  const bool completed = waitFrames(0, "complete", 1);
  const bool signalled = killChild(child);
  ASSERT_TRUE(completed);
  EXPECT_TRUE(signalled);

  // The app starts again for the same account and device.
  restartTheKilledApp();
  connectAndSettle();
  ASSERT_TRUE(waitFrames(1, "complete", 1));
  auto resent = router_.connections().at(1).framesOfType("complete")[0];
  // The new link had no part in the job, so an identical frame can only come from the outbox on
  // disk.
  EXPECT_EQ(resent, router_.connections().at(0).framesOfType("complete")[0]);
  EXPECT_EQ(resent["payload"]["delivery_generation"], 5);
}

// Killed while a finished outcome waits for room in a full outbox: the next
// start still delivers that outcome, never a failure in its place.
TEST_F(RouterLinkTest, KilledWhileAnOutcomeWaitsForRoomDeliversItAfterRestart) {
  // Filled by the parent under the child's account and device before the child starts, so the
  // child finds no room for its own outcome.
  fillOutbox("acct-k", "dev-k", keychain_, clock_);
  const pid_t child = spawnLinkChild(dir_, router_, "CompleteThenWaitForKill");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(waitFrames(0, "complete", TerminalDeliveryOutbox::kMaximumEntries));
  router_.sendSigned("assign", assignmentPayload("t-waiting", 6, 1));
  // The child's outcome is on disk with its task's record once it waits.
  TerminalOutboxStorage storage("acct-k", "dev-k", std::nullopt, kAppBundleIdentifier, keychain_, clock_);
  const bool waiting = eventually([&] {
    // Reads the child's record from outside while it runs. The shared keychain folder makes the
    // sealed bytes readable, and no bytes yet means the poll goes on.
    const auto bytes = storage.loadSealed(TerminalOutboxStorage::kAdmittedFileName);
    if (!bytes) return false;
    for (const auto& entry : AdmittedAssignments::decode(*bytes))
      if (entry.taskId == "t-waiting" && entry.outcome) return true;
    return false;
  });
  const bool signalled = killChild(child);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(outcomesOf(router_, 0, "t-waiting").empty());

  restartTheKilledApp();
  connectAndSettle();
  ASSERT_TRUE(waitFrames(1, "complete", TerminalDeliveryOutbox::kMaximumEntries));
  // Any stored entry would do. Committing one makes exactly one free place, which the next
  // heartbeat's flush fills with the waiting outcome.
  router_.sendSigned("terminal_ack", {{"task_id", "t-full-5"}, {"delivery_generation", 1}, {"outcome", "committed"}});
  ASSERT_TRUE(eventually([&] { return state().storedOutcomes == TerminalDeliveryOutbox::kMaximumEntries - 1; }));
  tick(1);
  ASSERT_TRUE(eventually([&] { return !outcomesOf(router_, 1, "t-waiting").empty(); }));
  const auto outcomes = outcomesOf(router_, 1, "t-waiting");
  EXPECT_EQ(outcomes.front()["type"], "complete");
  EXPECT_EQ(outcomes.front()["payload"]["delivery_generation"], 6);
  EXPECT_EQ(framesOn(1, "failed"), 0u) << "the finished task is not reported as interrupted";
}

// Admits every assignment and never finishes one.
TEST(RouterLinkKillChild, AdmitAndNeverFinish) {
  // Returns without calling the reporter, so the task is acknowledged and stays in flight until
  // the process is killed.
  runLinkChild([](std::shared_ptr<TaskReporter>, TaskAssignment) -> asio::awaitable<void> { co_return; });
}
// Is offered the router's assignment and never answers.
TEST(RouterLinkKillChild, HoldTheOfferUntilKilled) {
  // The job is never started, because runLinkChild spawns it in the acknowledgement hook and the
  // offer is not answered.
  runLinkChild([](std::shared_ptr<TaskReporter>, TaskAssignment) -> asio::awaitable<void> { co_return; }, true);
}

// Killed while the engine still decides on the offer: nothing was
// acknowledged, so the next start owes nothing and takes the router's
// re-delivery as new work.
TEST_F(RouterLinkTest, KilledBetweenTheHandoffAndTheAdmissionTakesTheRedeliveryAfterRestart) {
  const pid_t child = spawnLinkChild(dir_, router_, "HoldTheOfferUntilKilled");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(router_.waitUntil([](const auto& all) { return !all.empty() && !all[0].framesOfType("heartbeat").empty(); }));
  const json::Json payload = assignmentPayload("t-offered", 7, 1);
  router_.sendSigned("assign", payload);
  // The file is the sign that the link has handed the offer over. Killing the child from here on
  // hits the gap between the offer and the admission.
  const bool offered = eventually([&] { return std::filesystem::exists(dir_ / "offered"); });
  const bool signalled = killChild(child);
  ASSERT_TRUE(offered);
  EXPECT_TRUE(signalled);
  EXPECT_EQ(framesOn(0, "assignment_ack"), 0u);

  restartTheKilledApp();
  // Read before connecting: the state loaded from disk must hold nothing for a task that was only
  // offered.
  EXPECT_EQ(state().storedOutcomes, 0u);
  connectAndSettle();
  tick(1);
  EXPECT_EQ(framesOn(1, "failed"), 0u) << "nothing was acknowledged, nothing is owed";
  EXPECT_EQ(router_.connections().at(1).framesOfType("heartbeat").back()["active_task_ids"], json::Json::array());
  // The same signed payload content, sent again as a new frame. It must go the full way this time,
  // through offer, admission and acknowledgement.
  assignAndAwaitAcknowledgement(payload);
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.assigned; }), std::vector<std::string>{"t-offered"});
  tick(1);
  EXPECT_EQ(router_.connections().at(1).framesOfType("heartbeat").back()["active_task_ids"],
            json::Json::array({"t-offered"}));
}

// Killed after the acknowledgement while the job runs: the next start owes
// the router exactly one failure for it, from its admitted record, and no
// longer counts it as in flight.
TEST_F(RouterLinkTest, KilledAfterTheAcknowledgementReportsTheTaskFailedOnceAfterRestart) {
  const pid_t child = spawnLinkChild(dir_, router_, "AdmitAndNeverFinish");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(router_.waitUntil([](const auto& all) { return !all.empty() && !all[0].framesOfType("heartbeat").empty(); }));
  const json::Json payload = assignmentPayload("t-acked", 8, 1);
  router_.sendSigned("assign", payload);
  // Once this frame is seen the router counts on an outcome, so the link has to have recorded the
  // assignment on disk by then. The failure below comes from that record.
  const bool acknowledged = waitFrames(0, "assignment_ack", 1);
  const bool signalled = killChild(child);
  ASSERT_TRUE(acknowledged);
  EXPECT_TRUE(signalled);

  restartTheKilledApp();
  connectAndSettle();
  ASSERT_TRUE(waitFrames(1, "failed", 1));
  const json::Json failed = router_.connections().at(1).framesOfType("failed").at(0)["payload"];
  EXPECT_EQ(failed["task_id"], "t-acked");
  EXPECT_EQ(failed["reason"], LinkTerminalDelivery::kInterruptedReason);
  EXPECT_EQ(failed["delivery_generation"], 8);
  tick(1);
  EXPECT_EQ(router_.connections().at(1).framesOfType("heartbeat").back()["active_task_ids"], json::Json::array());
  // The router delivers it again: the stored failure answers, nothing runs.
  const std::size_t before = framesOn(1, "failed");
  ASSERT_TRUE(router_.sendSigned("assign", payload));
  ASSERT_TRUE(waitFrames(1, "failed", before + 1));
  EXPECT_TRUE(events_->read([](const LinkEvents& e) { return e.assigned.empty(); }));
  // Covers the send after the reconnect, the repeats with the heartbeat and the answer to the
  // second delivery: each must carry the same payload.
  for (const auto& frame : router_.connections().at(1).framesOfType("failed")) EXPECT_EQ(frame["payload"], failed);
}

// ---- One delivery across a reconnect ----

// The connection drops while the task runs and the router delivers the task
// again on the new one: it is acknowledged there and goes on from the
// engine's record, neither offered nor started a second time, and its outcome
// goes out on the new connection.
TEST_F(RouterLinkTest, ARedeliveryOverANewConnectionMidTaskIsAcknowledgedThereAndRunsOnce) {
  link_ = makeLink(config());
  connectAndSettle();
  const json::Json payload = assignmentPayload("t-mid", 2, 1);
  assignAndAwaitAcknowledgement(payload);
  const TaskAssignment assignment = assignmentFrom(payload);
  run(reporterOf(assignment)->started());
  ASSERT_TRUE(waitFrames(0, "assignment_started", 1));

  router_.drop();
  ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
  // The first back-off step, which is enough to bring up the second connection.
  clock_->advance(1s);
  ASSERT_TRUE(waitFrames(1, "heartbeat", 1));
  EXPECT_EQ(router_.connections().at(1).framesOfType("heartbeat").back()["active_task_ids"], json::Json::array({"t-mid"}))
      << "still in flight after the reconnect";
  ASSERT_TRUE(router_.sendSigned("assign", payload));
  ASSERT_TRUE(waitFrames(1, "assignment_ack", 1));
  EXPECT_EQ(router_.connections().at(1).framesOfType("assignment_ack").at(0)["payload"],
            (json::Json{{"task_id", "t-mid"}, {"delivery_generation", 2}}));
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.assigned.size(); }), 1u) << "not offered again";
  EXPECT_EQ(acknowledgedCount(), 1u) << "not started again";

  RunnerResult result;
  result.taskId = "t-mid";
  result.inlineResultJSON = R"({"text":"done"})";
  // Uses the reporter handed out on the first connection. It belongs to the delivery and not to
  // the socket, so its outcome has to come out on connection 1.
  run(complete(reporterOf(assignment), result));
  ASSERT_TRUE(waitFrames(1, "complete", 1));
  EXPECT_EQ(router_.connections().at(1).framesOfType("complete").at(0)["payload"]["delivery_generation"], 2);
  EXPECT_EQ(framesOn(0, "complete"), 0u);
  tick(1);
  EXPECT_EQ(router_.connections().at(1).framesOfType("heartbeat").back()["active_task_ids"], json::Json::array());
}

// A delivery's first outcome is its last report: nothing of it goes out
// afterwards, not even while that outcome waits for room in a full outbox,
// and the outcome that goes out once there is room is the first one.
TEST_F(RouterLinkTest, ADeliveryReportsNothingAfterItsOutcomeEvenWhileTheOutcomeWaitsForRoom) {
  router_.setAckPolicy(TestRouter::AckPolicy::never);
  fillOutbox("acct-1", "dev-1", keychain_, clock_);
  link_ = makeLink(config());
  connectAndSettle();
  ASSERT_TRUE(waitFrames(0, "complete", TerminalDeliveryOutbox::kMaximumEntries));
  const json::Json payload = assignmentPayload("t-late", 3, 1);
  assignAndAwaitAcknowledgement(payload);
  const auto reporter = reporterOf(assignmentFrom(payload));
  run(reporter->started());
  ASSERT_TRUE(waitFrames(0, "assignment_started", 1));
  RunnerResult first;
  first.taskId = "t-late";
  first.inlineResultJSON = R"({"text":"first"})";
  // This is the outcome that counts. It is accepted and then waits, because the outbox is full.
  run(complete(reporter, first));
  EXPECT_TRUE(outcomesOf(router_, 0, "t-late").empty()) << "no room yet";

  // From here on each kind of late report is tried once: a start, streamed text, a second complete
  // and a failure. None may reach the router or replace the first outcome.
  run(reporter->started());
  reporter->progress(RunnerProgress::streamedText("t-late", "late text"));
  RunnerResult second = first;
  second.inlineResultJSON = R"({"text":"second"})";
  run(complete(reporter, second));
  run(fail(reporter, "t-late", "late failure"));
  tick(0);  // after anything the reports queued on the link
  EXPECT_EQ(framesOn(0, "assignment_started"), 1u);
  EXPECT_EQ(framesOn(0, "progress"), 0u);

  router_.sendSigned("terminal_ack", {{"task_id", "t-full-0"}, {"delivery_generation", 1}, {"outcome", "committed"}});
  ASSERT_TRUE(eventually([&] { return state().storedOutcomes == TerminalDeliveryOutbox::kMaximumEntries - 1; }));
  tick(0);
  ASSERT_TRUE(eventually([&] { return !outcomesOf(router_, 0, "t-late").empty(); }));
  // The outcome may have been sent more than once by now, so each copy is checked to be the first
  // one and not the second or the failure.
  for (const json::Json& sent : outcomesOf(router_, 0, "t-late")) {
    EXPECT_EQ(sent["type"], "complete");
    EXPECT_NE(json::dump(sent["payload"]).find("first"), std::string::npos);
  }
}

// The engine retires a delivery's reporter when the router cancels its task:
// from then on nothing of that delivery goes out, its outcome included.
TEST_F(RouterLinkTest, ARetiredDeliveryReportsNothing) {
  link_ = makeLink(config());
  connectAndSettle();
  const json::Json payload = assignmentPayload("t-retired", 2, 1);
  assignAndAwaitAcknowledgement(payload);
  const auto reporter = reporterOf(assignmentFrom(payload));
  run(reporter->started());
  ASSERT_TRUE(waitFrames(0, "assignment_started", 1));
  // The test acts for the engine here and retires the reporter by hand; no cancel frame is sent.
  reporter->retire();
  run(reporter->started());
  reporter->progress(RunnerProgress::streamedText("t-retired", "late text"));
  RunnerResult result;
  result.taskId = "t-retired";
  result.inlineResultJSON = R"({"text":"done"})";
  run(complete(reporter, result));
  tick(0);  // after anything the reports queued on the link
  EXPECT_EQ(framesOn(0, "assignment_started"), 1u);
  EXPECT_EQ(framesOn(0, "progress"), 0u);
  EXPECT_TRUE(outcomesOf(router_, 0, "t-retired").empty());
  // Nothing was stored either, so the retired outcome cannot go out after a later reconnect or
  // restart.
  EXPECT_EQ(state().storedOutcomes, 0u);
}

// ---- One bad assignment fails alone ----

TEST_F(RouterLinkTest, AnAssignmentWithABadIdOrGenerationIsRefusedAndTheNextOneRuns) {
  link_ = makeLink(config());
  connectAndSettle();
  struct Case {
    const char* name;
    std::string id;
    std::int64_t generation;
  };
  // Each row breaks the id or the generation in one way. The NUL row gives its length as 7 to keep
  // the zero byte and the x behind it; built from the literal alone the string would end after the
  // five characters t-nul.
  const Case cases[] = {
      {"empty id", "", 1},
      {"blank id", " ", 1},
      {"4,097 characters", std::string(4097, 'a'), 1},
      {"NUL", std::string("t-nul\0x", 7), 1},
      {"dot-dot", "..", 1},
      {"newline", "t-line\nbreak", 1},
      {"generation -1", "t-negative", -1},
  };
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    // The position the next accepted assignment will take. If the bad one were offered it would
    // sit there instead of the good one.
    const std::size_t assignedBefore = events_->read([](const LinkEvents& e) { return e.assigned.size(); });
    ASSERT_TRUE(router_.sendSigned("assign", assignmentPayload(c.id, c.generation, 1))) << c.name;
    const std::string good = "t-good-" + std::to_string(round);
    const json::Json payload = assignmentPayload(good, 1, 1);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(router_.sendSigned("assign", payload)) << c.name;
    // Two seconds of real time, not the usual 20: the refused assignment must not hold up the one
    // behind it. One good task per round makes the expected count equal to the round number.
    ASSERT_TRUE(eventually([&] { return acknowledgedCount() == static_cast<std::size_t>(round); }, 2s)) << c.name;
    RunnerResult result;
    result.taskId = good;
    result.inlineResultJSON = R"({"text":"ok"})";
    run(complete(reporterOf(assignmentFrom(payload)), result));
    // Stored outcomes go out again with every flush (none is committed
    // here), so the good one's frame need not be the last one.
    const auto completed = [&] {
      const auto frames = router_.connections().at(0).framesOfType("complete");
      return std::any_of(frames.begin(), frames.end(),
                         [&](const json::Json& frame) { return frame["payload"]["task_id"] == good; });
    };
    ASSERT_TRUE(eventually(completed, 2s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.assigned; }).at(assignedBefore), good)
        << c.name << ": the bad one never reached admission";
  }
  // Seven rows, so seven acknowledgements for the seven good tasks. A refused assignment gets
  // none.
  EXPECT_EQ(framesOn(0, "assignment_ack"), std::size(cases)) << "only the good ones were acknowledged";
  EXPECT_EQ(router_.connections().size(), 1u) << "the link never reconnected";
  EXPECT_EQ(state().storedOutcomes, std::size(cases));
  tick(0);
  EXPECT_EQ(router_.connections().at(0).framesOfType("heartbeat").back()["active_task_ids"], json::Json::array());
}

// ---- An assignment left running by a killed process ----

TEST_F(RouterLinkTest, AnAssignmentAdmittedBeforeAStopIsReportedFailedOnceByTheNextLink) {
  link_ = makeLink(config());
  connectAndSettle();
  const json::Json durable = assignmentPayload("t-running", 4, 1);
  // Has no delivery version, so its outcome is owed as one direct send. The three assignments
  // cover both delivery paths and a task that finished in time.
  const json::Json direct = assignmentPayload("t-direct", 2, std::nullopt);
  const json::Json finished = assignmentPayload("t-finished", 1, 1);
  assignAndAwaitAcknowledgement(durable);
  assignAndAwaitAcknowledgement(direct);
  assignAndAwaitAcknowledgement(finished);
  RunnerResult result;
  result.taskId = "t-finished";
  run(complete(reporterOf(assignmentFrom(finished)), result));
  ASSERT_TRUE(waitFrames(0, "complete", 1));

  // The process ends while two of them run: nothing of theirs is in the outbox.
  run(link_->stop(false));
  link_ = makeLink(config());
  // Two are stored although three outcomes are owed: the failure of t-direct does not go through
  // the outbox and so is not counted. Both failures are still expected on the next connection.
  EXPECT_EQ(state().storedOutcomes, 2u) << "the finished outcome and the owed failure";
  connectAndSettle();
  ASSERT_TRUE(waitFrames(1, "failed", 2));
  // Keyed by task, so repeats of the durable failure fall together. Two failed frames for one task
  // would leave one entry and the size check below would catch it.
  std::map<std::string, json::Json> failed;
  for (const auto& frame : router_.connections().at(1).framesOfType("failed"))
    failed[frame["payload"]["task_id"].get<std::string>()] = frame["payload"];
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed["t-running"]["reason"], LinkTerminalDelivery::kInterruptedReason);
  EXPECT_EQ(failed["t-running"]["failure_code"], "transient_device");
  EXPECT_EQ(failed["t-running"]["delivery_generation"], 4);
  EXPECT_EQ(failed["t-direct"]["reason"], LinkTerminalDelivery::kInterruptedReason);
  EXPECT_FALSE(failed["t-direct"].contains("delivery_generation")) << "direct delivery";
  EXPECT_EQ(framesOn(1, "complete"), 1u) << "the finished task keeps its outcome";

  // The router re-delivers the durable one: the stored failure answers, nothing runs.
  ASSERT_TRUE(router_.sendSigned("assign", durable));
  ASSERT_TRUE(eventually([&] {
    return router_.connections().at(1).framesOfType("failed").size() >= 3;
  }));
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.assigned.size(); }), 3u);

  // Once the router has them, a third start owes nothing.
  router_.sendSigned("terminal_ack", {{"task_id", "t-running"}, {"delivery_generation", 4}, {"outcome", "committed"}});
  router_.sendSigned("terminal_ack", {{"task_id", "t-finished"}, {"delivery_generation", 1}, {"outcome", "committed"}});
  ASSERT_TRUE(eventually([&] { return state().storedOutcomes == 0; }));
  run(link_->stop(false));
  link_ = makeLink(config());
  EXPECT_EQ(state().storedOutcomes, 0u);
  connectAndSettle();
  // The third link has connection index 2. A full heartbeat gives anything still owed the chance
  // to go out before the count is read.
  tick(2);
  EXPECT_EQ(framesOn(2, "failed"), 0u);
}

// Runs each assignment for 150 ms, then completes it.
TEST(RouterLinkKillChild, RunJobsUntilKilled) {
  runLinkChild([](std::shared_ptr<TaskReporter> reporter, TaskAssignment assignment) -> asio::awaitable<void> {
    // A timer of asio in real time, which matches the system clock the child's link uses. The
    // parent's kills are timed against these 150 ms.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    co_await timer.async_wait(asio::use_awaitable);
    co_await completeWithAnswer(reporter, assignment);
  });
}

TEST_F(RouterLinkTest, ThirtyKillsDuringJobsEndEachTaskWithOneOutcomeFromTheProvider) {
  // Round r kills the child (37 r) mod 200 ms after the acknowledgement: 0, 37, 74, 111, 148, 185,
  // 22 and so on. Some kills therefore fall inside the 150 ms job and others after it.
  constexpr int kKills = 30;
  std::vector<std::string> tasks;
  for (int round = 0; round < kKills; ++round) {
    const pid_t child = spawnLinkChild(dir_, router_, "RunJobsUntilKilled");
    ASSERT_GT(child, 0);
    // Each child is expected to open one connection, so the round number is also the connection
    // index. A child that reconnected would shift the later rounds.
    const std::size_t connection = static_cast<std::size_t>(round);
    ASSERT_TRUE(waitFrames(connection, "heartbeat", 1)) << "round " << round;
    const std::string id = "t-kill-" + std::to_string(round);
    tasks.push_back(id);
    ASSERT_TRUE(router_.sendSigned("assign", assignmentPayload(id, 1, 1)));
    ASSERT_TRUE(waitFrames(connection, "assignment_ack", 1)) << "round " << round;
    // Killed somewhere in the job's 150 ms or just after its outcome.
    std::this_thread::sleep_for(std::chrono::milliseconds((round * 37) % 200));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been reaped at this point, so its process is gone before the next one opens
    // the same folder.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
  }

  // The last start, which the owner leaves running.
  auto c = config();
  c.deviceId = "dev-k";
  c.accountId = "acct-k";
  link_ = makeLink(c);
  connectAndSettle();
  // The final link is connection 30, right after the children's 0 to 29. One full tick lets it
  // send what the last kill left owing.
  tick(kKills);
  std::size_t completed = 0;
  std::size_t failed = 0;
  for (const std::string& id : tasks) {
    // Repeats of one stored outcome are identical text and count once in the set. A complete and a
    // failure for the same task, or two differing payloads, would make its size 2.
    std::set<std::string> outcomes;  // distinct terminal frames of the task, over every connection
    std::size_t acknowledgements = 0;
    for (const auto& connection : router_.connections()) {
      for (const auto& text : connection.frames) {
        const json::Json frame = json::parse(text);
        if (frame["payload"].is_object() && frame["payload"].value("task_id", "") == id) {
          if (frame["type"] == "complete" || frame["type"] == "failed") outcomes.insert(json::dump(frame));
          if (frame["type"] == "assignment_ack") ++acknowledgements;
        }
      }
    }
    ASSERT_EQ(outcomes.size(), 1u) << id << " ended with no outcome or with two different ones";
    const json::Json outcome = json::parse(*outcomes.begin());
    if (outcome["type"] == "complete") {
      ++completed;
    } else {
      ++failed;
      EXPECT_EQ(outcome["payload"]["reason"], LinkTerminalDelivery::kInterruptedReason) << id;
    }
    // Counted over all connections. A second one would mean that a later child had taken the same
    // task again.
    EXPECT_EQ(acknowledgements, 1u) << id << " was taken once, never re-assigned";
  }
  EXPECT_EQ(completed + failed, tasks.size());
  // Guards the test itself: if the timing drifted so that each job finished before its kill, the
  // checks above would pass without an interrupted task.
  EXPECT_GT(failed, 0u) << "no kill fell inside a job: the loop tests nothing";
}

// A committed outcome leaves the outbox with its one acknowledgement: neither
// later outcomes (each flush re-sends what is stored), nor heartbeats, nor a
// reconnect send it again. Re-sends go on only while no acknowledgement was
// taken: one refused (a clock found off), dropped (it came on a connection
// already replaced) or whose removal could not be saved.
TEST_F(RouterLinkTest, AnOutcomeCommittedOnceIsNeverSentAgain) {
  router_.setAckPolicy(TestRouter::AckPolicy::everyFrame);
  link_ = makeLink(config());
  connectAndSettle();
  const auto completeOf = [&](const std::string& id) {
    const json::Json payload = assignmentPayload(id, 2, 1);
    assignAndAwaitAcknowledgement(payload);
    RunnerResult result;
    result.taskId = id;
    result.inlineResultJSON = R"({"text":"done"})";
    run(complete(reporterOf(assignmentFrom(payload)), result));
  };
  // Counts over all connections, so a repeat after the reconnect is found as well.
  const auto sentFor = [&](const std::string& id) {
    std::size_t count = 0;
    for (const auto& connection : router_.connections())
      for (const auto& frame : connection.framesOfType("complete")) count += frame["payload"]["task_id"] == id ? 1 : 0;
    return count;
  };
  completeOf("t-chat");
  ASSERT_TRUE(waitFrames(0, "complete", 1));
  router_.sendSigned("terminal_ack", {{"task_id", "t-chat"}, {"delivery_generation", 2}, {"outcome", "committed"}});
  // The commit must have been taken before the batch begins. Otherwise the next outcome's flush
  // would rightly send t-chat again.
  ASSERT_TRUE(eventually([&] { return state().storedOutcomes == 0; }));

  // A batch of other chats ends, each outcome flushing the outbox, none acknowledged.
  for (int i = 0; i < 8; ++i) completeOf("t-other-" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return state().storedOutcomes == 8; }));
  for (int i = 0; i < 3; ++i) tick(0);
  router_.drop();
  ASSERT_TRUE(eventually([&] { return state().reconnectWaiting; }));
  clock_->advance(1s);
  ASSERT_TRUE(waitFrames(1, "heartbeat", 1));
  ASSERT_TRUE(waitFrames(1, "complete", 8)) << "the unacknowledged ones are re-sent";
  // Its own first send and the flushes of the seven outcomes after it make 8; the heartbeats and
  // the reconnect take it beyond. That shows the flushes really repeat stored outcomes, so the
  // single t-chat frame means something.
  EXPECT_GT(sentFor("t-other-0"), 8u) << "re-sent by every later flush";
  EXPECT_EQ(sentFor("t-chat"), 1u) << "the committed outcome went out once";
}

TEST_F(RouterLinkTest, RouterOutsideTheApprovedHostsIsNeverContacted) {
  auto c = config();
  c.routerWSURL = "wss://router.example.com/v1/providers/ws";
  link_ = makeLink(c);
  // Returns by itself, because a refused destination ends the attempts instead of starting the
  // back-off; otherwise run() would time out.
  run(link_->connect());
  EXPECT_EQ(router_.tcpAccepts(), 0u);
  // The whole list is compared, so the refusal is the one report made and no connection or
  // reconnect message goes with it.
  EXPECT_EQ(events_->read([](const LinkEvents& e) { return e.reports; }),
            (std::vector<std::pair<bool, std::optional<std::string>>>{
                {false, "Router destination is not an approved Tolvane host"}}));
  EXPECT_FALSE(state().reconnectWaiting);
}

}  // namespace router_link_test
}  // namespace tolvane
