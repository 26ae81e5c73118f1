#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/Networking/task_scratch.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// Lower-cases A-Z only: schemes, host names and media types compare without
// regard to ASCII case, and other bytes must pass unchanged.
std::string asciiLower(std::string_view text);

// Gives a downloaded task input the file extension its content type calls for.
class TrustedInputFileType {
 public:
  class FileTypeError : public DomainError {
   public:
    FileTypeError()
        : DomainError(error_domain::kTrustedInputFileType, 0,
                      "Refusing to replace an existing task input while restoring its file type") {}
  };

  // The type before any ";", trimmed and lowercased, looked up in the table.
  static std::optional<std::string> fileExtension(const std::optional<std::string>& contentType);

  // Renames `leafName` inside the task directory to "<leafName>.<extension>"
  // when the content type names an extension the name lacks, and returns the
  // final leaf name. An existing target is never replaced (FileTypeError).
  static std::string restoreExtension(TaskScratch::DirectoryLease& directory, const std::string& leafName,
                                      const std::optional<std::string>& contentType);
};

}  // namespace tolvane
