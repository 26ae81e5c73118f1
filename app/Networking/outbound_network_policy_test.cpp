/*
 * Checks the URL rules and the overlay-address rule against two tables of inputs and expected
 * results. A row of the first table goes through run, which puts the configured hosts in place of
 * the placeholders, calls the check the row names and hands back the policy error or nothing for
 * the test to compare. The second table feeds each address to the overlay check twice, once with
 * an artifact-bridge URL and once with another API URL.
 */
#include "app/Networking/outbound_network_policy.h"

#include <cctype>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "app/Networking/control_plane_environment.h"

namespace tolvane {
namespace outbound_network_policy_test {

using Kind = OutboundNetworkPolicy::PolicyError::Kind;

// Picks the call under test. controlPlaneText hands over the raw string, so trimming and parsing
// are covered too; the other two parse first and hand over a URL.
enum class Check { controlPlaneText, controlPlane, artifactBridge };

// Rows fill this by position, so a new field belongs at the end with a default, as description
// has.
struct Case {
  std::string name;
  Check check;
  std::string url;  // "{api}" and "{router}" stand for the deployment hosts
  bool flag;        // websocket, or allowResultName for the artifact-bridge check
  // Empty means the URL must be accepted; the rows write that as {}.
  std::optional<Kind> failure;
  // When left empty, the text is not compared and only the kind counts.
  std::string description = {};  // expected error text when it fails
};

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Puts the configured hosts in place of the placeholders, so no row spells out a deployment host.
// {API} gives the API host in capitals, for the row that checks that letter case is kept.
std::string expand(std::string s) {
  for (const auto& [token, host] :
       {std::pair<std::string, std::string>{"{api}", ControlPlaneEnvironment::apiHost()},
        {"{API}", upper(ControlPlaneEnvironment::apiHost())},
        {"{router}", ControlPlaneEnvironment::routerHost()}}) {
    // Searches from the start again after each replacement, so the loop ends only if no host
    // contains its own placeholder.
    for (auto at = s.find(token); at != std::string::npos; at = s.find(token)) {
      s.replace(at, token.size(), host);
    }
  }
  return s;
}

// Runs one check; returns the error when it failed.
std::optional<OutboundNetworkPolicy::PolicyError> run(const Case& c) {
  // Kept in a local because the parse result below refers to this text instead of copying it.
  const std::string text = expand(c.url);
  try {
    if (c.check == Check::controlPlaneText) {
      const auto url = OutboundNetworkPolicy::validateControlPlane(text, c.flag);
      // Every accepted text case wraps this URL in white space.
      EXPECT_EQ(url.buffer(), expand("https://{api}/v1/x"));
      return std::nullopt;
    }
    // A URI reference may lack a scheme, so "//{api}/v1/x" parses here and the policy itself has
    // to refuse it. Port 65536 gets through too, since the URL grammar sets no upper limit on a
    // port.
    auto parsed = boost::urls::parse_uri_reference(text);
    EXPECT_TRUE(parsed) << text;
    // The check gives back a view into this object, so it must live until the comparison below.
    const boost::urls::url url(*parsed);
    const auto returned = c.check == Check::controlPlane
                              ? OutboundNetworkPolicy::validateControlPlane(url, c.flag)
                              : OutboundNetworkPolicy::validateArtifactBridge(url, c.flag);
    EXPECT_EQ(returned.buffer(), text) << "the URL is given back unchanged";
  } catch (const OutboundNetworkPolicy::PolicyError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(OutboundNetworkPolicyTest, EdgeTable) {
  using enum Check;
  // These lie on either side of the result-name limit: 80 characters pass and 81 are refused.
  const std::string name80(80, 'a');
  const std::string name81(81, 'a');
  // Some rows fix which error wins. "ftp:/v1/x" has both a wrong scheme and no host and must give
  // malformedURL, so the missing host counts first. Ports must fit a signed 64-bit number: 65536
  // and 9223372036854775807 (2^63-1) give unexpectedPort with the number in the text, while
  // 99999999999999999999 does not fit and gives malformedURL. The last row keeps its control-plane
  // error instead of becoming artifactPathNotAllowed.
  const Case cases[] = {
      {"text form trims spaces and newline", controlPlaneText, "   https://{api}/v1/x\n", false, {}},
      {"empty text", controlPlaneText, "", false, Kind::malformedURL,
       "Malformed Tolvane control-plane URL"},
      {"whitespace-only text", controlPlaneText, " \n ", false, Kind::malformedURL},
      {"text form trims Unicode white space", controlPlaneText,
       "\xC2\xA0\xE2\x80\x83https://{api}/v1/x\xE2\x80\xA8\xC2\x85", false, {}},
      {"upper-case scheme and host keep their case", controlPlane, "HTTPS://{API}/v1/x", false, {}},
      {"wss router with websocket flag", controlPlane, "wss://{router}/v1/ws", true, {}},
      {"wss without websocket flag", controlPlane, "wss://{router}/v1/ws", false,
       Kind::unsupportedScheme, "Control-plane URL scheme is not allowed: wss"},
      {"https with websocket flag", controlPlane, "https://{router}/v1/ws", true,
       Kind::unsupportedScheme, "Control-plane URL scheme is not allowed: https"},
      {"ftp without host", controlPlane, "ftp:/v1/x", false, Kind::malformedURL},
      {"ftp on control-plane host", controlPlane, "FTP://{api}/v1/x", false,
       Kind::unsupportedScheme, "Control-plane URL scheme is not allowed: ftp"},
      {"no scheme", controlPlane, "//{api}/v1/x", false, Kind::malformedURL},
      {"empty host", controlPlane, "https:///v1/x", false, Kind::malformedURL},
      {"foreign host, lowercased", controlPlane, "https://Example.COM/v1", false,
       Kind::disallowedHost, "Control-plane host is not allowed: example.com"},
      {"host only ending in an allowed name", controlPlane, "https://evil.{api}/v1", false,
       Kind::disallowedHost},
      {"explicit port 443", controlPlane, "https://{api}:443/v1/x", false, {}},
      {"port 8443", controlPlane, "https://{api}:8443/v1/x", false, Kind::unexpectedPort,
       "Control-plane port is not allowed: 8443"},
      {"port 65535", controlPlane, "https://{api}:65535/v1/x", false, Kind::unexpectedPort},
      {"port 65536 is a port, not a malformed URL", controlPlane, "https://{api}:65536/v1/x", false,
       Kind::unexpectedPort, "Control-plane port is not allowed: 65536"},
      {"port 2^63-1", controlPlane, "https://{api}:9223372036854775807/v1/x", false, Kind::unexpectedPort,
       "Control-plane port is not allowed: 9223372036854775807"},
      {"port beyond 64 bits", controlPlane, "https://{api}:99999999999999999999/v1/x", false,
       Kind::malformedURL},
      {"user name", controlPlane, "https://user@{api}/v1/x", false, Kind::userInfoNotAllowed,
       "Control-plane URL userinfo is not allowed"},
      {"password alone", controlPlane, "https://:secret@{api}/v1/x", false,
       Kind::userInfoNotAllowed},
      {"path, query and fragment are not examined", controlPlane,
       "https://{api}/anything?x=1#frag", false, {}},
      {"artifact id of letters, digits, - and _", artifactBridge,
       "https://{api}/v1/artifacts/abc_DEF-123", false, {}},
      {"artifact id with a dot", artifactBridge, "https://{api}/v1/artifacts/abc.bin", false,
       Kind::artifactPathNotAllowed, "Artifact bridge path is not allowed"},
      {"four segments", artifactBridge, "https://{api}/v1/artifacts/a/b", false,
       Kind::artifactPathNotAllowed},
      {"no artifact id", artifactBridge, "https://{api}/v1/artifacts", false,
       Kind::artifactPathNotAllowed},
      {"wrong version", artifactBridge, "https://{api}/v2/artifacts/abc", false,
       Kind::artifactPathNotAllowed},
      {"doubled and trailing slashes", artifactBridge, "https://{api}//v1//artifacts/abc/", false,
       {}},
      {"percent-encoded segment is decoded", artifactBridge, "https://{api}/v1/%61rtifacts/abc",
       false, {}},
      {"result name allowed", artifactBridge, "https://{api}/v1/artifacts/abc?name=out.json", true,
       {}},
      {"result name of 80 characters", artifactBridge,
       "https://{api}/v1/artifacts/abc?name=" + name80, true, {}},
      {"result name not allowed", artifactBridge, "https://{api}/v1/artifacts/abc?name=out.json",
       false, Kind::artifactPathNotAllowed},
      {"bare question mark", artifactBridge, "https://{api}/v1/artifacts/abc?", false,
       Kind::artifactPathNotAllowed},
      {"two name items", artifactBridge, "https://{api}/v1/artifacts/abc?name=a&name=b", true,
       Kind::artifactPathNotAllowed},
      {"name in other case", artifactBridge, "https://{api}/v1/artifacts/abc?Name=a", true,
       Kind::artifactPathNotAllowed},
      {"empty name value", artifactBridge, "https://{api}/v1/artifacts/abc?name=", true,
       Kind::artifactPathNotAllowed},
      {"name without value", artifactBridge, "https://{api}/v1/artifacts/abc?name", true,
       Kind::artifactPathNotAllowed},
      {"result name of 81 characters", artifactBridge,
       "https://{api}/v1/artifacts/abc?name=" + name81, true, Kind::artifactPathNotAllowed},
      {"fragment", artifactBridge, "https://{api}/v1/artifacts/abc#x", true,
       Kind::artifactPathNotAllowed},
      {"empty fragment", artifactBridge, "https://{api}/v1/artifacts/abc#", true,
       Kind::artifactPathNotAllowed},
      {"artifact path on the router host", artifactBridge, "https://{router}/v1/artifacts/abc",
       true, Kind::artifactPathNotAllowed},
      {"control-plane failure passes through", artifactBridge,
       "https://{api}:8443/v1/artifacts/abc", true, Kind::unexpectedPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = run(c);
    if (!c.failure) {
      // The message is built only when the expectation fails, so an empty error is not
      // dereferenced.
      EXPECT_FALSE(error) << error->what();
      continue;
    }
    // An ASSERT because the next lines dereference error; a missing error ends the whole test, and
    // later rows do not run.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), *c.failure);
    if (!c.description.empty()) {
      EXPECT_EQ(error->description(), c.description);
    }
  }
}

TEST(OutboundNetworkPolicyTest, OverlayAddressOnlyFor198_18Slash15OnArtifactBridgeUrls) {
  const boost::urls::url bridge(expand("https://{api}/v1/artifacts/abc?name=r.bin"));
  const boost::urls::url other(expand("https://{api}/v1/providers/x"));
  const struct {
    const char* address;
    bool permitted;
  } cases[] = {
      {"198.18.0.1", true},    {"198.19.255.255", true}, {"198.018.0.1", true},
      {"198.20.0.1", false},   {"198.18.1", false},      {"198.18..1", false},
      {"198.18.0.256", false}, {"198.18.0.1a", false},   {"198.18.0.1.", false},
      {"", false},             {"198.18.0.99999999999999999999", false},
      {"197.18.0.1", false},   {"::ffff:198.18.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutboundNetworkPolicy::permitsArtifactBridgeOverlayAddress(c.address, bridge),
              c.permitted)
        << c.address;
    EXPECT_FALSE(OutboundNetworkPolicy::permitsArtifactBridgeOverlayAddress(c.address, other))
        << c.address;
  }
}

}  // namespace outbound_network_policy_test
}  // namespace tolvane
