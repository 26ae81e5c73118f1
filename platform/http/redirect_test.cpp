/*
 * Runs the redirect rules over tables, with no network: one for turning a Location value into a
 * URL, one for rewriting a POST. Each row of the second table starts from the same POST, so a
 * difference in the result comes from the status and the target alone. That POST has a body,
 * credentials and fixed addresses, which lets a row show which of them survive.
 */
#include "platform/http/redirect.h"

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

TEST(RedirectTargetTest, ResolvesLocationAgainstTheRequestUrl) {
  // Has a port, a nested path and a query, so the rows show that c replaces b, that /v1/c keeps
  // the port and that the query is dropped.
  const boost::urls::url base("https://api.example:8443/v1/a/b?q=1");
  const struct {
    std::optional<std::string> location;
    std::optional<std::string> expected;
  } cases[] = {
      {"/v1/c", "https://api.example:8443/v1/c"},
      {"c", "https://api.example:8443/v1/a/c"},
      {"//other.example/x", "https://other.example/x"},
      {"HTTPS://Other.example/x", "https://Other.example/x"},
      {"wss://api.example/ws", "wss://api.example/ws"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"https://bad host/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = redirectTarget(base, c.location);
    SCOPED_TRACE(c.location.value_or("<none>"));
    ASSERT_EQ(target.has_value(), c.expected.has_value());
    // Compares the exact text, so a change to the upper-case O of the host would fail.
    if (target) { EXPECT_EQ(target->buffer(), *c.expected); }
  }
}

TEST(RedirectedRequestTest, RewritesMethodBodyAndCredentials) {
  Request post;
  post.method = "POST";
  post.url = boost::urls::url("https://api.example/v1/x");
  post.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"X-A", "1"}};
  post.body = std::string("{}");
  post.addresses = {boost::asio::ip::make_address("127.0.0.1")};

  // API.example:443 counts as the same place as api.example: case is ignored and 443 is the
  // default port.
  const struct {
    const char* name;
    unsigned status;
    const char* target;
    const char* method;
    bool body;
    bool authorization;
    bool addressesKept;
  } cases[] = {
      {"303 same host", 303, "https://api.example/v1/y", "GET", false, true, true},
      {"302 same host", 302, "https://api.example/v1/y", "GET", false, true, true},
      {"307 same host", 307, "https://API.example:443/v1/y", "POST", true, true, true},
      {"308 other host", 308, "https://cdn.example/v1/y", "POST", true, false, false},
      {"307 other port", 307, "https://api.example:444/v1/y", "POST", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request next = redirectedRequest(post, c.status, boost::urls::url(c.target));
    EXPECT_EQ(next.method, c.method);
    EXPECT_EQ(std::holds_alternative<std::string>(next.body), c.body);
    EXPECT_EQ(findHeader(next.headers, "authorization").has_value(), c.authorization);
    // Content-Type has to stay or go together with the body.
    EXPECT_EQ(findHeader(next.headers, "Content-Type").has_value(), c.body);
    EXPECT_EQ(findHeader(next.headers, "X-A"), "1");
    EXPECT_EQ(next.addresses.empty(), !c.addressesKept);
  }
}

}  // namespace
}  // namespace tolvane::http
