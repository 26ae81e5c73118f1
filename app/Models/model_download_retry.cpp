/*
 * Sorts errors into worth retrying or not. The exception_ptr overload unwraps its error and hands
 * it to the other one, which goes by code for the URL-loading domain and by message text for
 * everything else.
 */
#include "app/Models/model_download_retry.h"

#include <array>
#include <string_view>

#include "app/Networking/trusted_input_file_type.h"
#include "platform/error/domain_error.h"
#include "platform/http/http_error.h"

namespace tolvane::ModelDownloadRetry {

namespace {

bool isTransientURLCode(int code) {
  static constexpr std::array<int, 10> kCodes{-1001, -1003, -1004, -1005, -1006, -1008, -1009, -1018, -1019, -1020};
  for (int c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

bool isTransient(const std::exception& error) {
  if (const auto* domain = dynamic_cast<const DomainError*>(&error)) {
    // Returns at once for this domain, so a listed phrase in the message cannot make an unlisted
    // code transient. Other domains fall through to the text.
    if (domain->domain() == http::Error::kDomain) return isTransientURLCode(domain->code());
  }
  const std::string text = asciiLower(error.what());
  // Must stay lowercase, because the message is lowercased before the search.
  static constexpr std::array<std::string_view, 5> kPhrases{"network connection was lost", "not connected to the internet",
                                                            "request timed out", "could not connect to the server",
                                                            "connection reset"};
  for (auto phrase : kPhrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool isTransient(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    // Rethrowing recovers the real type, which the dynamic_cast in the other overload needs.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isTransient(e);
  } catch (...) {
    return false;
  }
}

}  // namespace tolvane::ModelDownloadRetry
