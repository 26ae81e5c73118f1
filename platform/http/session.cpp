/*
 * Sends an HTTPS request and returns its final response, following redirects on the way. Each hop
 * checks the URL, opens its own TLS connection, writes the request, reads the response head and
 * then either builds the next request or delivers the body. An Exchange holds the state of one
 * hop, and its methods must run in that order. The TLS context and settings belong to the Session,
 * which must outlive its running sends. A malformed method or header leaves as
 * std::invalid_argument before any connection is opened.
 */
#include "platform/http/session.h"

#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/redirect.h"
#include "platform/http/tls_connection.h"

namespace tolvane::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Makes awaited operations return their error code in a tuple where they would otherwise throw it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// These fields are set from the URL and the body, so a caller's own values are dropped and can't
// contradict the framing.
bool isManagedHeader(std::string_view name) {
  for (std::string_view managed :
       {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
    if (equalsIgnoringCase(name, managed)) return true;
  }
  return false;
}

// RFC 9110 token characters, the only ones a field name may hold.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A CR or LF in a field would end the line early and let the rest of the
// value be read as headers or a second request of someone else's choosing.
void checkHeaderFields(const Request& request) {
  if (!isToken(request.method)) throw std::invalid_argument("the request method is not a token");
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) throw std::invalid_argument("a header name is not a token");
    // The length 3 is needed because the NUL would otherwise end the literal and not be searched
    // for.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw std::invalid_argument("a header value holds CR, LF or NUL");
  }
}

std::uint64_t bodyLength(const Request& request) {
  if (const auto* text = std::get_if<std::string>(&request.body)) return text->size();
  if (const auto* file = std::get_if<FileBody>(&request.body)) return file->length;
  return 0;
}

// The connection may go to another port than the URL names: connectPort wins when it is not 0,
// while the Host header still follows the URL.
ConnectTarget targetOf(const Request& request) {
  const auto& url = request.url;
  ConnectTarget target;
  if (url.host_type() == boost::urls::host_type::ipv6) {
    target.host = url.host_address();
  } else {
    target.host = url.host();
  }
  for (char& c : target.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  target.port = request.connectPort != 0 ? request.connectPort : effectivePort(url);
  target.addresses = request.addresses;
  return target;
}

// Repeats because write may take fewer bytes than asked, say 600 of 1000 and then 400. A return of
// 0 counts as failure, which keeps the loop from spinning on it.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(Error::Code::cannotWriteToFile, std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One request and its response on one connection. It keeps references to the stream and the
// settings, so both must outlive it. chunk_ serves first for the upload and then for the download,
// so the response body may be read only once writing has ended.
class Exchange {
 public:
  Exchange(TlsStream& stream, const SessionConfig& config)
      : stream_(stream), config_(config), chunk_(config.chunkSize), bodyWriter_(stream, config.chunkSize) {
    // Beast reads at most the buffer's spare capacity (512 bytes when empty).
    buffer_.reserve(config.chunkSize);
  }

  asio::awaitable<void> writeRequest(const Request& request) {
    bhttp::request<bhttp::empty_body> head;
    head.version(11);
    head.method_string(request.method);
    std::string target(request.url.encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    head.target(target);
    std::string host(request.url.encoded_host_and_port());
    head.set(bhttp::field::host, host);
    for (const auto& [name, value] : request.headers) {
      if (!isManagedHeader(name)) head.insert(name, value);
    }
    const std::uint64_t length = bodyLength(request);
    // An empty POST, PUT or PATCH says Content-Length: 0 outright; a GET without body carries no
    // length.
    if (length > 0 || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      head.content_length(length);
    }
    head.set(bhttp::field::connection, "close");

    bhttp::request_serializer<bhttp::empty_body> serializer(head);
    arm();
    auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer, kAwait);
    if (ec) throwTransportError(ec, "sending request head");

    if (const auto* text = std::get_if<std::string>(&request.body)) {
      co_await writeChunk(text->data(), text->size());
    } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
      std::uint64_t sent = 0;
      // For 150000 bytes and a chunk of 65536 the reads ask for 65536, 65536 and 18928.
      while (sent < file->length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), file->length - sent));
        // pread leaves the descriptor's own position alone, so a 307 or 308 can send the same
        // range again from its start.
        const ssize_t got = ::pread(file->fd, chunk_.data(), want,
                                    static_cast<off_t>(file->offset + sent));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          throw Error(Error::Code::requestBodyStreamExhausted,
                      got < 0 ? std::strerror(errno) : "file shorter than the body length");
        }
        co_await writeChunk(chunk_.data(), static_cast<std::size_t>(got));
        sent += static_cast<std::uint64_t>(got);
      }
    }
  }

  // Waiting for the answer counts as idle only while the request body is not
  // draining either: the kernel may still be sending megabytes of it to a
  // slow server, which is progress.
  asio::awaitable<void> readHead(bool headRequest) {
    using namespace asio::experimental::awaitable_operators;
    // No limit here because the body may go to a file or callback; readBody caps the in-memory
    // case.
    parser_.body_limit(boost::none);
    parser_.header_limit(64u << 10);
    // A HEAD response may announce a length but has no body, and without skip the parser would
    // wait for one.
    parser_.skip(headRequest);
    // The stream's own deadline would cut off a slow upload, so the timer below takes over.
    beast::get_lowest_layer(stream_).expires_never();
    // Whichever finishes first cancels the other: index 0 is the header read, 1 the idle timer.
    auto outcome = co_await (readHeader() || untilIdleWhileSending());
    if (outcome.index() == 1) throw Error(Error::Code::timedOut, "waiting for the response head");
    if (const auto ec = std::get<0>(outcome)) throwTransportError(ec, "reading response head");
  }

  unsigned status() const { return parser_.get().result_int(); }

  void fillHead(Response& response) const {
    const auto& message = parser_.get();
    response.status = message.result_int();
    response.reason = std::string(message.reason());
    for (const auto& field : message) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }

  // Reads the body step by step into the descriptor or into response.body.
  asio::awaitable<void> readBody(Response& response, const Request& request) {
    const int fd = request.responseBodyFd;
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      arm();
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kAwait);
      // need_buffer only says that chunk_ is full, so it is progress and not a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) throwTransportError(ec, "reading response body");
      // size now holds the space left: with 4096 of 16384 still free, 12288 bytes arrived.
      const std::size_t got = chunk_.size() - parser_.get().body().size;
      if (got == 0) continue;
      response.bodyBytes += got;
      if (request.onBodyChunk) {
        request.onBodyChunk(chunk_.data(), got);
      } else if (fd >= 0) {
        writeAll(fd, chunk_.data(), got);
      } else {
        // Checked before appending, so the string never grows past the limit; a body of exactly
        // that size is accepted.
        if (response.body.size() + got > config_.maxInMemoryBody) {
          throw Error(Error::Code::dataLengthExceedsMaximum);
        }
        response.body.append(chunk_.data(), got);
      }
    }
  }

 private:
  asio::awaitable<boost::system::error_code> readHeader() {
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser_, kAwait);
    co_return ec;
  }

  // Completes once an idle period passes in which no queued request byte left.
  asio::awaitable<void> untilIdleWhileSending() {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int last = unsentBytes(socket);
    for (;;) {
      timer.expires_after(config_.idleTimeout);
      auto [ec] = co_await timer.async_wait(kAwait);
      if (ec) co_return;  // cancelled: the head arrived first
      const int now = unsentBytes(socket);
      // If the queue goes 800000, 500000, 500000, the first period shows progress and the second
      // ends the wait. With nothing queued, 0 equals 0 and one period is the limit.
      if (now == last) co_return;
      last = now;
    }
  }

  // Counts the bytes still in the kernel's send queue. A failed ioctl reads as 0, which leaves the
  // plain idle timeout.
  static int unsentBytes(asio::ip::tcp::socket& socket) {
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
    return queued;
  }

  // Beast's deadline covers operations started after this call, so it is renewed before each step
  // and limits idle time, not the whole transfer.
  void arm() { beast::get_lowest_layer(stream_).expires_after(config_.idleTimeout); }

  asio::awaitable<void> writeChunk(const char* data, std::size_t size) {
    const auto ec = co_await bodyWriter_.write(data, size, config_.idleTimeout);
    if (ec) throwTransportError(ec, "sending request body");
  }

  TlsStream& stream_;
  const SessionConfig& config_;
  std::vector<char> chunk_;
  TlsBulkWriter bodyWriter_;
  // Must last from head to body: the header read may already have taken in body bytes, which stay
  // here.
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
};

}  // namespace

// The sizes are compared first, so a prefix doesn't match and strncasecmp stays within both views,
// which need no terminator.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// An empty port, as in "host:", counts as absent. The default is 443 whatever the scheme, as only
// https gets sent.
std::uint16_t effectivePort(const boost::urls::url& url) {
  return url.has_port() && !url.port().empty() ? url.port_number() : 443;
}

class Session::Impl {
 public:
  explicit Impl(const SessionConfig& config) : tls(config.tls) {}
  TlsClientContext tls;
};

// Impl is built from config_, not from the moved-from parameter, so config_ must be initialised
// before impl_.
Session::Session(SessionConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(config_)) {}

Session::~Session() = default;

asio::awaitable<Response> Session::send(Request request) {
  try {
    co_return co_await exchangeFollowingRedirects(std::move(request));
  } catch (const boost::system::system_error& e) {
    // A cancelled coroutine resumes by throwing the Asio error itself.
    if (e.code() == asio::error::operation_aborted) throw Error(Error::Code::cancelled);
    throwTransportError(e.code(), "exchange");
  }
}

asio::awaitable<Response> Session::exchangeFollowingRedirects(Request request) {
  // Once is enough: a redirect only drops headers, and keeps the method or makes it GET or HEAD.
  checkHeaderFields(request);
  for (int redirects = 0;; ++redirects) {
    // Runs on each hop, so an http target that a redirect policy accepts still ends here.
    if (!equalsIgnoringCase(request.url.scheme(), "https") || !request.url.has_authority() ||
        request.url.encoded_host().empty()) {
      throw Error(Error::Code::unsupportedURL, std::string(request.url.buffer()));
    }
    ConnectTarget target = targetOf(request);
    auto stream = co_await connectTls(impl_->tls, std::move(target), config_.serverTrust,
                                      config_.idleTimeout);
    Response response;
    boost::system::error_code ignored;
    response.remoteEndpoint = beast::get_lowest_layer(*stream).socket().remote_endpoint(ignored);
    response.url = request.url;

    Exchange exchange(*stream, config_);
    // A server may answer from the head alone (413, 401) and close without
    // reading the body, so the write fails; its answer may already be here.
    std::optional<Error> writeFailure;
    try {
      co_await exchange.writeRequest(request);
    } catch (const Error& error) {
      // Only a broken connection can hide an early answer; other kinds, such as
      // requestBodyStreamExhausted, go straight to the caller.
      if (error.kind() != Error::Code::networkConnectionLost && error.kind() != Error::Code::secureConnectionFailed)
        throw;
      writeFailure = error;
    }
    if (writeFailure) {
      bool answered = false;
      try {
        co_await exchange.readHead(request.method == "HEAD");
        answered = true;
      } catch (const Error&) {
      }
      if (!answered) throw *writeFailure;
      exchange.fillHead(response);
      // The body was cut short, so the answer is final: no redirect re-sends it.
      if (request.onResponseHead) request.onResponseHead(response);
      co_await exchange.readBody(response, request);
      co_return response;
    }
    co_await exchange.readHead(request.method == "HEAD");
    exchange.fillHead(response);

    if (isFollowableRedirectStatus(response.status)) {
      auto target = redirectTarget(request.url, response.header("Location"));
      // A policy replaces the https-only default and is also asked when Location gives no target.
      const bool follow = config_.redirectPolicy
                              ? config_.redirectPolicy(target)
                              : target && equalsIgnoringCase(target->scheme(), "https");
      if (follow && target) {
        // With a limit of 5, redirects counts 0 to 4 for the five hops followed, and a redirect
        // answering the sixth request throws.
        if (redirects >= config_.maxRedirects) throw Error(Error::Code::httpTooManyRedirects);
        request = redirectedRequest(request, response.status, std::move(*target));
        // The redirect's body stays unread and its connection goes with this pass; onResponseHead
        // is not called for it.
        continue;
      }
    }
    if (request.onResponseHead) request.onResponseHead(response);
    co_await exchange.readBody(response, request);
    // The body is complete by its own framing; the connection is not reused.
    co_return response;
  }
}

}  // namespace tolvane::http
