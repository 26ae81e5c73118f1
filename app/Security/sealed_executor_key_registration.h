#pragma once

#include <stdexcept>
#include <string>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class SealedExecutorKeyContractError : public DomainError {
 public:
  enum class Kind { invalidRegistration = 0, invalidProofChallenge = 1, invalidProofSignature = 2, keyUnavailable = 3 };
  static constexpr const auto& kDomain = error_domain::kSealedExecutorKeyContract;
  explicit SealedExecutorKeyContractError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The public half of the compute service's executor key, as registered with
// the control plane.
struct SealedExecutorKeyRegistration {
  static constexpr char kExecutorProfileID[] = "xpc_compute_service_p256_v1";
  static constexpr char kAlgorithm[] = "p256-ecdh-hkdf-sha256-v1";

  std::string executorProfileID;
  std::string algorithm;
  std::string publicKeyX963B64;
  std::string serviceBundleID;

  json::Json toJson() const;
  static SealedExecutorKeyRegistration fromJson(const json::Json& object);
  // Throws invalidRegistration unless profile, algorithm, service and key are the expected ones.
  void validate() const;

  friend bool operator==(const SealedExecutorKeyRegistration&, const SealedExecutorKeyRegistration&) = default;
};

}  // namespace tolvane
