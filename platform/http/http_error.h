#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"

namespace tolvane::http {

// Transport failures, with the URL-loading error codes and descriptions the
// rest of the app classifies (time-outs, lost connections, refused trust).
class Error : public std::runtime_error {
 public:
  enum class Code : int {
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

  static constexpr std::string_view kDomain = "NSURLErrorDomain";

  explicit Error(Code code, std::string detail = {});

  Code code() const noexcept { return code_; }
  int numericCode() const noexcept { return static_cast<int>(code_); }
  // What went wrong underneath (OpenSSL reason, errno text); never shown as the description.
  const std::string& detail() const noexcept { return detail_; }
  static std::string_view describe(Code code);
  DomainError toDomainError() const { return DomainError(std::string(kDomain), numericCode(), what()); }

 private:
  Code code_;
  std::string detail_;
};

}  // namespace tolvane::http
