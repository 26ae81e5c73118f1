/*
 * Decides whether a response leads to another request and builds that request. The status check
 * comes first, then the Location value is resolved into an absolute URL, and last the previous
 * request is rewritten for it. The old host's addresses and the Authorization header are carried
 * over only when host and port stay the same.
 */
#include "platform/http/redirect.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace tolvane::http {

bool isFollowableRedirectStatus(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<boost::urls::url> redirectTarget(const boost::urls::url& requestUrl,
                                               const std::optional<std::string>& location) {
  if (!location || location->empty()) return std::nullopt;
  const auto reference = boost::urls::parse_uri_reference(*location);
  if (!reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(requestUrl, *reference, resolved)) return std::nullopt;
  // Lower-cases the scheme only; the host keeps its spelling, so hosts are compared ignoring case.
  resolved.normalize_scheme();
  return resolved;
}

Request redirectedRequest(const Request& previous, unsigned status, boost::urls::url target) {
  Request next;
  next.url = std::move(target);
  next.headers = previous.headers;
  next.responseBodyFd = previous.responseBodyFd;
  next.onResponseHead = previous.onResponseHead;
  next.onBodyChunk = previous.onBodyChunk;
  // The vetted addresses belong to the old host; a new host is resolved anew.
  const bool sameOrigin = equalsIgnoringCase(next.url.host(), previous.url.host()) &&
                          effectivePort(next.url) == effectivePort(previous.url);
  if (sameOrigin) next.addresses = previous.addresses;

  // A 302 after PUT keeps PUT and its body, while the same status after POST turns into GET.
  const bool becomesGet =
      status == 303 || ((status == 301 || status == 302) && previous.method == "POST");
  if (becomesGet) {
    // HEAD stays HEAD after a 303, since a GET would bring a body nobody asked for.
    next.method = previous.method == "HEAD" ? "HEAD" : "GET";
    // These describe the body that is no longer sent.
    std::erase_if(next.headers, [](const auto& h) {
      return equalsIgnoringCase(h.first, "Content-Type") ||
             equalsIgnoringCase(h.first, "Content-Length");
    });
  } else {
    next.method = previous.method;
    next.body = previous.body;
  }
  if (!sameOrigin) {
    std::erase_if(next.headers, [](const auto& h) {
      return equalsIgnoringCase(h.first, "Authorization");
    });
  }
  return next;
}

}  // namespace tolvane::http
