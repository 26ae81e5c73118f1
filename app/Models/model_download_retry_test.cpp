/*
 * Checks both ways of classifying an error: by code inside the URL-loading domain, and by phrase
 * outside it.
 */
#include "app/Models/model_download_retry.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/error/domain_error.h"
#include "platform/http/http_error.h"

namespace tolvane {
namespace model_download_retry_test {

TEST(ModelDownloadRetryTest, URLLoadingCodesDecideWithoutLookingAtText) {
  using C = http::Error::Code;
  for (C code : {C::timedOut, C::cannotFindHost, C::cannotConnectToHost, C::networkConnectionLost,
                 C::notConnectedToInternet}) {
    EXPECT_TRUE(ModelDownloadRetry::isTransient(http::Error(code))) << static_cast<int>(code);
  }
  for (C code : {C::cancelled, C::httpTooManyRedirects, C::badServerResponse, C::serverCertificateUntrusted}) {
    EXPECT_FALSE(ModelDownloadRetry::isTransient(http::Error(code))) << static_cast<int>(code);
  }
  for (int code : {-1006, -1008, -1018, -1019, -1020}) {
    // A plain DomainError shows that the domain string selects the code path, not the http::Error
    // type. The text "x" contains no known phrase, so only the code can give true.
    EXPECT_TRUE(ModelDownloadRetry::isTransient(DomainError("NSURLErrorDomain", code, "x")));
  }
  // The domain's codes decide, not its text.
  EXPECT_FALSE(ModelDownloadRetry::isTransient(DomainError("NSURLErrorDomain", -1011, "connection reset")));
}

TEST(ModelDownloadRetryTest, OtherErrorsByPhrase) {
  // Mixed case checks the lowercasing; the next line checks that a phrase is found inside a longer
  // message.
  EXPECT_TRUE(ModelDownloadRetry::isTransient(std::runtime_error("The Network Connection Was Lost.")));
  EXPECT_TRUE(ModelDownloadRetry::isTransient(std::runtime_error("peer: connection reset by peer")));
  EXPECT_FALSE(ModelDownloadRetry::isTransient(std::runtime_error("Model snapshot file checksum mismatch: a")));
  // A null pointer means there is no error, and so nothing to retry.
  EXPECT_FALSE(ModelDownloadRetry::isTransient(std::exception_ptr()));
}

}  // namespace model_download_retry_test
}  // namespace tolvane
