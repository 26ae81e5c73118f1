#include "test-support/coordinator/test_coordinator.h"

#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/ssl.h>

#include "test-support/coordinator/server_exchange_impl.h"

namespace tolvane::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kStepTimeout = std::chrono::seconds(30);
}  // namespace

Handler scripted(ScriptedResponse response) {
  return [response](ServerExchange& exchange) -> asio::awaitable<void> {
    co_await exchange.consumeBody([](std::string_view) {});
    if (response.delay.count() > 0) co_await exchange.sleep(response.delay);
    co_await exchange.respond(response.status, response.headers, response.body);
  };
}

class TestCoordinator::State {
 public:
  explicit State(TestCoordinatorOptions opts)
      : options(std::move(opts)),
        io(std::make_unique<asio::io_context>(1)),
        tls(asio::ssl::context::tls_server) {
    identity = options.identity ? *options.identity
                                : authority.issueServerCertificate(options.certificate);
    tls.use_certificate_chain(asio::buffer(identity.certificatePem));
    tls.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
    if (options.tls11Only) {
      SSL_CTX_set_security_level(tls.native_handle(), 0);
      SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_1_VERSION);
      SSL_CTX_set_cipher_list(tls.native_handle(), "DEFAULT:@SECLEVEL=0");
    } else {
      SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    }
    acceptor = std::make_unique<tcp::acceptor>(*io);
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor->open(local.protocol());
    if (options.receiveBufferBytes > 0) {
      // Set before listen so the window offered in the handshake already honours it.
      acceptor->set_option(asio::socket_base::receive_buffer_size(options.receiveBufferBytes));
    }
    acceptor->bind(local);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*io, acceptLoop(), asio::detached);
    thread = std::thread([this] { io->run(); });
  }

  ~State() {
    io->stop();
    thread.join();
    acceptor.reset();
    io.reset();  // destroys suspended handlers while routes and log still exist
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      co_await serveOne(std::move(socket));
    } catch (const std::exception& e) {
      // Clients that hang up early are part of what the tests do.
      (void)e;
    }
  }

  asio::awaitable<void> serveOne(tcp::socket socket) {
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    ServerStream stream(beast::tcp_stream(std::move(socket)), tls);
    beast::get_lowest_layer(stream).expires_after(kStepTimeout);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait); ec) {
      co_return;
    }
    beast::flat_buffer buffer;
    buffer.reserve(64u << 10);  // Beast reads at most the spare capacity
    RequestParser parser;
    parser.body_limit(boost::none);
    if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait); ec) {
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();

    auto impl = std::make_unique<ServerExchange::Impl>(stream, buffer, parser);
    const auto& head = parser.get();
    impl->method = std::string(head.method_string());
    impl->target = std::string(head.target());
    for (const auto& field : head) {
      impl->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    impl->peer = peer;
    const std::size_t index = logRequest(*impl);
    impl->updateLog = [this, index](const std::function<void(LoggedRequest&)>& change) {
      std::lock_guard lock(logMutex);
      change(log.at(index));
    };

    ServerExchange exchange(std::move(impl));
    const Handler handler = find(exchange.method(), exchange.path());
    if (handler) {
      co_await handler(exchange);
    }
    if (!exchange.responded()) {
      const unsigned status = handler ? 500 : 404;
      std::string text = handler ? std::string("handler did not answer") : std::string("no route");
      HeaderList headers{{"Content-Type", "text/plain"}};
      co_await exchange.respond(status, std::move(headers), std::move(text));
    }
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(kAwait);
  }

  std::size_t logRequest(const ServerExchange::Impl& impl) {
    LoggedRequest entry{impl.method, impl.target, impl.headers, {}, 0};
    if (options.onRequest) options.onRequest(entry);
    std::lock_guard lock(logMutex);
    log.push_back(std::move(entry));
    return log.size() - 1;
  }

  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(routesMutex);
    for (const auto& m : {method, std::string("*")}) {
      if (auto it = exact.find({m, path}); it != exact.end()) return it->second;
    }
    const Handler* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [key, handler] : prefixes) {
      const auto& [m, prefix] = key;
      if ((m == method || m == "*") && path.starts_with(prefix) && prefix.size() >= bestLength) {
        best = &handler;
        bestLength = prefix.size();
      }
    }
    return best != nullptr ? *best : Handler{};
  }

  TestCoordinatorOptions options;
  TestCertificateAuthority authority;
  CertifiedKey identity;
  std::unique_ptr<asio::io_context> io;
  asio::ssl::context tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  std::mutex routesMutex;
  std::map<std::pair<std::string, std::string>, Handler> exact;
  std::map<std::pair<std::string, std::string>, Handler> prefixes;

  mutable std::mutex logMutex;
  std::vector<LoggedRequest> log;
};

TestCoordinator::TestCoordinator(TestCoordinatorOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

TestCoordinator::~TestCoordinator() = default;

std::uint16_t TestCoordinator::port() const { return state_->port; }

std::string TestCoordinator::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

const TestCertificateAuthority& TestCoordinator::certificateAuthority() const {
  return state_->authority;
}

const std::string& TestCoordinator::caCertificatePem() const {
  return state_->authority.certificatePem();
}

const std::string& TestCoordinator::serverCertificatePem() const {
  return state_->identity.certificatePem;
}

asio::any_io_executor TestCoordinator::executor() const { return state_->io->get_executor(); }

void TestCoordinator::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->routesMutex);
  state_->exact[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestCoordinator::routePrefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(state_->routesMutex);
  state_->prefixes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void TestCoordinator::respondWith(std::string method, std::string path,
                                  ScriptedResponse response) {
  route(std::move(method), std::move(path), scripted(std::move(response)));
}

std::vector<LoggedRequest> TestCoordinator::requests() const {
  std::lock_guard lock(state_->logMutex);
  return state_->log;
}

void TestCoordinator::clearRequests() {
  std::lock_guard lock(state_->logMutex);
  state_->log.clear();
}

}  // namespace tolvane::testing
