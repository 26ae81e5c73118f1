#pragma once

#include <filesystem>

#include "app/Security/sealed_executor_key_registration.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/p256.h"

namespace tolvane {

// The compute service's executor key: one P-256 key pair kept in the
// service's own 0700 data folder, created once under flock (so two service
// processes never create two keys) by writing a temporary file, syncing it and
// linking it into place: a crash at any point leaves either no key file or a
// whole one, and readers never see a partial key. Only the public key and
// signatures leave the service.
struct SealedExecutorKeyStore {
  static crypto::P256PrivateKey loadOrCreatePrivateKey();
  static SealedExecutorKeyRegistration registration();
  // The DER ECDSA-SHA256 signature of a 32-byte challenge.
  static crypto::Bytes proofSignature(crypto::ByteView challenge);

  // $STATE_DIRECTORY (the service's systemd state directory) when set, else
  // $XDG_STATE_HOME/<compute service bundle id>.
  static std::filesystem::path dataFolder();
  static std::filesystem::path keyFile();
#ifdef TOLVANE_TESTING
  // Runs after the key is written and synced, just before it is linked into
  // place: tests end the process here to stand for a crash. Null to clear.
  // Process-wide on purpose: it is set in a forked child that then dies there.
  static void setBeforeLinkHookForTesting(void (*hook)());
#endif
};

}  // namespace tolvane
