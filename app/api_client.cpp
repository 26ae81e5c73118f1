#include "app/api_client.h"

#include <boost/url/param.hpp>

#include "app/Networking/outbound_network_policy.h"
#include "app/Networking/pinned_session.h"
#include "app/app_version.h"
#include "app/bundle_identity.h"
#include "platform/http/session.h"

namespace tolvane {
namespace {

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

void checkControlPlane(boost::urls::url_view url) {
  try {
    OutboundNetworkPolicy::validateControlPlane(url, /*websocket=*/false);
  } catch (const OutboundNetworkPolicy::PolicyError&) {
    throw APIError::networkPolicyRejected();
  }
}

}  // namespace

const std::string& APIClient::appVersion() {
  static const std::string version = tolvane::appVersion();
  return version;
}

boost::asio::awaitable<json::Json> APIClient::send(std::string path, std::string method,
                                                   std::optional<json::Json> body,
                                                   std::optional<std::string> token,
                                                   std::vector<QueryItem> query) const {
  co_return co_await sendSegments(splitPath(path), std::move(method), std::move(body), std::move(token),
                                  std::move(query));
}

boost::asio::awaitable<json::Json> APIClient::sendSegments(std::vector<std::string> segments, std::string method,
                                                           std::optional<json::Json> body,
                                                           std::optional<std::string> token,
                                                           std::vector<QueryItem> query) const {
  checkControlPlane(baseURL_);

  http::Request request;
  request.url = baseURL_;
  for (const std::string& segment : segments) request.url.segments().push_back(segment);
  for (const QueryItem& item : query) {
    if (item.value) {
      request.url.params().append({item.name, *item.value});
    } else {
      request.url.params().append(boost::urls::param_view(item.name, boost::urls::no_value));
    }
  }
  request.method = std::move(method);
  request.headers = {
      {"Content-Type", "application/json"},
      {"X-App-Version", appVersion()},
      {"X-App-Bundle", kAppBundleIdentifier},
  };
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) request.body = json::dump(*body);

  checkControlPlane(request.url);

  http::Response reply = co_await PinnedSession::pinned().send(std::move(request));
  if (reply.status < 200 || reply.status > 299) throw APIError::fromFailedReply(reply.status, reply.body);
  co_return json::parse(reply.body);
}

}  // namespace tolvane
