#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// The coordinator-signed description of one model snapshot: repository,
// revision, files with digests and sizes, and the tree digest over the file
// list. Built only through its validating constructor.
struct ModelSnapshotDescriptor {
  struct File {
    std::string path;
    std::string sha256;
    std::int64_t sizeBytes = 0;
    std::optional<std::string> sourceRepo;
    std::optional<std::string> sourceRevision;
    std::optional<std::string> sourcePath;
    std::optional<std::string> sourceURL;
    friend bool operator==(const File&, const File&) = default;
  };

  class ContractError : public DomainError {
   public:
    enum class Kind { malformed, treeMismatch };
    static constexpr const auto& kDomain = error_domain::kModelSnapshotDescriptor;
    static ContractError malformed(const std::string& detail);
    static ContractError treeMismatch(std::string expected, std::string actual);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const std::string& expected() const { return expected_; }
    const std::string& actual() const { return actual_; }

   private:
    ContractError(Kind kind, const std::string& description);
    Kind kind_;
    std::string detail_, expected_, actual_;
  };

  static constexpr std::int64_t kMaximumFileBytes = 68'719'476'736LL;
  static constexpr std::size_t kMaximumFiles = 10'000;

  ModelSnapshotDescriptor(std::string framework, std::string repo, std::string revision, std::vector<File> files,
                          std::string treeSHA256);

  std::string framework;
  std::string repo;
  std::string revision;
  std::vector<File> files;  // sorted by path
  std::int64_t totalBytes = 0;
  std::string treeSHA256;

  static std::string canonicalTreeSHA256(const std::vector<File>& files);
  static bool isSafeRelativePath(const std::string& path);
  // The licence-URL rule; `downloadHost` is the model maker's download host.
  static bool isLicenceURL(const std::string& url, const std::string& downloadHost);
  static std::string makerDownloadHost();

  // Where a file of this descriptor is downloaded from: its licence URL, or
  // the hub's per-revision path of its repository, revision and path. Throws
  // ContractError::malformed ("unknown file", "source URL").
  boost::urls::url sourceURL(const File& file) const;

  friend bool operator==(const ModelSnapshotDescriptor&, const ModelSnapshotDescriptor&) = default;
};

}  // namespace tolvane
