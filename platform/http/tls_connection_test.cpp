/*
 * Exercises the bulk TLS writer against a real TLS server on a loopback socket. Each test issues a
 * certificate, runs a blocking server on its own thread, and drives connectTls and the writer from
 * a coroutine on the client side. One test compares SHA-256 digests computed at both ends to show
 * that the bytes arrive intact and the stream still works; the other closes the server's socket
 * first and expects an error. The server thread borrows the test's locals by reference, so it has
 * to be joined before they go.
 */
#include "platform/http/tls_connection.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_certificates.h"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Since 7 and 253 share no factor, the bytes repeat only every 253 positions. A 16384-byte record
// is not a multiple of that (remainder 192), so a dropped, repeated or swapped full record changes
// the digest.
std::string patterned(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((seed + i * 7) % 253);
  return bytes;
}

// The most plaintext one TLS record can carry, so kRecord + 1 needs a second record.
constexpr std::size_t kRecord = 16u << 10;
constexpr std::string_view kTrailer = "end of the bulk write";

// Sizes around one record, around one batch and over many batches; each is
// written in bulk, then the trailer through the stream's own write, and the
// server answers with the digest of everything it read through its own read.
TEST(TlsBulkWriterTest, DeliversExactBytesAndLeavesTheStreamUsable) {
  struct Case {
    int maxVersion;
    std::size_t batchBytes;
    std::vector<std::size_t> sizes;
  };
  // Sealing stops once the sealed bytes reach batchBytes. With 40000, two full records (32768 plus
  // overhead) stay below it, so a third is sealed too, and 3 * kRecord fits in one batch. With 256
  // KiB a batch takes 16 full records, so 3 MiB makes 12 sends. Size 0 seals nothing, and the
  // server then reads just the trailer.
  const Case cases[] = {
      {TLS1_3_VERSION, 256u << 10, {0, 1, kRecord - 1, kRecord, kRecord + 1, 3 << 20}},
      {TLS1_3_VERSION, 40000, {40000 - 1, 40000, 40001, 3 * kRecord, 1 << 20}},
      {TLS1_2_VERSION, 40000, {1, kRecord, 40001, 1 << 20}},
  };
  testing::TestCertificateAuthority authority;
  const auto identity = authority.issueServerCertificate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxVersion == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    SCOPED_TRACE(c.batchBytes);
    asio::ssl::context serverTls(asio::ssl::context::tls_server);
    serverTls.use_certificate_chain(asio::buffer(identity.certificatePem));
    serverTls.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
    // The client sets only a minimum version, so this cap on the server decides what is
    // negotiated.
    SSL_CTX_set_max_proto_version(serverTls.native_handle(), c.maxVersion);

    asio::io_context serverIo;
    // Port 0 lets the system pick a free port. The socket is listening before the thread starts,
    // so the client may connect before accept is called.
    asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread server([&] {
      asio::ssl::stream<asio::ip::tcp::socket> stream(acceptor.accept(), serverTls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      for (const std::size_t size : c.sizes) {
        std::string received(size + kTrailer.size(), '\0');
        // A failed handshake is also caught here through ec. Returning destroys the stream and
        // closes the socket, so the client sees an error instead of waiting for an answer.
        if (ec || asio::read(stream, asio::buffer(received), ec) != received.size()) return;
        const std::string digest = crypto::sha256Hex(received);
        asio::write(stream, asio::buffer(digest), ec);
      }
    });

    TlsClientContext clientTls({.systemTrustAnchors = false, .extraTrustAnchorsPem = {authority.certificatePem()}});
    ConnectTarget target{"127.0.0.1", acceptor.local_endpoint().port(), {}};
    testing::runSync([&]() -> asio::awaitable<int> {
      auto stream = co_await connectTls(clientTls, target, nullptr, 30s);
      EXPECT_EQ(SSL_version(stream->native_handle()), c.maxVersion);
      // One writer serves every size, so its collector and buffer are reused across writes that
      // alternate with the stream's own.
      TlsBulkWriter writer(*stream, c.batchBytes);
      for (const std::size_t size : c.sizes) {
        SCOPED_TRACE(size);
        const std::string body = patterned(size, size);
        const auto ec = co_await writer.write(body.data(), body.size(), 30s);
        EXPECT_FALSE(ec) << ec.message();
        co_await asio::async_write(*stream, asio::buffer(kTrailer), asio::use_awaitable);
        // A SHA-256 digest in hex is 64 characters, and async_read completes only once all of them
        // have arrived.
        std::string answer(64, '\0');
        co_await asio::async_read(*stream, asio::buffer(answer), asio::use_awaitable);
        EXPECT_EQ(answer, crypto::sha256Hex(body + std::string(kTrailer)));
      }
      co_return 0;
    }());
    server.join();
  }
}

// A peer that has gone away makes the write fail; it is never reported as sent.
TEST(TlsBulkWriterTest, WriteToAClosedPeerReportsTheFailure) {
  testing::TestCertificateAuthority authority;
  const auto identity = authority.issueServerCertificate();
  asio::ssl::context serverTls(asio::ssl::context::tls_server);
  serverTls.use_certificate_chain(asio::buffer(identity.certificatePem));
  serverTls.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
  asio::io_context serverIo;
  asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> stream(acceptor.accept(), serverTls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    stream.lowest_layer().close(ec);  // with nothing read: the client's writes meet a reset
  });

  TlsClientContext clientTls({.systemTrustAnchors = false, .extraTrustAnchorsPem = {authority.certificatePem()}});
  ConnectTarget target{"127.0.0.1", acceptor.local_endpoint().port(), {}};
  const auto failed = testing::runSync([&]() -> asio::awaitable<bool> {
    auto stream = co_await connectTls(clientTls, target, nullptr, 30s);
    // Waits until the server has closed its socket, so no write starts before that. Blocking here
    // is possible because the client's last handshake message was sent before connectTls returned.
    server.join();
    TlsBulkWriter writer(*stream);
    const std::string body(1u << 20, 'x');
    // The first megabytes may still fit in the socket buffers.
    for (int i = 0; i < 256; ++i) {
      // Each call is 64 full records in four batches. The loop offers up to 256 MiB, and the first
      // error ends it.
      const auto ec = co_await writer.write(body.data(), body.size(), 30s);
      if (ec) co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tolvane::http
