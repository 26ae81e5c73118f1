#include "app/Networking/trusted_ip_policy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {
namespace {

namespace asio = boost::asio;

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

bool reservedV4(const V4& a) {
  const unsigned first = a[0];
  const unsigned second = a[1];
  return first == 0 || first == 10 ||                          // "this network", private
         (first == 100 && second >= 64 && second <= 127) ||    // carrier-grade NAT
         first == 127 ||                                       // loopback
         (first == 169 && second == 254) ||                    // link-local
         (first == 172 && second >= 16 && second <= 31) ||     // private
         (first == 192 && (second == 0 || second == 168)) ||   // protocol assignments, TEST-NET-1, private
         (first == 198 && (second == 18 || second == 19)) ||   // benchmarking (also the bridge overlay)
         first >= 224;                                         // multicast, reserved, broadcast
}

bool hasPrefix(const V6& a, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), a.begin());
}

V4 v4At(const V6& a, std::size_t offset) { return {a[offset], a[offset + 1], a[offset + 2], a[offset + 3]}; }

bool reservedV6(const V6& a) {
  static constexpr V6 any{};
  static constexpr V6 loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == any || a == loopback) return true;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return true;  // site-local fec0::/10
  if ((a[0] & 0xfe) == 0xfc) return true;                  // unique-local fc00::/7
  if (a[0] == 0xff) return true;                           // multicast
  // Forms that route to an embedded IPv4 address are as reserved as it is.
  if (hasPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return reservedV4(v4At(a, 12));  // mapped
  if (hasPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return reservedV4(v4At(a, 12));        // compatible
  if (hasPrefix(a, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return reservedV4(v4At(a, 12));  // NAT64
  if (hasPrefix(a, {0x20, 0x02})) return reservedV4(v4At(a, 2));                                // 6to4
  return false;
}

std::string_view withoutZone(std::string_view text) {
  // The first non-empty piece before a "%"; the whole text when there is none.
  std::size_t start = 0;
  while (start < text.size() && text[start] == '%') ++start;
  const std::size_t end = text.find('%', start);
  const std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
  return piece.empty() ? text : piece;
}

}  // namespace

asio::awaitable<std::vector<std::string>> TrustedIPPolicy::resolve(std::string host) {
  // Asio runs getaddrinfo on its own resolver thread, so the caller's
  // executor is never blocked by a slow name server.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, "", asio::ip::resolver_base::flags(),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  std::vector<std::string> texts;
  if (ec) co_return texts;
  for (const auto& entry : results) {
    std::string text = entry.endpoint().address().to_string();
    if (!text.empty()) texts.push_back(std::move(text));
  }
  co_return texts;
}

bool TrustedIPPolicy::isReservedIPv4(std::string_view text) {
  const std::string copy(text);
  V4 a{};
  if (::inet_pton(AF_INET, copy.c_str(), a.data()) != 1) return true;
  return reservedV4(a);
}

bool TrustedIPPolicy::isReservedIPv6(std::string_view text) {
  const std::string copy(text);
  V6 a{};
  if (::inet_pton(AF_INET6, copy.c_str(), a.data()) != 1) return true;
  return reservedV6(a);
}

bool TrustedIPPolicy::isReserved(std::string_view ip) {
  const std::string_view address = withoutZone(ip);
  return address.find(':') != std::string_view::npos ? isReservedIPv6(address) : isReservedIPv4(address);
}

}  // namespace tolvane
