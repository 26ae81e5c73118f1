#pragma once

#include <optional>
#include <string_view>

#include "platform/http/session.h"

namespace tolvane::http {

bool isFollowableRedirectStatus(unsigned status);

// The absolute URL a Location value names, resolved against the request URL;
// nullopt when it is missing or does not parse.
std::optional<boost::urls::url> redirectTarget(const boost::urls::url& requestUrl,
                                               const std::optional<std::string>& location);

// The request to send next: 303, and 301/302 after a POST, become a GET
// without body; Authorization is dropped when the host or port changes.
Request redirectedRequest(const Request& previous, unsigned status, boost::urls::url target);

}  // namespace tolvane::http
