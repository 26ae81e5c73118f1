#pragma once

// Internal to the test coordinator: the Beast state behind a ServerExchange.

#include <functional>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "test-support/coordinator/server_exchange.h"

namespace tolvane::testing {

using ServerStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class ServerExchange::Impl {
 public:
  Impl(ServerStream& s, boost::beast::flat_buffer& b, RequestParser& p)
      : stream(s), buffer(b), parser(p) {}

  ServerStream& stream;
  boost::beast::flat_buffer& buffer;
  RequestParser& parser;
  std::string method;
  std::string target;
  HeaderList headers;
  boost::asio::ip::tcp::endpoint peer;
  // Applies a change to this request's entry in the coordinator's log.
  std::function<void(const std::function<void(LoggedRequest&)>&)> updateLog;
  bool responded = false;
};

}  // namespace tolvane::testing
