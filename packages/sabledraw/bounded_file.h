// Whole small files read with their size checked before anything is
// allocated: the package's configuration, vocabulary and image files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::sabledraw {

class BoundedFileError : public DomainError {
 public:
  enum class Kind { unreadable, tooLarge };
  static constexpr const auto& kDomain = error_domain::kSabledrawBoundedFile;
  BoundedFileError(Kind kind, const std::string& message)
      : DomainError(kDomain, static_cast<int>(kind), message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The regular file's bytes; tooLarge above `maximumBytes`, unreadable when
// it cannot be opened or read, is no regular file or shrinks while read.
std::string readBoundedFile(const std::filesystem::path& file, std::uintmax_t maximumBytes);

}  // namespace tolvane::sabledraw
