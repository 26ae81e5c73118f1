#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tolvane {

// Address rules for task-input downloads. Stateless. Addresses are parsed with
// inet_pton and tested as binary prefixes, so any spelling of an address
// (leading zeros, compressed groups, upper case) gets the same answer, and IPv6
// forms that carry an IPv4 address (IPv4-mapped ::ffff:0:0/96, IPv4-compatible
// ::/96, NAT64 64:ff9b::/96, 6to4 2002::/16) are judged by that IPv4 address.
// Text that does not parse counts as reserved.
class TrustedIPPolicy {
 public:
  // One system look-up (stream sockets, any family); the numeric texts in the
  // resolver's order, duplicates kept, IPv6 zones as "%zone". Empty on failure.
  // Runs the look-up off the caller's thread.
  static boost::asio::awaitable<std::vector<std::string>> resolve(std::string host);

  static bool isReservedIPv4(std::string_view text);
  static bool isReservedIPv6(std::string_view text);
  // Drops a "%zone" suffix, then the IPv6 rule when the rest holds ":", else IPv4.
  static bool isReserved(std::string_view ip);
};

}  // namespace tolvane
