#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

#include "app/Security/envelope.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "platform/crypto/bytes.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"

namespace tolvane {

struct VerifiedModelArtifactDescriptor {
  std::string modelID;
  std::string workloadID;
  std::string url;
  std::string sha256;
  std::int64_t sizeBytes = 0;
  friend bool operator==(const VerifiedModelArtifactDescriptor&, const VerifiedModelArtifactDescriptor&) = default;
};

// How the compute service obtains model weights: only after checking the
// coordinator-signed model manifest, and only from a private copy whose every
// file was hashed against the signed digests after it was made.
struct VerifiedModelStore {
  class StoreError : public DomainError {
   public:
    enum class Kind { unavailable = 0, malformedManifest = 1, signedManifestRequired = 2, modelUnavailable = 3 };
    static constexpr const auto& kDomain = error_domain::kVerifiedModelStore;
    explicit StoreError(Kind kind);
    // With a description of its own (which folder, and why).
    StoreError(Kind kind, const std::string& description);
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  static constexpr std::size_t kMaximumManifestBytes = 2'097'152;

  // `now` (the caller's clock) decides the envelope's freshness and a
  // qualification grant's expiry.
  static ModelSnapshotDescriptor verifiedSnapshotDescriptor(crypto::ByteView signedManifestJSON,
                                                            const std::string& modelID, const std::string& workloadID,
                                                            const std::optional<std::string>& taskID,
                                                            exec::WallTime now);
  // From the shared model store.
  static std::filesystem::path materializeVerifiedDescriptor(const ModelSnapshotDescriptor& descriptor);
  // From the store rooted at `modelRoot` (the layout under <group container>/VerifiedModels).
  static std::filesystem::path materializeFromModelRoot(const std::filesystem::path& modelRoot,
                                                        const ModelSnapshotDescriptor& descriptor);
  static VerifiedModelArtifactDescriptor verifiedArtifactDescriptor(crypto::ByteView signedManifestJSON,
                                                                    const std::string& modelID,
                                                                    const std::string& workloadID, exec::WallTime now);
  static void verifyArtifact(const VerifiedModelArtifactDescriptor& descriptor, const std::filesystem::path& file);

  // The process-wide cache of accepted manifest nonces; the service core
  // replaces it with an empty one after each claim.
  static std::mutex& manifestNonceLock();
  static Envelope::NonceCache& manifestNonceCache();
  static void resetManifestNonceCache();

  // The shared model store, read side: <group container>/VerifiedModels.
  static std::filesystem::path modelRoot(bool create);
  // Where the app stages the snapshot of this label and tree digest: the
  // snapshot folder of the shared layout, its parent created, itself not.
  // Throws StoreError::modelUnavailable for a name outside the rules.
  static std::filesystem::path hostSnapshotDestination(const std::string& framework, const std::string& treeSHA256);
  // The same in the store rooted at `modelRoot` (created when missing).
  static std::filesystem::path hostSnapshotDestination(const std::filesystem::path& modelRoot,
                                                       const std::string& framework, const std::string& treeSHA256);
  static ModelSnapshotDescriptor snapshotDescriptor(const json::Json& payload, const std::string& modelID,
                                                    const std::string& workloadID);
  static VerifiedModelArtifactDescriptor artifactDescriptor(const json::Json& payload, const std::string& modelID,
                                                            const std::string& workloadID);
  static bool isAuthorized(const json::Json& model, const std::string& workloadID);
  static std::filesystem::path materialize(const ModelSnapshotDescriptor& descriptor,
                                           const std::filesystem::path& source);

  // The folder shared by the app and the compute service: the container of
  // the store the app of `storeAccount()` stages into.
  static std::filesystem::path groupContainer();
  // The same for the app of `appUid`: <systemRoot>/<group>/<appUid>, which a
  // packaged install makes (owned by that app user, group readable by the
  // service's group, setgid), when it is a folder; else the development
  // store in this account's own data folder.
  static std::filesystem::path groupContainer(uid_t appUid, const std::filesystem::path& systemRoot);
  static constexpr const char* kSystemRoot = "/var/lib";

  // Whose store this process reads: its own uid, unless the compute service,
  // running under an account of its own, names the app's user at start-up.
  static uid_t storeAccount();
  static void readStoreOf(uid_t appUid);

  // Creates `directory` and its missing parents. A level made inside a
  // setgid folder (the packaged shared store) is 02750: the service's group
  // may traverse and read it, nobody else may.
  static void createStoreDirectories(const std::filesystem::path& directory);
  // Whether snapshots staged below `folder` are shared with the service's
  // group: `folder` carries the setgid bit the shared store hands down.
  static bool isSharedWithGroup(const std::filesystem::path& folder);
  // Makes the tree at `tree` readable by its group (folders 02750, files
  // 0640), never following a link; the service hashes every file before use.
  static void grantGroupRead(const std::filesystem::path& tree);
};

}  // namespace tolvane
