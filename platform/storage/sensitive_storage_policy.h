#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// Decides whether a directory, or an already opened file or directory, may hold
// customer data: a real directory (or regular file) on a local, writable,
// internal file system whose block device is LUKS-encrypted. Stateless; callable
// from any thread. The sentences are the ones owners and the coordinator see.
class SensitiveStoragePolicy {
 public:
  // The policy's only error: `invalidDirectory` with a sentence.
  class ValidationError : public DomainError {
   public:
    explicit ValidationError(std::string text);
    const std::string& text() const { return text_; }

   private:
    std::string text_;
  };

  // Returns the directory with links resolved and the path normalised, or throws
  // ValidationError (std::filesystem::filesystem_error when the path cannot be
  // resolved at all).
  static std::filesystem::path validateCustomerWritableDirectory(const std::filesystem::path& directory);

  // Checks an open descriptor (a directory when `requireDirectory`, otherwise a
  // regular file). Does not close it.
  static void validateOpenedCustomerWritableDescriptor(int descriptor, bool requireDirectory);
};

}  // namespace tolvane
