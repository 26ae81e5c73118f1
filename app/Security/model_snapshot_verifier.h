#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/Security/model_snapshot_descriptor.h"
#include "platform/crypto/bytes.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// Decides whether a directory is exactly the snapshot a descriptor describes:
// every signed file a regular file of the signed size (and digest, when
// hashing), nothing else but directories, no symbolic link anywhere. Reads
// only; never changes the tree.
struct ModelSnapshotVerifier {
  class VerificationError : public DomainError {
   public:
    enum class Kind { unsafeTree, sizeMismatch, hashMismatch };
    static constexpr const auto& kDomain = error_domain::kModelSnapshotVerification;
    static VerificationError unsafeTree(const std::string& detail);
    static VerificationError sizeMismatch(const std::string& path);
    static VerificationError hashMismatch(const std::string& path);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

   private:
    VerificationError(Kind kind, const std::string& description, std::string detail);
    Kind kind_;
    std::string detail_;
  };

  static constexpr std::size_t kChunkBytes = 1'048'576;

  static void verify(const ModelSnapshotDescriptor& descriptor, const std::filesystem::path& root, bool hashing);
  static std::string sha256Hex(const std::filesystem::path& file);
  // Reads `fd` from its position to its end in chunks of at most kChunkBytes.
  static void forEachChunk(int fd, const std::function<void(crypto::ByteView)>& action);
};

}  // namespace tolvane
