#include "app/Capability/router_link.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "app/Capability/link_terminal_delivery.h"
#include "app/Capability/live_telemetry_sampler.h"
#include "app/Capability/progress_frame_throttle.h"
#include "app/Capability/router_frames.h"
#include "app/Capability/router_intake.h"
#include "app/Capability/router_socket.h"
#include "app/Networking/outbound_network_policy.h"
#include "app/Networking/pinned_session.h"
#include "app/Security/nonce_record.h"
#include "app/Security/phase_telemetry.h"
#include "app/Security/quarantine.h"
#include "app/bundle_identity.h"
#include "app/runner_progress.h"
#include "platform/exec/actor.h"
#include "platform/exec/sleep.h"
#include "platform/exec/unix_milliseconds.h"
#include "platform/http/session.h"
#include "platform/log/logger.h"

namespace tolvane {
namespace {

// The router's close frame as the log shows it: its code and its reason as
// printable text (a reason is at most 123 bytes on the wire).
std::string describeClose(const RouterSocket& ws) {
  if (ws.closeCode() == 0) return "no close frame from the router";
  std::string reason;
  if (ws.closeReason()) {
    for (const std::uint8_t byte : *ws.closeReason()) {
      if (reason.size() >= 123) break;
      reason += byte >= 0x20 && byte != 0x7f ? static_cast<char>(byte) : '?';
    }
  }
  return fmt::format("close code {}, reason \"{}\"", ws.closeCode(), reason);
}

const log::Logger& linkLog() {
  static const log::Logger instance(std::string(kAppBundleIdentifier) + ".provider", "RouterLink");
  return instance;
}

constexpr char kNotApprovedHost[] = "Router destination is not an approved Tolvane host";
constexpr char kCapabilityNotSent[] = "Unable to send provider capability";
constexpr char kHeartbeatNotSent[] = "Unable to send provider heartbeat";
constexpr char kReconnecting[] = "Reconnecting to the router";
constexpr char kOutcomesUnsaved[] = "Waiting for task outcomes to be saved and confirmed";
constexpr char kCleanupFailed[] = "Pending result cleanup could not finish";
constexpr char kOutcomeNotPersisted[] = "Unable to persist a task outcome; reconnect before accepting more work";
// Frames refused in a row as skewed before the owner is told the clock is off:
// one could be a stale frame, several are this machine's clock.
constexpr int kSkewRefusalsBeforeWarning = 3;

// Completion of the link's own background tasks: a failure is logged, never lost.
void logBackgroundFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    linkLog().fault("a router link task failed: {}", error.what());
  } catch (...) {
    linkLog().fault("a router link task failed");
  }
}

std::uint64_t uptimeNanos(const exec::Clock& clock) {
  return static_cast<std::uint64_t>(clock.monotonicNow().time_since_epoch().count());
}

// The reporter of one delivery. Its throttle runs where the progress is made,
// under its own lock and on the monotonic clock, so frames held back never
// reach the link's strand; those that go out are queued there in the order
// they were let through.
class DeliveryReporter final : public TaskReporter, public std::enable_shared_from_this<DeliveryReporter> {
 public:
  DeliveryReporter(std::weak_ptr<RouterLink::Impl> link, asio::any_io_executor strand,
                   std::shared_ptr<exec::Clock> clock, TaskAssignment assignment)
      : link_(std::move(link)), strand_(std::move(strand)), clock_(std::move(clock)),
        assignment_(std::move(assignment)) {}

  asio::awaitable<void> started() override;
  void progress(RunnerProgress progress) override;
  asio::awaitable<void> finished(std::string type, json::Json payload) override;
  void retire() override { retired_.store(true); }

  // The streamed text held back, taken: it goes out ahead of the outcome.
  std::optional<std::string> takeHeldText() {
    std::lock_guard lock(mutex_);
    return throttle_.takeHeldText(assignment_.id);
  }
  // The first outcome ends the delivery's reports: later ones send nothing,
  // whether or not the outcome still waits for room in the outbox. Apart from
  // the throttle's lock: a progress report may reach the strand while it holds that.
  bool takeOutcomeTurn() { return !ended_.exchange(true); }
  bool ended() const { return ended_.load(); }
  bool retired() const { return retired_.load(); }
  // While the link awaits the engine's answer to this delivery's offer, its
  // reports (a refusal) go out before any acknowledgement is recorded.
  void setOffering(bool offering) { offering_.store(offering); }
  bool offering() const { return offering_.load(); }

 private:
  // The text the frame of `progress` carries when it may go out now.
  std::optional<std::optional<std::string>> admitLocked(const RunnerProgress& progress) {
    if (progress.taskId != assignment_.id) return std::nullopt;
    auto decision = throttle_.admit(assignment_.id, progress.partialText, clock_->monotonicNow());
    if (!decision.send) return std::nullopt;
    return std::move(decision.partialText);
  }

  const std::weak_ptr<RouterLink::Impl> link_;
  const asio::any_io_executor strand_;
  const std::shared_ptr<exec::Clock> clock_;
  const TaskAssignment assignment_;
  std::mutex mutex_;
  ProgressFrameThrottle throttle_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> retired_{false};
  std::atomic<bool> offering_{false};
};

}  // namespace

class RouterLink::Impl : public exec::Actor, public std::enable_shared_from_this<RouterLink::Impl> {
 public:
  Impl(asio::any_io_executor executor, RouterLinkConfig config)
      : exec::Actor(std::move(executor)),
        config_(std::move(config)),
        clock_(config_.clock),
        session_(config_.session ? config_.session : &PinnedSession::pinned()),
        delivery_(config_.accountId, config_.deviceId, config_.outboxRoot, kAppBundleIdentifier,
                  config_.keychain, clock_),
        backoff_(config_.timing),
        ackWatch_(config_.timing.staleAckThreshold),
        availability_(AvailabilitySnapshot::initial(clock_->wallNow())) {
    availability_.reason = "Connecting";
    nonces_.ttl = kNonceTtl;
    if (delivery_.problem()) linkLog().error("terminal outbox: {}", *delivery_.problem());
    // Frames accepted by the previous process stay replays in this one.
    if (auto folder = delivery_.storageFolder()) {
      nonceRecord_.emplace(*folder / NonceRecord::kFileName);
      nonces_ = nonceRecord_->load(clock_->wallNow(), kNonceTtl);
    }
  }

  // ---- Entry points (already on the strand) ----

  asio::awaitable<void> connect() {
    for (;;) {
      const Attempt attempt = co_await attemptConnect();
      if (!attempt.reconnectGeneration) co_return;
      if (!co_await waitBeforeReconnect(*attempt.reconnectGeneration)) co_return;
    }
  }

  asio::awaitable<void> stop(bool clearPending) {
    if (authenticationRequired_) co_return;  // the refused session already decided
    if (stopped_ && !clearPending) co_return;
    stopWith(clearPending ? LinkTerminalDelivery::StopReason::signedOut : LinkTerminalDelivery::StopReason::replaced);
    co_return;
  }

  asio::awaitable<void> updateCapability(CapabilityProfile profile) {
    config_.capability = std::move(profile);
    co_await sendJSON(router_frames::capability(config_.capability), nullptr);
  }

  asio::awaitable<void> reportStarted(const TaskAssignment& assignment, std::shared_ptr<DeliveryReporter> reporter) {
    if (!deliverable(assignment, *reporter)) co_return;
    co_await sendJSON(router_frames::assignmentStarted(assignment), nullptr);
  }

  // A frame its reporter let through.
  asio::awaitable<void> sendProgress(const RunnerProgress& progress, const std::optional<std::string>& text,
                                     const TaskAssignment& assignment, std::shared_ptr<DeliveryReporter> reporter) {
    if (!deliverable(assignment, *reporter)) co_return;
    co_await sendJSON(router_frames::progress(progress, text), nullptr);
  }

  asio::awaitable<void> persistTerminal(const std::string& type, const json::Json& payload,
                                        const TaskAssignment& assignment, std::shared_ptr<DeliveryReporter> reporter) {
    if (!deliverable(assignment, *reporter) || !reporter->takeOutcomeTurn()) co_return;
    // Streamed text the reporter still holds would die with the task's entry:
    // it goes out now, inside the 0.1 s if need be, so the router has the
    // whole text before the outcome.
    if (std::optional<std::string> tail = reporter->takeHeldText()) {
      co_await sendJSON(router_frames::progress(RunnerProgress::streamedText(assignment.id, *tail), tail), nullptr);
      if (!inFlight(assignment, *reporter)) co_return;  // cancelled or stopped during the send
    }
    const std::int64_t generation = assignment.effectiveDeliveryGeneration();
    LinkTerminalDelivery::Prepared prepared = LinkTerminalDelivery::prepare(type, payload, assignment);
    if (prepared.replaced) linkLog().error("outcome of {} refused for delivery; reported as rejected", assignment.id);
    if (assignment.terminalDeliveryVersion != 1) {
      // Before the send: a process killed in between must not add a failure
      // to an outcome the router may already have.
      delivery_.settle(assignment.id, generation);
      if (prepared.text) co_await sendText(*prepared.text, nullptr);
      co_return;
    }
    if (!prepared.text) {
      // Only reachable when even the replacement failure cannot be encoded.
      report(false, kOutcomeNotPersisted);
      co_return;
    }
    // Held until the outbox takes it (at once when there is room), on disk
    // with the task's record while it waits.
    delivery_.hold(assignment.id, generation, prepared.bytes, clock_->wallNow() + TerminalDeliveryOutbox::kLifetime);
    co_await flushTerminalFrames();
  }

  // Replaces one stored value on the strand.
  template <class T>
  asio::awaitable<void> assign(T Impl::*member, T value) {
    this->*member = std::move(value);
    co_return;
  }

  asio::awaitable<void> updateToken(std::string token) {
    config_.token = std::move(token);
    co_return;
  }

  asio::awaitable<State> snapshot() const {
    State s;
    s.connectionGeneration = generation_;
    s.connected = connected_;
    s.stopped = stopped_;
    s.authenticationRequired = authenticationRequired_;
    s.nextReconnectDelay = backoff_.peek();
    s.reconnectWaiting = reconnectingGeneration_.has_value();
    s.storedOutcomes = delivery_.storedCount();
    co_return s;
  }

  RouterLinkConfig config_;
  std::shared_ptr<exec::Clock> clock_;
  http::Session* session_;
  LinkTerminalDelivery delivery_;
  Callbacks callbacks_;

 private:
  struct Attempt {
    std::optional<std::int64_t> reconnectGeneration;  // set: wait, then try again
  };

  // ---- Connection ----

  asio::awaitable<Attempt> attemptConnect() {
    if (connecting_ || authenticationRequired_ || stopped_) co_return Attempt{};
    try {
      (void)OutboundNetworkPolicy::validateControlPlane(config_.routerWSURL, true);
    } catch (const std::exception& error) {
      linkLog().error("router URL refused: {}", error.what());
      report(false, kNotApprovedHost);
      co_return Attempt{};
    }
    connecting_ = true;
    const std::int64_t g = ++generation_;
    heartbeatLoop_.cancel();
    connected_ = false;
    if (task_) {
      task_->close(1001);
      task_.reset();
    }
    auto socket = std::make_shared<RouterSocket>(strand(), clock_, *session_, config_.limits);
    task_ = socket;
    ackWatch_.connected();
    RouterSocket::OpenRequest request{config_.routerWSURL, "Bearer " + config_.token, config_.deviceId};
    co_await socket->open(std::move(request));
    if (generation_ != g) {
      connecting_ = false;
      co_return Attempt{};
    }
    if (co_await sendJSON(router_frames::capability(config_.capability), socket)) {
      notifyTransportOnline();
      backoff_.reset();
      connecting_ = false;
      const bool heartbeatSent = co_await sendHeartbeat(g);
      if (generation_ != g) co_return Attempt{};  // stopped or replaced meanwhile
      if (heartbeatSent) {
        heartbeatLoop_ = exec::CancelToken();
        asio::co_spawn(strand(), runHeartbeatLoop(weak_from_this(), g, heartbeatLoop_), logBackgroundFailure);
        receiveLoop_.cancel();
        receiveLoop_ = exec::CancelToken();
        connected_ = true;
        asio::co_spawn(strand(), runReceiveLoop(weak_from_this(), socket, g, receiveLoop_), logBackgroundFailure);
        co_return Attempt{};
      }
      report(false, kHeartbeatNotSent);
      co_return Attempt{g};
    }
    if (authenticationRequired_) {
      connecting_ = false;
      co_return Attempt{};
    }
    if (socket->failure()) linkLog().notice("router connection failed: {}", *socket->failure());
    report(false, kCapabilityNotSent);
    // The owner is told what the transport said, not which frame could not go.
    if (socket->failure()) lastFailure_ = socket->failure();
    connecting_ = false;
    co_return Attempt{g};
  }

  // True when the caller should connect again.
  asio::awaitable<bool> waitBeforeReconnect(std::int64_t g) {
    if (g != generation_ || reconnectingGeneration_ || authenticationRequired_) co_return false;
    if (task_ && requireSignInIfNeeded(task_)) co_return false;
    reconnectingGeneration_ = g;
    connected_ = false;
    report(false, kReconnecting);
    if (task_) {
      task_->close(1001);
      task_.reset();
    }
    const auto delay = backoff_.take();
    if (callbacks_.onReconnectScheduled) {
      guarded([&] { callbacks_.onReconnectScheduled(lastFailure_, clock_->wallNow() + delay); });
    }
    const exec::SleepResult slept = co_await exec::sleep(*clock_, delay, lifetime_);
    if (slept == exec::SleepResult::interrupted) {
      if (reconnectingGeneration_ == g) reconnectingGeneration_.reset();
      co_return false;
    }
    if (generation_ == g) {
      reconnectingGeneration_.reset();
      co_return true;
    }
    if (reconnectingGeneration_ == g) reconnectingGeneration_.reset();
    co_return false;
  }

  // A reconnect asked for by a loop runs apart from it, so the loop's end or
  // cancellation never cuts the wait or the connect short.
  void scheduleReconnect(std::int64_t g) {
    asio::co_spawn(strand(), runReconnect(shared_from_this(), g), logBackgroundFailure);
  }

  static asio::awaitable<void> runReconnect(std::shared_ptr<Impl> self, std::int64_t g) {
    const bool again = co_await self->waitBeforeReconnect(g);
    if (again) co_await self->connect();
    co_return;
  }

  static asio::awaitable<void> runHeartbeatLoop(std::weak_ptr<Impl> weak, std::int64_t g, exec::CancelToken token) {
    std::shared_ptr<exec::Clock> clock;
    std::chrono::nanoseconds interval;
    {
      auto self = weak.lock();
      if (!self) co_return;
      clock = self->clock_;
      interval = self->config_.timing.heartbeatInterval;
    }
    while (!token.isCancelled()) {
      co_await exec::sleep(*clock, interval, token);  // a cancelled sleep goes on to the checks
      auto self = weak.lock();
      if (!self || self->generation_ != g) co_return;
      if (self->ackWatch_.isStale(clock->monotonicNow())) {
        linkLog().notice("router acknowledgements stopped; replacing the connection");
        self->scheduleReconnect(g);
        co_return;
      }
      if (!co_await self->sendHeartbeat(g)) {
        self->scheduleReconnect(g);
        co_return;
      }
      self->notifyTransportOnline();
    }
  }

  static asio::awaitable<void> runReceiveLoop(std::weak_ptr<Impl> weak, std::shared_ptr<RouterSocket> ws,
                                              std::int64_t g, exec::CancelToken token) {
    while (!token.isCancelled()) {
      auto received = co_await ws->receive();
      auto self = weak.lock();
      if (!self) co_return;
      if (auto* failure = std::get_if<RouterSocket::Failure>(&received)) {
        if (g != self->generation_) co_return;
        if (self->requireSignInIfNeeded(ws)) co_return;
        // The report below is replaced by the reconnect's own at once: the
        // log keeps why the link dropped.
        linkLog().notice("router link dropped: {}; {}", describeClose(*ws), failure->description);
        self->report(false, failure->description);
        self->scheduleReconnect(g);
        co_return;
      }
      if (g != self->generation_ || self->stopped_) co_return;
      auto& message = std::get<RouterSocket::Message>(received);
      co_await self->handleMessage(message, g);
    }
  }

  asio::awaitable<bool> sendHeartbeat(std::int64_t g) {
    const LiveTelemetry sample = config_.telemetrySampler ? config_.telemetrySampler->sample() : LiveTelemetry{};
    if (generation_ != g || !task_) co_return false;
    if (!co_await sendJSON(router_frames::heartbeat(sample, availability_, delivery_.activeTaskIds()), nullptr))
      co_return false;
    co_return co_await flushTerminalFrames();
  }

  asio::awaitable<bool> sendJSON(const json::Json& frame, std::shared_ptr<RouterSocket> ws) {
    auto text = router_frames::serialize(frame);
    if (!text) {
      if (stopped_) co_return false;
      linkLog().error("a frame of type {} cannot be encoded", frame.value("type", std::string("?")));
      co_return false;
    }
    co_return co_await sendText(*text, std::move(ws));
  }

  asio::awaitable<bool> sendText(const std::string& text, std::shared_ptr<RouterSocket> ws) {
    if (stopped_) co_return false;
    auto target = ws ? ws : task_;
    if (!target) co_return false;
    if (requireSignInIfNeeded(target)) co_return false;
    if (target->status() != RouterSocket::Status::running) co_return false;
    auto error = co_await target->send(text);
    if (!error) co_return true;
    if (requireSignInIfNeeded(target)) co_return false;
    report(false, *error);
    co_return false;
  }

  // True when the router refused the session on this connection.
  bool requireSignInIfNeeded(const std::shared_ptr<RouterSocket>& ws) {
    if (!task_ || ws != task_) return false;
    auto loss = LinkTerminalDelivery::signInLoss(ws->closeCode(), ws->closeReason(), ws->httpStatus());
    if (!loss) return false;
    if (!authenticationRequired_) {
      authenticationRequired_ = true;
      stopWith(loss->reason);
      ++generation_;
      connecting_ = false;
      linkLog().notice("router refused the session");
      if (callbacks_.onAuthenticationRequired) guarded([&] { callbacks_.onAuthenticationRequired(loss->message); });
    }
    return true;
  }

  void stopWith(LinkTerminalDelivery::StopReason reason) {
    stopped_ = true;
    ++generation_;
    connected_ = false;
    heartbeatLoop_.cancel();
    receiveLoop_.cancel();
    lifetime_.cancel();
    if (task_) {
      task_->close(1001);
      task_.reset();
    }
    if (!delivery_.stop(reason)) report(false, kCleanupFailed);
  }

  void notifyTransportOnline() {
    if (clockOffSeconds_) {
      report(false, clockOffMessage());
    } else if (terminalPersistenceFailed_ || delivery_.waitingCount() != 0) {
      report(false, kOutcomesUnsaved);
    } else {
      report(true, std::nullopt);
    }
  }

  void report(bool connected, const std::optional<std::string>& message) {
    // The reconnect's own report says nothing of why: the cause is kept.
    if (connected) lastFailure_.reset();
    else if (message && *message != kReconnecting) lastFailure_ = message;
    if (callbacks_.onConnectionChanged) guarded([&] { callbacks_.onConnectionChanged(connected, message); });
  }

  template <class F>
  static void guarded(F&& call) {
    try {
      call();
    } catch (const std::exception& error) {
      linkLog().error("a link callback failed: {}", error.what());
    }
  }

  // ---- Inbound frames ----

  asio::awaitable<void> handleMessage(const RouterSocket::Message& message, std::int64_t g) {
    if (g != generation_ || stopped_ || authenticationRequired_) co_return;
    auto outcome = RouterIntake::take(message.kind, message.bytes, clock_->wallNow(), nonces_);
    if (std::holds_alternative<RouterIntake::Ignored>(outcome)) co_return;
    if (std::holds_alternative<RouterIntake::Ack>(outcome)) {
      ackWatch_.acked(clock_->monotonicNow());
      notifyTransportOnline();
      co_return;
    }
    if (auto* rejected = std::get_if<RouterIntake::Rejected>(&outcome)) {
      quarantine(*rejected);
      if (rejected->skewedSignedAtMs) clockSkewSeen(*rejected->skewedSignedAtMs);
      co_return;
    }
    auto& verified = std::get<Envelope::Verified>(outcome);
    recordNonces();
    clockAgreed();
    if (verified.type == "assign") {
      co_await takeAssignment(verified.payload);
    } else if (verified.type == "cancel") {
      co_await takeCancel(verified.payload);
    } else if (verified.type == "terminal_ack") {
      if (auto ack = router_frames::readTerminalAck(verified.payload)) {
        const std::size_t before = delivery_.storedCount();
        outboxChanged(delivery_.acknowledge(*ack), before);
      }
    } else if (verified.type == "notification") {
      if (auto note = router_frames::readNotification(verified.payload); note && callbacks_.onNotificationReceived)
        guarded([&] { callbacks_.onNotificationReceived(note->title, note->body); });
    } else if (verified.type == "prefetch") {
      if (auto prefetch = router_frames::readPrefetch(verified.payload); prefetch && callbacks_.onPrefetchRequested)
        guarded([&] { callbacks_.onPrefetchRequested(prefetch->modelId); });
    }
  }

  // Before the frame is acted on, so a crash right after cannot let its
  // replay run the work again. A failed write keeps the memory's protection
  // for this process and is logged.
  void recordNonces() {
    if (!nonceRecord_) return;
    try {
      nonceRecord_->save(nonces_, clock_->wallNow());
    } catch (const std::exception& error) {
      linkLog().error("accepted nonces not saved: {}", error.what());
    }
  }

  // ---- Clock skew ----
  // A wrong clock makes every signed frame look skewed: acknowledgements,
  // assignments and cancels alike. The owner is told by how much, and stored
  // outcomes are not expired by a clock that cannot be trusted.
  void clockSkewSeen(double signedAtMs) {
    const double offsetMs = signedAtMs - exec::unixMilliseconds(clock_->wallNow());
    if (!std::isfinite(offsetMs)) return;
    if (++skewedInARow_ < kSkewRefusalsBeforeWarning) return;
    const auto seconds = static_cast<std::int64_t>(std::llround(std::min(std::fabs(offsetMs) / 1000.0, 1e15)));
    const bool firstNotice = !clockOffSeconds_;
    clockOffSeconds_ = seconds;
    if (firstNotice)
      linkLog().error("{} (the router's frames are signed {} than this machine's clock)", clockOffMessage(),
                      offsetMs > 0 ? "later" : "earlier");
    notifyTransportOnline();
  }

  void clockAgreed() {
    skewedInARow_ = 0;
    if (!clockOffSeconds_) return;
    clockOffSeconds_.reset();
    linkLog().notice("the system clock agrees with the router again");
    notifyTransportOnline();
  }

  std::string clockOffMessage() const {
    return "system clock off by about " + std::to_string(clockOffSeconds_.value_or(0)) + " s";
  }

  void quarantine(const RouterIntake::Rejected& rejected) {
    std::optional<std::string> host;
    if (auto parsed = boost::urls::parse_uri(config_.routerWSURL)) host = std::string(parsed->host());
    if (config_.quarantine) {
      config_.quarantine->record(rejected.code, rejected.taskId, host, rejected.message);
    } else {
      linkLog().error("router frame refused: {}", rejected.message);
    }
  }

  // After an outbox write on cancel or acknowledgement.
  void outboxChanged(bool saved, std::size_t before) {
    if (!saved) {
      terminalPersistenceFailed_ = true;
      notifyTransportOnline();
    } else if (delivery_.storedCount() < before) {
      terminalPersistenceFailed_ = false;
    }
  }

  asio::awaitable<void> takeCancel(const json::Json& payload) {
    auto cancel = router_frames::readCancel(payload);
    if (!cancel || !callbacks_.onTaskCancelled) co_return;
    delivery_.settle(cancel->taskId, std::nullopt);
    const std::size_t before = delivery_.storedCount();
    outboxChanged(delivery_.cancel(cancel->taskId), before);
    auto onCancelled = callbacks_.onTaskCancelled;
    try {
      co_await onCancelled(cancel->taskId);
    } catch (const std::exception& error) {
      linkLog().error("cancelling {} failed: {}", cancel->taskId, error.what());
    }
    co_await sendJSON(router_frames::cancelAck(cancel->taskId), nullptr);
  }

  asio::awaitable<void> takeAssignment(const json::Json& payload) {
    auto assignment = router_frames::readAssign(payload);
    if (!assignment) co_return;
    // Refused before anything is kept or acknowledged: an id or number that
    // no outcome could be stored or matched under would hold up the link.
    if (auto fault = router_frames::assignmentFault(*assignment)) {
      linkLog().error("assignment {} refused: {}", router_frames::loggableTaskId(assignment->id), *fault);
      co_return;
    }
    if (terminalPersistenceFailed_ || delivery_.waitingCount() != 0) co_return;
    if (assignment->requirements.stagingMLXBenchmarkDeviceID &&
        !http::equalsIgnoringCase(*assignment->requirements.stagingMLXBenchmarkDeviceID, config_.deviceId))
      co_return;
    const std::int64_t gen = assignment->effectiveDeliveryGeneration();
    if (delivery_.contains(assignment->id, gen)) {
      co_await flushTerminalFrames();  // the outcome exists: send it again instead of running twice
      co_return;
    }
    // Acknowledged before and running: the router hears it again here, where
    // the task's reports now go; it is not offered, so it runs once.
    if (delivery_.acknowledgedBefore(assignment->id, gen)) {
      co_await sendJSON(router_frames::assignmentAck(*assignment), nullptr);
      co_return;
    }

    const std::int64_t connection = generation_;
    auto collector = std::make_shared<PhaseTimingCollector>();
    auto reporter = std::make_shared<DeliveryReporter>(weak_from_this(), strand(), clock_, *assignment);
    // Stopping the link withdraws every admission still being decided.
    const exec::TaskContext context =
        exec::TaskContext(clock_, lifetime_.child()).with(PhaseTelemetry::Sink{
            [collector](const std::string& key, std::int64_t value) { collector->record(key, value); }});
    const std::uint64_t t0 = uptimeNanos(*clock_);
    reporter->setOffering(true);
    std::shared_ptr<TaskAdmission> admission;
    if (auto offer = callbacks_.offerTask) {
      try {
        admission = co_await offer(*assignment, context, reporter);
      } catch (const std::exception& error) {
        linkLog().error("admission of {} failed: {}", assignment->id, error.what());
      }
    }
    // Refused, or a newer delivery of the task owns it, or it is ignored.
    if (!admission) {
      reporter->setOffering(false);
      co_return;
    }

    const std::uint64_t t1 = uptimeNanos(*clock_);
    std::optional<ProviderHandoffTiming::Accepted> done;
    // Recorded before it is acknowledged, so that a process killed while the
    // job runs still owes the router its outcome at the next start.
    bool sent = false;
    if (onConnection(connection) && delivery_.admit(*assignment)) {
      sent = co_await sendJSON(router_frames::assignmentAck(*assignment), nullptr);
    }
    if (sent && onConnection(connection)) {
      const std::uint64_t t2 = uptimeNanos(*clock_);
      done.emplace();
      done->phases["admission_ms"] = ProviderHandoffTiming::clampedMilliseconds(t0, t1);
      done->phases["assignment_ack_ms"] = ProviderHandoffTiming::clampedMilliseconds(t1, t2);
      done->acknowledgedAt = t2;
    }
    reporter->setOffering(false);
    if (!done) {
      co_await undoAcknowledgement(*assignment, admission);
      co_return;
    }
    delivery_.acknowledged(assignment->id, gen);
    for (auto& [key, value] : collector->values()) done->phases.emplace(key, value);  // the link's keys win
    guarded([&] { admission->acknowledged(*done); });
  }

  // The connection the delivery came on is still the link's, and the link runs.
  bool onConnection(std::int64_t connection) const {
    return !stopped_ && !authenticationRequired_ && generation_ == connection;
  }

  // The engine takes the admission back unless a newer delivery owns the
  // task; only then does the task stop being owed.
  asio::awaitable<void> undoAcknowledgement(const TaskAssignment& assignment, std::shared_ptr<TaskAdmission> admission) {
    bool withdrawn = false;
    try {
      withdrawn = co_await admission->withdraw();
    } catch (const std::exception& error) {
      linkLog().error("withdrawing {} failed: {}", assignment.id, error.what());
    }
    if (withdrawn) delivery_.settle(assignment.id, assignment.effectiveDeliveryGeneration());
  }

  // ---- Terminal delivery ----

  // The delivery's task is still this machine's to report: being offered,
  // or acknowledged and its outcome not yet stored; never after a cancel.
  bool inFlight(const TaskAssignment& assignment, const DeliveryReporter& reporter) const {
    if (stopped_ || authenticationRequired_ || reporter.retired()) return false;
    return reporter.offering() || delivery_.admitted(assignment.id, assignment.effectiveDeliveryGeneration());
  }
  // A report of `reporter`'s delivery: nothing after its outcome.
  bool deliverable(const TaskAssignment& assignment, const DeliveryReporter& reporter) const {
    return inFlight(assignment, reporter) && !reporter.ended();
  }

  asio::awaitable<bool> flushTerminalFrames() {
    if (stopped_ || authenticationRequired_) co_return false;
    const auto now = clock_->wallNow();
    // A clock found to be off would expire outcomes the router still wants:
    // until it is right again, stored outcomes are judged as never expired.
    const exec::WallTime judged = clockOffSeconds_ ? exec::WallTime{} : now;
    const std::size_t before = delivery_.storedCount();
    if (!delivery_.expire(judged)) co_return persistenceFailure();
    if (delivery_.storedCount() < before) terminalPersistenceFailed_ = false;

    // Outcomes that waited for room: a task leaves the in-flight table once
    // its outcome no longer waits.
    LinkTerminalDelivery::Moved moved = delivery_.storeWaiting(now, clockOffSeconds_.has_value());
    if (moved.stored) terminalPersistenceFailed_ = false;
    if (moved.failed) co_return persistenceFailure();
    notifyTransportOnline();

    for (const std::string& text : moved.sendOnce) {
      if (!co_await sendText(text, nullptr)) co_return false;
    }
    // Owed by an earlier process that ended while these tasks ran.
    for (const auto& owed : std::vector(delivery_.interrupted())) {
      if (!co_await sendText(owed.text, nullptr)) co_return false;
      delivery_.interruptedSent(owed.taskId, owed.generation);
    }

    for (const auto& resend : delivery_.framesToResend(judged)) {
      if ((!clockOffSeconds_ && resend.expiresAt <= clock_->wallNow()) ||
          !delivery_.contains(resend.taskId, resend.generation))
        continue;
      if (stopped_ || authenticationRequired_) co_return false;
      if (!co_await sendText(resend.text, nullptr)) co_return false;
    }
    co_return true;
  }

  bool persistenceFailure() {
    terminalPersistenceFailed_ = true;
    notifyTransportOnline();
    return false;
  }

  // ---- State ----
  std::shared_ptr<RouterSocket> task_;
  exec::CancelToken heartbeatLoop_;
  exec::CancelToken receiveLoop_;
  exec::CancelToken lifetime_;  // cancelled once by stop: ends reconnect waits
  std::int64_t generation_ = 0;
  bool connecting_ = false;
  bool connected_ = false;
  bool authenticationRequired_ = false;
  bool stopped_ = false;
  bool terminalPersistenceFailed_ = false;
  int skewedInARow_ = 0;
  std::optional<std::int64_t> clockOffSeconds_;
  std::optional<std::int64_t> reconnectingGeneration_;
  std::optional<std::string> lastFailure_;  // why the link last went down
  ReconnectBackoff backoff_;
  StaleAckWatch ackWatch_;

 public:
  AvailabilitySnapshot availability_;

 private:
  static constexpr std::chrono::milliseconds kNonceTtl{360'000};
  Envelope::NonceCache nonces_;
  std::optional<NonceRecord> nonceRecord_;
};

// ---- The reporter: each report hops onto the link's strand ----

asio::awaitable<void> DeliveryReporter::started() {
  auto link = link_.lock();
  if (!link) co_return;
  co_await asio::co_spawn(strand_, link->reportStarted(assignment_, shared_from_this()), asio::use_awaitable);
}

void DeliveryReporter::progress(RunnerProgress progress) {
  // Let through and queued under one lock, so frames leave in their order.
  std::lock_guard lock(mutex_);
  auto text = admitLocked(progress);
  if (!text) return;
  auto link = link_.lock();
  if (!link) return;
  auto send = [](std::shared_ptr<RouterLink::Impl> link, RunnerProgress progress, std::optional<std::string> text,
                 TaskAssignment assignment, std::shared_ptr<DeliveryReporter> self) -> asio::awaitable<void> {
    co_await link->sendProgress(progress, text, assignment, std::move(self));
  };
  asio::co_spawn(strand_, send(std::move(link), std::move(progress), std::move(*text), assignment_, shared_from_this()),
                 logBackgroundFailure);
}

asio::awaitable<void> DeliveryReporter::finished(std::string type, json::Json payload) {
  auto link = link_.lock();
  if (!link) co_return;
  co_await asio::co_spawn(strand_, link->persistTerminal(type, payload, assignment_, shared_from_this()),
                          asio::use_awaitable);
}

// ---- Facade: every call hops onto the link's strand ----

ProviderLinkFactory RouterLink::factory(asio::any_io_executor executor, RouterLinkConfig base) {
  return [executor, base](ProviderLinkParameters parameters) -> std::shared_ptr<ProviderLink> {
    RouterLinkConfig config = base;
    config.deviceId = std::move(parameters.deviceId);
    config.accountId = std::move(parameters.accountId);
    config.token = std::move(parameters.token);
    config.routerWSURL = std::string(parameters.routerURL.buffer());
    config.capability = std::move(parameters.capability);
    config.telemetrySampler = std::move(parameters.telemetrySampler);
    return create(executor, std::move(config));
  };
}

std::shared_ptr<RouterLink> RouterLink::create(asio::any_io_executor executor, RouterLinkConfig config) {
  if (!config.clock) throw std::invalid_argument("RouterLink: a clock is required");
  return std::shared_ptr<RouterLink>(new RouterLink(std::make_shared<Impl>(std::move(executor), std::move(config))));
}

RouterLink::RouterLink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A link dropped without stop() still ends its connection and reconnects.
RouterLink::~RouterLink() {
  asio::co_spawn(impl_->strand(), impl_->stop(false), [impl = impl_](std::exception_ptr) {});
}

std::optional<std::string> RouterLink::outboxProblem() const { return impl_->delivery_.problem(); }

asio::awaitable<void> RouterLink::setCallbacks(Callbacks callbacks) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand(), impl->assign(&Impl::callbacks_, std::move(callbacks)), asio::use_awaitable);
}

asio::awaitable<void> RouterLink::connect() {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand(), impl->connect(), asio::use_awaitable);
}

asio::awaitable<void> RouterLink::stop(bool clearPending) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand(), impl->stop(clearPending), asio::use_awaitable);
}

asio::awaitable<void> RouterLink::updateCapability(CapabilityProfile profile) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand(), impl->updateCapability(std::move(profile)), asio::use_awaitable);
}

asio::awaitable<void> RouterLink::updateAvailability(AvailabilitySnapshot snapshot) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand(), impl->assign(&Impl::availability_, std::move(snapshot)), asio::use_awaitable);
}

asio::awaitable<void> RouterLink::updateToken(std::string token) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand(), impl->updateToken(std::move(token)), asio::use_awaitable);
}

asio::awaitable<RouterLink::State> RouterLink::state() const {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand(), impl->snapshot(), asio::use_awaitable);
}

}  // namespace tolvane
