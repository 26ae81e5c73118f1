/*
 * Carries out the server side of a single HTTP request over a TLS stream whose request head is
 * already parsed. A handler reads the body through the incremental parser, then answers with one
 * of the response coroutines. The exchange, the parser and the request's log entry meet in Impl,
 * where the stream, buffer and parser are held by reference and so must outlive the exchange. A
 * flag in Impl is raised before a response is written, and a response method that checks it throws
 * on a second answer.
 */
#include "test-support/coordinator/server_exchange.h"

#include <strings.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "test-support/coordinator/server_exchange_impl.h"

namespace tolvane::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Header names match without regard to case. Comparing lengths first stops a prefix from matching,
// so "Host" does not find "Hostname". With duplicate names the first entry wins.
std::optional<std::string> find(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

template <class Message>
void applyHeaders(Message& message, const HeaderList& headers) {
  // set() replaces an earlier field of the same name, so a name repeated in the list keeps its
  // last value. Connection is set after the loop and therefore overrides whatever the caller
  // passed for it.
  for (const auto& [name, value] : headers) message.set(name, value);
  message.set(bhttp::field::connection, "close");
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  return find(headers, name);
}

ServerExchange::ServerExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here rather than in the header because unique_ptr needs the complete Impl type to
// destroy it.
ServerExchange::~ServerExchange() = default;

const std::string& ServerExchange::method() const { return impl_->method; }
const std::string& ServerExchange::target() const { return impl_->target; }
// Without a '?', find returns npos and substr keeps the whole target; "/a/b?x=1" gives "/a/b".
std::string ServerExchange::path() const { return impl_->target.substr(0, impl_->target.find('?')); }
std::optional<std::string> ServerExchange::header(std::string_view name) const {
  return find(impl_->headers, name);
}
asio::ip::tcp::endpoint ServerExchange::peer() const { return impl_->peer; }
bool ServerExchange::responded() const { return impl_->responded; }

// The view given to onData points into a chunk that the next read overwrites, so a callback must
// copy whatever it wants to keep.
asio::awaitable<std::uint64_t> ServerExchange::consumeBody(
    std::function<void(std::string_view)> onData, Pace pace) {
  std::vector<char> chunk(pace.stepBytes);
  std::uint64_t total = 0;
  std::size_t sinceLastPause = 0;
  auto& parser = impl_->parser;
  // Beast reads at most the buffer's spare capacity (512 bytes when it is
  // small), so a large body would take a read per 512 bytes.
  if (impl_->buffer.capacity() < chunk.size()) impl_->buffer.reserve(chunk.size());
  while (!parser.is_done()) {
    // The parser writes body bytes straight into this memory and lowers size to the room left, so
    // both fields must be reset before each read.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::error_code ec;
    co_await bhttp::async_read_some(impl_->stream, impl_->buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only means that the chunk is full while more body may follow; the loop supplies
    // it again. Other errors end the read as an exception.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) throw beast::system_error(ec);
    // A 65536-byte chunk with 60000 bytes of room left received 5536 bytes. A read that only
    // advances the parser can yield zero, and then the callback and the log are skipped.
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0) {
      total += got;
      onData(std::string_view(chunk.data(), got));
      // Logged piece by piece, so a transfer that breaks off still shows how many bytes had
      // arrived.
      impl_->updateLog([got](LoggedRequest& r) { r.bodyBytes += got; });
      sinceLastPause += got;
      // Reads may be smaller than a step, so they are added up until a full step is reached. With
      // a 65536-byte step, pieces of 40000 and 30000 bytes trigger one pause, and the 4464 bytes
      // beyond the step are not carried over.
      if (pace.pause.count() > 0 && sinceLastPause >= pace.stepBytes) {
        sinceLastPause = 0;
        co_await sleep(pace.pause);
      }
    }
  }
  co_return total;
}

// Call at most once per request: afterwards the parser is done, so a second call would return an
// empty string and log that as the body. If reading fails, the log keeps the byte count but no
// body text.
asio::awaitable<std::string> ServerExchange::readBody() {
  std::string body;
  co_await consumeBody([&body](std::string_view piece) { body.append(piece); });
  impl_->updateLog([&body](LoggedRequest& r) { r.body = body; });
  co_return body;
}

asio::awaitable<void> ServerExchange::respond(unsigned status, HeaderList headers,
                                              std::string body) {
  if (impl_->responded) throw std::logic_error("test server: answered twice");
  // Set before the write, so a response that fails halfway still counts as the answer.
  impl_->responded = true;
  bhttp::response<bhttp::string_body> message(static_cast<bhttp::status>(status), 11);
  applyHeaders(message, headers);
  message.body() = std::move(body);
  // Derives Content-Length from the body, so the body must be in place first.
  message.prepare_payload();
  co_await bhttp::async_write(impl_->stream, message, asio::use_awaitable);
}

asio::awaitable<void> ServerExchange::respondChunked(unsigned status, HeaderList headers, std::string body) {
  if (impl_->responded) throw std::logic_error("test server: answered twice");
  impl_->responded = true;
  bhttp::response<bhttp::string_body> message(static_cast<bhttp::status>(status), 11);
  applyHeaders(message, headers);
  message.body() = std::move(body);
  // Switches the message to Transfer-Encoding: chunked and drops any Content-Length, including one
  // from the caller's headers.
  message.chunked(true);
  co_await bhttp::async_write(impl_->stream, message, asio::use_awaitable);
}

asio::awaitable<void> ServerExchange::respondStreaming(
    unsigned status, HeaderList headers, std::uint64_t length,
    std::function<void(char*, std::size_t, std::uint64_t)> fill, Pace pace) {
  if (impl_->responded) throw std::logic_error("test server: answered twice");
  impl_->responded = true;
  bhttp::response<bhttp::empty_body> head(static_cast<bhttp::status>(status), 11);
  applyHeaders(head, headers);
  // Set after the caller's headers so that the announced length is the one the loop below sends.
  head.content_length(length);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  // Only the head goes through the HTTP serializer; the body bytes are then written directly to
  // the stream.
  co_await bhttp::async_write_header(impl_->stream, serializer, asio::use_awaitable);
  std::vector<char> chunk(pace.stepBytes);
  for (std::uint64_t sent = 0; sent < length;) {
    // The last step is shortened to what remains: 150000 bytes in 65536-byte steps go out as
    // 65536, 65536 and 18928. The minimum is taken in 64 bits because length may exceed size_t.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - sent));
    fill(chunk.data(), n, sent);
    co_await asio::async_write(impl_->stream, asio::buffer(chunk.data(), n), asio::use_awaitable);
    sent += n;
    // No pause follows the last step, so the response ends as soon as its bytes are written.
    if (pace.pause.count() > 0 && sent < length) co_await sleep(pace.pause);
  }
}

asio::awaitable<void> ServerExchange::respondTruncated(unsigned status, HeaderList headers, std::string body,
                                                       std::size_t sentBytes) {
  // Clamping means that a sentBytes at or beyond the body's size sends the whole body and nothing
  // is thrown.
  const std::size_t cut = std::min(sentBytes, body.size());
  co_await respondStreaming(status, std::move(headers), body.size(),
                            [&body, cut](char* out, std::size_t n, std::uint64_t offset) {
                              // The step equals the cut, so a 10-byte body cut at 4 announces 10,
                              // sends bytes 0 to 3, and throws when asked for offset 4. With a cut
                              // of 0 the throw comes before the first byte is written. The
                              // exception passes through respondStreaming to the caller.
                              if (offset >= cut) throw std::runtime_error("test server: body cut short");
                              std::copy_n(body.data() + offset, std::min<std::uint64_t>(n, body.size() - offset), out);
                            },
                            Pace{cut == 0 ? 1 : cut, std::chrono::milliseconds(0)});
}

asio::awaitable<void> ServerExchange::respondHeadThenStall(unsigned status, std::uint64_t length) {
  impl_->responded = true;
  bhttp::response<bhttp::empty_body> head(static_cast<bhttp::status>(status), 11);
  head.content_length(length);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  co_await bhttp::async_write_header(impl_->stream, serializer, asio::use_awaitable);
  // The client has been promised length bytes and is left waiting for them.
  co_await stall();
}

asio::awaitable<void> ServerExchange::sleep(std::chrono::milliseconds duration) {
  // The timer runs on the coroutine's own executor, so only this coroutine waits and the thread
  // stays free for others.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> ServerExchange::stall() {
  impl_->responded = true;  // nothing will be sent
  // The latest representable time point keeps the timer from expiring in practice; the wait ends
  // through cancellation, which redirect_error stores in ec instead of throwing.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace tolvane::testing
