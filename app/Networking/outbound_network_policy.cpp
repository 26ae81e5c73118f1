/*
 * Decides whether a URL may be contacted as part of the control plane. The general check covers
 * scheme, host, port and userinfo; the artifact bridge check runs it first and then adds its own
 * rules for host, query and path. A failure is thrown as a PolicyError naming the kind of rule
 * broken, except in the overlay address query, which answers with a plain bool. Hosts and ports
 * come from ControlPlaneEnvironment at each call, so a testing override applies at once.
 */
#include "app/Networking/outbound_network_policy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <boost/url/parse.hpp>

#include "app/Networking/control_plane_environment.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

using PolicyError = OutboundNetworkPolicy::PolicyError;

std::string lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Accepts 1 to 80 characters from a narrower set than namedURL() leaves unescaped: "~" and
// accented letters are refused here.
bool isResultName(std::string_view v) {
  if (v.empty() || v.size() > 80) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return isAsciiAlnum(c) || c == '.' || c == '_' || c == '-';
  });
}

bool isArtifactId(std::string_view v) {
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; });
}

// Drops empty pieces, so "/v1//artifacts/a1/" gives v1, artifacts and a1. The loop ends once start
// passes the path's size, which happens after the last piece.
std::vector<std::string> nonEmptySegments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool artifactBridgeRulesHold(boost::urls::url_view url, bool allowResultName) {
  // Narrower than the general host check: the router's host passes there but is no artifact
  // bridge.
  if (lowercase(url.host()) != ControlPlaneEnvironment::apiHost()) return false;
  if (url.has_fragment()) return false;
  if (url.has_query()) {
    if (!allowResultName) return false;
    // params() yields decoded values, so name=clip%201.mp4 is judged as "clip 1.mp4" and fails on
    // its space.
    const auto params = url.params();
    if (params.size() != 1) return false;
    const auto item = *params.begin();
    if (item.key != "name" || !item.has_value || !isResultName(item.value)) return false;
  }
  const auto segments = nonEmptySegments(std::string(url.path()));
  return segments.size() == 3 && segments[0] == "v1" && segments[1] == "artifacts" &&
         isArtifactId(segments[2]);
}

}  // namespace

PolicyError PolicyError::unsupportedScheme(std::string scheme) {
  std::string d = "Control-plane URL scheme is not allowed: " + scheme;
  return {Kind::unsupportedScheme, std::move(scheme), d};
}
PolicyError PolicyError::disallowedHost(std::string host) {
  std::string d = "Control-plane host is not allowed: " + host;
  return {Kind::disallowedHost, std::move(host), d};
}
PolicyError PolicyError::unexpectedPort(std::int64_t port) {
  std::string p = std::to_string(port);
  return {Kind::unexpectedPort, p, "Control-plane port is not allowed: " + p};
}
PolicyError PolicyError::malformedURL() {
  return {Kind::malformedURL, {}, "Malformed Tolvane control-plane URL"};
}
PolicyError PolicyError::userInfoNotAllowed() {
  return {Kind::userInfoNotAllowed, {}, "Control-plane URL userinfo is not allowed"};
}
PolicyError PolicyError::artifactPathNotAllowed() {
  return {Kind::artifactPathNotAllowed, {}, "Artifact bridge path is not allowed"};
}

boost::urls::url OutboundNetworkPolicy::validateControlPlane(std::string_view text,
                                                             bool websocket) {
  // The URL returned below owns its text, so it outlives this local string.
  const std::string trimmed = unicode::trimWhitespace(text);
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed) throw PolicyError::malformedURL();
  boost::urls::url url(*parsed);
  validateControlPlane(boost::urls::url_view(url), websocket);
  return url;
}

// The order of the checks decides which error a URL with several faults reports: scheme, then
// host, port and userinfo. The returned view still refers to the caller's storage.
boost::urls::url_view OutboundNetworkPolicy::validateControlPlane(boost::urls::url_view url,
                                                                  bool websocket) {
  // The overload above also parses relative references, so a missing scheme is caught here.
  if (!url.has_scheme()) throw PolicyError::malformedURL();
  if (!url.has_authority() || url.encoded_host().empty()) throw PolicyError::malformedURL();
  const std::string scheme = lowercase(url.scheme());
  if (scheme != (websocket ? "wss" : "https")) throw PolicyError::unsupportedScheme(scheme);
  const std::string host = lowercase(url.host());
  if (!ControlPlaneEnvironment::isControlPlaneHost(host)) throw PolicyError::disallowedHost(host);
  // A colon with no digits after it counts as no port.
  if (url.has_port() && !url.port().empty()) {
    // A port beyond 65535 is still a port the URL names: it is reported as
    // given. Only digits past what a 64-bit number holds make the URL malformed.
    std::int64_t port = 0;
    const auto text = url.port();
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || ptr != text.data() + text.size() || port < 0) throw PolicyError::malformedURL();
    // The range test must come before the cast: 65979 would wrap to 443 and pass as the deployment
    // port.
    if (port > 65535 || !ControlPlaneEnvironment::isAllowedPort(static_cast<std::uint16_t>(port))) {
      throw PolicyError::unexpectedPort(port);
    }
  }
  if (url.has_userinfo()) throw PolicyError::userInfoNotAllowed();
  return url;
}

boost::urls::url_view OutboundNetworkPolicy::validateArtifactBridge(boost::urls::url_view url,
                                                                    bool allowResultName) {
  // Passing false demands https; a wss URL never reaches the bridge rules.
  validateControlPlane(url, false);
  if (!artifactBridgeRulesHold(url, allowResultName)) throw PolicyError::artifactPathNotAllowed();
  return url;
}

bool OutboundNetworkPolicy::permitsArtifactBridgeOverlayAddress(
    std::string_view address, boost::urls::url_view url) noexcept {
  try {
    // Any exception counts as a refusal, since none may leave a noexcept function.
    validateArtifactBridge(url, true);
  } catch (...) {
    return false;
  }
  unsigned values[4];
  int count = 0;
  std::size_t start = 0;
  while (true) {
    // Without a further dot, find() returns npos and min() clamps it to the end, which marks the
    // last piece.
    const std::size_t end = std::min(address.find('.', start), address.size());
    const std::string_view piece = address.substr(start, end - start);
    // The count test stops a fifth piece from being written past values[3]; the empty test refuses
    // "198.18..1" and a trailing dot.
    if (count == 4 || piece.empty()) return false;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    unsigned v = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The piece is known to be all digits, so the error left to catch is a number too large for
    // unsigned.
    if (ec != std::errc()) return false;
    values[count++] = v;
    if (end == address.size()) break;
    start = end + 1;
  }
  return count == 4 && values[0] == 198 && (values[1] == 18 || values[1] == 19) &&
         values[2] <= 255 && values[3] <= 255;
}

}  // namespace tolvane
