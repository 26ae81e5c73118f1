#include "platform/http/tls_connection.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/http/http_error.h"
#include "platform/http/public_key_pin.h"

namespace tolvane::http {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kAwaitTls = asio::as_tuple(asio::use_awaitable);

void addPemAnchors(asio::ssl::context& context, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
  }
  ERR_clear_error();
}

#if TOLVANE_TESTING
struct TestingAnchors {
  std::mutex mutex;
  std::vector<std::string> pems;
};
TestingAnchors& testingAnchors() {
  static TestingAnchors anchors;
  return anchors;
}
#endif

// A write-only BIO that appends whatever the TLS layer writes to a vector.
// It never refuses, so sealing a record never leaves one half written.
int collectorWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* out = static_cast<TlsBulkWriter::Sealed*>(BIO_get_data(bio));
  // Grows only when a batch outruns the room reserved for it.
  if (out->storage.size() - out->used < size) out->storage.resize(out->used + size);
  std::memcpy(out->storage.data() + out->used, data, size);
  out->used += size;
  *written = size;
  return 1;
}

long collectorControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int collectorCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* collectorMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvane record collector");
    if (m == nullptr || BIO_meth_set_write_ex(m, collectorWrite) != 1 ||
        BIO_meth_set_ctrl(m, collectorControl) != 1 || BIO_meth_set_create(m, collectorCreate) != 1) {
      throw std::bad_alloc();
    }
    return m;
  }();
  return method;
}

boost::system::error_code sslWriteError(SSL* ssl, int result) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
  if (SSL_get_error(ssl, result) == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  return asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error);
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

#if TOLVANE_TESTING
void addTestingTrustAnchor(std::string pem) {
  auto& anchors = testingAnchors();
  std::lock_guard lock(anchors.mutex);
  anchors.pems.push_back(std::move(pem));
}
#endif

TlsClientContext::TlsClientContext(const TlsSettings& settings)
    : context_(asio::ssl::context::tls_client) {
  SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
  context_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression);
  context_.set_verify_mode(asio::ssl::verify_peer);
  if (settings.systemTrustAnchors) context_.set_default_verify_paths();
  for (const auto& pem : settings.extraTrustAnchorsPem) addPemAnchors(context_, pem);
}

void TlsClientContext::addTestingAnchors() {
#if TOLVANE_TESTING
  auto& anchors = testingAnchors();
  std::lock_guard lock(anchors.mutex);
  for (; testingAnchorsSeen_ < anchors.pems.size(); ++testingAnchorsSeen_) {
    addPemAnchors(context_, anchors.pems[testingAnchorsSeen_]);
  }
#endif
}

asio::ssl::context& TlsClientContext::native() {
  addTestingAnchors();
  return context_;
}

TlsBulkWriter::TlsBulkWriter(TlsStream& stream, std::size_t batchBytes)
    : stream_(stream), batchBytes_(std::max<std::size_t>(batchBytes, 1)) {
  // Room for the batch plus the one record that may start just below it.
  sealed_.storage.resize(batchBytes_ + (17u << 10));
}

TlsBulkWriter::~TlsBulkWriter() {
  if (collector_ != nullptr) BIO_free(collector_);
}

// Seals records from data + consumed until the batch is full or the data ends.
// The connection's own write BIO is swapped out only for these synchronous
// calls, so no wait ever sees the collector in place.
boost::system::error_code TlsBulkWriter::sealBatch(const char* data, std::size_t size, std::size_t& consumed) {
  SSL* ssl = stream_.native_handle();
  if (collector_ == nullptr) {
    collector_ = BIO_new(collectorMethod());
    if (collector_ == nullptr) throw std::bad_alloc();
    BIO_set_data(collector_, &sealed_);
  }
  BIO* own = SSL_get_wbio(ssl);
  // Setting a write BIO releases the current one: hold a reference for the
  // swap back, and one on the collector so the swap back keeps it alive.
  BIO_up_ref(own);
  BIO_up_ref(collector_);
  SSL_set0_wbio(ssl, collector_);
  boost::system::error_code ec;
  sealed_.used = 0;
  ERR_clear_error();  // so a failure below reads its own cause
  while (consumed < size && sealed_.used < batchBytes_) {
    // With partial writes on (as the stream sets them) each call seals at
    // most one record.
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl, data + consumed, size - consumed, &n);
    if (result != 1) {
      ec = sslWriteError(ssl, result);
      break;
    }
    consumed += n;
  }
  SSL_set0_wbio(ssl, own);
  return ec;
}

asio::awaitable<boost::system::error_code> TlsBulkWriter::write(const char* data, std::size_t size,
                                                                std::chrono::milliseconds idleTimeout) {
  auto& tcp = beast::get_lowest_layer(stream_);
  std::size_t consumed = 0;
  while (consumed < size) {
    if (const auto ec = sealBatch(data, size, consumed)) co_return ec;
    tcp.expires_after(idleTimeout);
    auto [ec, n] = co_await asio::async_write(tcp, asio::buffer(sealed_.storage.data(), sealed_.used), kAwaitTls);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

void throwTransportError(const boost::system::error_code& ec, std::string_view what) {
  std::string detail = std::string(what) + ": " + ec.message();
  if (ec == beast::error::timeout) throw Error(Error::Code::timedOut, detail);
  if (ec == asio::error::operation_aborted) throw Error(Error::Code::cancelled, detail);
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated ||
      ec == beast::http::error::partial_message || ec == beast::http::error::end_of_stream) {
    throw Error(Error::Code::networkConnectionLost, detail);
  }
  if (ec.category() ==
      beast::http::make_error_code(beast::http::error::bad_version).category()) {
    throw Error(Error::Code::badServerResponse, detail);
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    throw Error(Error::Code::secureConnectionFailed, detail);
  }
  throw Error(Error::Code::networkConnectionLost, detail);
}

asio::awaitable<std::unique_ptr<TlsStream>> connectTls(TlsClientContext& context,
                                                       ConnectTarget target,
                                                       const ServerTrustEvaluator& evaluator,
                                                       std::chrono::milliseconds idleTimeout) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (!target.addresses.empty()) {
    for (const auto& address : target.addresses) endpoints.emplace_back(address, target.port);
  } else {
    asio::ip::tcp::resolver resolver(executor);
    auto [ec, results] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), kAwaitTls);
    if (ec == asio::error::operation_aborted) throw Error(Error::Code::cancelled);
    if (ec || results.empty()) throw Error(Error::Code::cannotFindHost, ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  auto stream = std::make_unique<TlsStream>(executor, context.native());
  beast::get_lowest_layer(*stream).expires_after(idleTimeout);
  {
    auto [ec, endpoint] = co_await beast::get_lowest_layer(*stream).async_connect(endpoints, kAwaitTls);
    if (ec == beast::error::timeout) throw Error(Error::Code::timedOut, "connect");
    if (ec == asio::error::operation_aborted) throw Error(Error::Code::cancelled);
    // No route at all means the machine is offline, which retry rules treat apart from a refusing server.
    if (ec == asio::error::network_unreachable) throw Error(Error::Code::notConnectedToInternet, ec.message());
    if (ec) throw Error(Error::Code::cannotConnectToHost, ec.message());
  }

  // Requests and frames go out as soon as they are written: the last
  // segment of a body must not wait for the acknowledgement of the one before.
  boost::system::error_code ignoredOption;
  beast::get_lowest_layer(*stream).socket().set_option(asio::ip::tcp::no_delay(true), ignoredOption);

  SSL* ssl = stream->native_handle();
  // Keep the record buffers between records instead of freeing and
  // allocating them again for each one (about 34 KiB per connection).
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // Without the name or address to check, any certificate of a trusted chain
  // would pass, so a failure to set either ends the connection.
  if (isIpLiteral(target.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
      throw Error(Error::Code::secureConnectionFailed, "the address to verify is not usable");
    }
  } else if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 || SSL_set1_host(ssl, target.host.c_str()) != 1) {
    throw Error(Error::Code::secureConnectionFailed, "the host name to verify is not usable");
  }
  beast::get_lowest_layer(*stream).expires_after(idleTimeout);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kAwaitTls);
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      throw Error(Error::Code::serverCertificateUntrusted,
                  X509_verify_cert_error_string(verify));
    }
    if (ec == beast::error::timeout) throw Error(Error::Code::timedOut, "TLS handshake");
    if (ec == asio::error::operation_aborted) throw Error(Error::Code::cancelled);
    throw Error(Error::Code::secureConnectionFailed, ec.message());
  }

  if (evaluator) {
    std::vector<std::optional<std::string>> pins;
    if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        pins.push_back(publicKeyPin(sk_X509_value(chain, i)));
      }
    }
    if (!evaluator(target.host, pins)) {
      beast::get_lowest_layer(*stream).close();
      throw Error(Error::Code::cancelled, "server trust refused");
    }
  }
  co_return stream;
}

}  // namespace tolvane::http
