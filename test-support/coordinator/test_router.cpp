#include "test-support/coordinator/test_router.h"

#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/ssl.h>

#include "platform/http/websocket_stream.h"

namespace tolvane::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using http::WebSocketStream;

namespace {
constexpr auto kRouterAwait = asio::as_tuple(asio::use_awaitable);
using RouterTlsStream = http::TlsStream;

std::optional<std::string> routerFindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) return value;
  }
  return std::nullopt;
}

std::vector<json::Json> routerFramesOfType(const std::vector<std::string>& frames, std::string_view type) {
  std::vector<json::Json> out;
  for (const auto& text : frames) {
    try {
      json::Json frame = json::parse(text);
      if (frame.is_object() && frame.contains("type") && frame["type"] == type) out.push_back(std::move(frame));
    } catch (const std::exception&) {
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> TestRouter::Connection::header(std::string_view name) const {
  return routerFindHeader(headers, name);
}

std::vector<json::Json> TestRouter::Connection::framesOfType(std::string_view type) const {
  return routerFramesOfType(frames, type);
}

class TestRouter::State : public std::enable_shared_from_this<TestRouter::State> {
 public:
  // One upgraded connection; touched only on the router's thread.
  struct Live {
    explicit Live(RouterTlsStream stream) : ws(std::move(stream), 64u << 20) {}
    WebSocketStream ws;
    std::size_t index = 0;
    std::deque<std::pair<bool, std::string>> outgoing;  // (binary, bytes)
    bool writing = false;
  };

  State() : tls(asio::ssl::context::tls_server), signer("test-router-key"), stranger("unknown-router-key") {
    identity = authority.issueServerCertificate();
    tls.use_certificate_chain(asio::buffer(identity.certificatePem));
    tls.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    acceptor = std::make_unique<tcp::acceptor>(*io);
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor->open(local.protocol());
    acceptor->bind(local);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
  }

  void start() {
    asio::co_spawn(*io, acceptLoop(shared_from_this()), asio::detached);
    thread = std::thread([this] { io->run(); });
  }

  // The caller holds a reference, so destroying the suspended coroutines
  // (which hold references too) cannot end the state under its own feet.
  void shutdown() {
    io->stop();
    if (thread.joinable()) thread.join();
    acceptor.reset();
    io.reset();
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor->async_accept(kRouterAwait);
      if (ec) co_return;
      asio::co_spawn(*self->io, serve(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket) {
    self->changed([&] { ++self->accepts; });
    if (self->dropEarly) co_return;  // the socket closes here
    RouterTlsStream stream(beast::tcp_stream(std::move(socket)), self->tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kRouterAwait); ec) co_return;
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kRouterAwait); ec) co_return;
    const auto& request = parser.get();

    Connection record;
    record.target = std::string(request.target());
    for (const auto& field : request) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const WebSocketStream::OpeningRequest opening{std::string(request.method_string()), record.target, request.version(),
                                                  record.headers};
    unsigned status = 101;
    {
      std::lock_guard lock(self->mutex);
      const auto authorization = routerFindHeader(record.headers, "Authorization");
      if (self->refusal != 0) {
        status = self->refusal;
      } else if (self->token && authorization != "Bearer " + *self->token) {
        status = 401;
      } else if (!opening.isUpgrade() || !routerFindHeader(record.headers, "X-Device-Id")) {
        status = 400;
      }
    }
    record.upgradeStatus = status;
    record.open = status == 101;
    std::size_t index = 0;
    self->changed([&] {
      self->records.push_back(record);
      index = self->records.size() - 1;
    });
    if (status != 101) {
      bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(status), request.version()};
      response.set(bhttp::field::connection, "close");
      response.set(bhttp::field::content_type, "text/plain");
      response.body() = "upgrade refused";
      response.prepare_payload();
      co_await bhttp::async_write(stream, response, kRouterAwait);
      co_await stream.async_shutdown(kRouterAwait);
      co_return;
    }

    auto live = std::make_shared<Live>(std::move(stream));
    live->index = index;
    // The close code is recorded when the frame arrives, whatever the TLS teardown does after.
    live->ws.onCloseFrame([self, index](std::uint16_t code) {
      self->changed([&] { self->records[index].clientCloseCode = code; });
    });
    const auto acceptError = co_await live->ws.accept(opening);
    if (acceptError) {
      self->changed([&] { self->records[index].open = false; });
      co_return;
    }
    self->newest = live;
    std::uint64_t received = 0;
    for (;;) {
      auto message = co_await live->ws.read();
      if (message.error) {
        std::optional<int> code;
        if (message.error == websocket::error::closed) code = live->ws.closeReason().code;
        self->changed([&] {
          self->records[index].open = false;
          if (code) self->records[index].clientCloseCode = *code;
        });
        co_return;
      }
      // The policy is read under the same lock that records the frame: a test
      // that changes it after seeing a frame must not change that frame's ack.
      AckPolicy policy;
      unsigned nth;
      self->changed([&] {
        self->records[index].frames.push_back(std::move(message.bytes));
        policy = self->ackPolicy;
        nth = std::max(1u, self->ackEveryNth);
      });
      ++received;
      if (policy == AckPolicy::everyFrame || (policy == AckPolicy::everyNth && received % nth == 0)) {
        enqueue(self, live, false, R"({"type":"ack"})");
      }
    }
  }

  static void enqueue(const std::shared_ptr<State>& self, const std::shared_ptr<Live>& live, bool binary, std::string bytes) {
    live->outgoing.emplace_back(binary, std::move(bytes));
    if (live->writing) return;
    live->writing = true;
    asio::co_spawn(*self->io, pump(live), asio::detached);
  }

  static asio::awaitable<void> pump(std::shared_ptr<Live> live) {
    while (!live->outgoing.empty()) {
      auto [binary, bytes] = std::move(live->outgoing.front());
      live->outgoing.pop_front();
      const auto ec = co_await live->ws.write(bytes, binary);
      if (ec) break;
    }
    live->outgoing.clear();
    live->writing = false;
  }

  // Runs `action` on the router's thread with the newest open connection.
  bool withNewest(std::function<void(const std::shared_ptr<Live>&)> action) {
    {
      std::lock_guard lock(mutex);
      bool anyOpen = false;
      for (const auto& record : records) anyOpen = anyOpen || record.open;
      if (!anyOpen) return false;
    }
    asio::post(*io, [self = shared_from_this(), action = std::move(action)] {
      if (auto live = self->newest.lock()) action(live);
    });
    return true;
  }

  template <class F>
  void changed(F&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    condition.notify_all();
  }

  TestCertificateAuthority authority;
  CertifiedKey identity;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  asio::ssl::context tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  EnvelopeSigner signer;
  EnvelopeSigner stranger;
  std::weak_ptr<Live> newest;  // router thread only
  std::atomic<bool> dropEarly{false};

  mutable std::mutex mutex;
  mutable std::condition_variable condition;
  std::vector<Connection> records;
  std::size_t accepts = 0;
  unsigned refusal = 0;
  std::optional<std::string> token;
  AckPolicy ackPolicy = AckPolicy::everyFrame;
  unsigned ackEveryNth = 1;
  std::atomic<std::uint64_t> nonceCounter{0};
};

TestRouter::TestRouter() : state_(std::make_shared<State>()) { state_->start(); }

TestRouter::~TestRouter() { state_->shutdown(); }

std::uint16_t TestRouter::port() const { return state_->port; }
std::string TestRouter::url() const { return "wss://127.0.0.1:" + std::to_string(state_->port) + kPath; }
const std::string& TestRouter::caCertificatePem() const { return state_->authority.certificatePem(); }
const EnvelopeSigner& TestRouter::signer() const { return state_->signer; }

void TestRouter::refuseUpgrades(unsigned status) {
  std::lock_guard lock(state_->mutex);
  state_->refusal = status;
}

void TestRouter::requireToken(std::optional<std::string> token) {
  std::lock_guard lock(state_->mutex);
  state_->token = std::move(token);
}

void TestRouter::dropBeforeUpgrade(bool drop) { state_->dropEarly = drop; }

void TestRouter::setAckPolicy(AckPolicy policy, unsigned everyNth) {
  std::lock_guard lock(state_->mutex);
  state_->ackPolicy = policy;
  state_->ackEveryNth = everyNth;
}

bool TestRouter::sendText(std::string text) {
  return state_->withNewest([self = state_, text = std::move(text)](const std::shared_ptr<State::Live>& live) {
    State::enqueue(self, live, false, text);
  });
}

bool TestRouter::sendBinary(std::string bytes) {
  return state_->withNewest([self = state_, bytes = std::move(bytes)](const std::shared_ptr<State::Live>& live) {
    State::enqueue(self, live, true, bytes);
  });
}

json::Json TestRouter::signedFrame(const std::string& type, const json::Json& payload, Tamper tamper) const {
  const auto& signer = state_->signer;
  switch (tamper) {
    case Tamper::none:
      return signer.sign(type, payload);
    case Tamper::unknownKid:
      return state_->stranger.sign(type, payload);
    case Tamper::skewed:
      return signer.sign(type, payload, EnvelopeSigner::Domain::taskAssign, EnvelopeSigner::nowMs() - 6 * 60'000.0,
                         "skewed-" + std::to_string(++state_->nonceCounter));
    case Tamper::badAlgorithm: {
      json::Json frame = signer.sign(type, payload);
      frame["sig"]["alg"] = "ES256";
      return frame;
    }
    case Tamper::malformed: {
      json::Json frame = signer.sign(type, payload);
      frame["sig"] = "not an object";
      return frame;
    }
    case Tamper::badSignature: {
      json::Json frame = signer.sign(type, payload);
      frame["payload"]["tampered"] = true;
      return frame;
    }
  }
  return signer.sign(type, payload);
}

bool TestRouter::sendSigned(const std::string& type, const json::Json& payload, Tamper tamper) {
  return sendText(json::dump(signedFrame(type, payload, tamper)));
}

bool TestRouter::close(std::uint16_t code, std::string reason) {
  return state_->withNewest([self = state_, code, reason = std::move(reason)](const std::shared_ptr<State::Live>& live) {
    auto closer = [](std::shared_ptr<State::Live> live, std::uint16_t code, std::string reason) -> asio::awaitable<void> {
      co_await live->ws.close(code, std::move(reason));
    };
    asio::co_spawn(self->io->get_executor(), closer(live, code, reason), asio::detached);
  });
}

bool TestRouter::drop() {
  return state_->withNewest([](const std::shared_ptr<State::Live>& live) { live->ws.closeTransport(); });
}

std::vector<TestRouter::Connection> TestRouter::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t TestRouter::tcpAccepts() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepts;
}

std::vector<json::Json> TestRouter::framesOfType(std::string_view type) const {
  std::vector<json::Json> out;
  for (const auto& connection : connections()) {
    auto frames = connection.framesOfType(type);
    out.insert(out.end(), frames.begin(), frames.end());
  }
  return out;
}

bool TestRouter::waitUntil(const std::function<bool(const std::vector<Connection>&)>& ready,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->condition.wait_for(lock, timeout, [&] { return ready(state_->records); });
}

}  // namespace tolvane::testing
