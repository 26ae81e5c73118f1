#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/http/session.h"

namespace tolvane {

// Uploads a job output by one "PUT" to the coordinator's artifact bridge and
// returns the stored result's URI. Stateless; uploads may run concurrently.
class ArtifactUpload {
 public:
  class UploadError : public DomainError {
   public:
    enum class Kind { badURL, httpStatus, invalidFile, missingResultURI, networkPolicyRejected };
    static constexpr const auto& kDomain = error_domain::kArtifactUpload;
    static UploadError badURL(std::string target);
    static UploadError httpStatus(std::int64_t status, std::string excerpt);
    static UploadError invalidFile();
    static UploadError missingResultURI();
    static UploadError networkPolicyRejected();

    Kind kind() const noexcept { return kind_; }
    std::int64_t status() const noexcept { return status_; }
    const std::string& text() const noexcept { return text_; }  // target (badURL) or excerpt (httpStatus)
    std::string errorDescription() const { return what(); }

   private:
    UploadError(Kind kind, std::int64_t status, std::string text, const std::string& description)
        : DomainError(kDomain, static_cast<int>(kind), description),
          kind_(kind),
          status_(status),
          text_(std::move(text)) {}
    Kind kind_;
    std::int64_t status_;
    std::string text_;
  };

  // Characters of an error body kept in httpStatus (user-perceived characters).
  static constexpr std::size_t kExcerptLength = 300;

  static boost::asio::awaitable<std::string> upload(std::string bytes, std::string contentType, std::string target);
  // Uploads a file of the task's scratch directory. `path` must name a file
  // inside `scratchDirectory` (absolute, or relative to it); it is opened from
  // the directory one component at a time without following any symbolic link
  // and without "..", so a path steered elsewhere (a link, "../..") is
  // invalidFile. The opened descriptor must be a regular file and exactly that
  // descriptor is streamed, so a file swapped after the check is never what
  // gets sent. Other file-system errors pass as std::system_error.
  static boost::asio::awaitable<std::string> put(std::string path, std::string contentType, std::string target,
                                                 std::filesystem::path scratchDirectory);
  static std::string namedURL(std::string_view target, std::string_view name);
  static std::string responseURI(const http::Response& response);
};

}  // namespace tolvane
