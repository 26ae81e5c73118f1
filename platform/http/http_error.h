#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::http {

enum class URLErrorCode : int {
  cancelled = -999,
  timedOut = -1001,
  unsupportedURL = -1002,
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  httpTooManyRedirects = -1007,
  notConnectedToInternet = -1009,
  badServerResponse = -1011,
  requestBodyStreamExhausted = -1021,
  dataLengthExceedsMaximum = -1103,
  secureConnectionFailed = -1200,
  serverCertificateUntrusted = -1202,
  cannotWriteToFile = -3003,
};

// Transport failures, with the URL-loading error codes and descriptions the
// rest of the app classifies (time-outs, lost connections, refused trust):
// kind() is the typed code, code() its number.
class Error : public KindDomainError<URLErrorCode> {
 public:
  using Code = URLErrorCode;
  static constexpr std::string_view kDomain = error_domain::kURL;

  explicit Error(Code code, std::string detail = {});

  // What went wrong underneath (OpenSSL reason, errno text); never shown as the description.
  const std::string& detail() const noexcept { return detail_; }
  static std::string_view describe(Code code);

 private:
  std::string detail_;
};

}  // namespace tolvane::http
