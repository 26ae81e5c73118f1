/*
 * Turns a transport error code into the fixed text the error shows, and builds the error from
 * code, text and the underlying detail, which is stored apart from the description.
 */
#include "platform/http/http_error.h"

namespace tolvane::http {

// The views point at string literals, so they stay valid for the whole program.
std::string_view Error::describe(Code code) {
  switch (code) {
    case Code::cancelled: return "cancelled";
    case Code::timedOut: return "The request timed out.";
    case Code::unsupportedURL: return "unsupported URL";
    case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost: return "Could not connect to the server.";
    case Code::networkConnectionLost: return "The network connection was lost.";
    case Code::httpTooManyRedirects: return "too many HTTP redirects";
    case Code::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case Code::badServerResponse: return "bad server response";
    case Code::requestBodyStreamExhausted: return "request body stream exhausted";
    case Code::dataLengthExceedsMaximum: return "resource exceeds maximum size";
    case Code::secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case Code::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case Code::cannotWriteToFile: return "cannot write file";
  }
  // Reached only by a number cast to Code that matches no enumerator; the switch has no default,
  // so compiler warnings can point out a new code without text.
  return "unknown error";
}

Error::Error(Code code, std::string detail)
    : KindDomainError(kDomain, code, std::string(describe(code))), detail_(std::move(detail)) {}

}  // namespace tolvane::http
