#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/json/strict_json.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane::testing {

// How the manifest route answers; the default is a correctly signed manifest.
struct ManifestBehaviour {
  enum class Body {
    signedManifest,   // {"signed": true, "manifest": <envelope>}
    notJson,          // text that is not JSON
    jsonArray,        // a JSON array
    signedFalse,      // "signed": false beside a good envelope
    withoutManifest,  // "signed": true, no "manifest"
    manifestString,   // "manifest" is a string
    unknownKid,       // signed by a key the client does not trust
    badSignature,     // the payload changed after signing
    badAlgorithm,     // "sig"."alg" is not "ed25519"
    missingNonce,     // "sig" without "nonce"
    truncated,        // the body is cut off after half its bytes
  };
  unsigned status = 200;  // any other status answers with an error body
  Body body = Body::signedManifest;
  double signedAtOffsetMs = 0;          // signed_at = now + offset
  std::chrono::milliseconds delay{0};   // before answering
};

// The coordinator's signed model manifest on a TestCoordinator: GET
// "/v1/system/model-manifest" signs the current payload afresh on every
// request with the route's own Ed25519 test key, in the model-manifest
// domain; ".../qualification" does the same with the qualification payload
// when the request carries "Authorization: Bearer <token>" (401 otherwise).
class ManifestRoutes {
 public:
  static constexpr char kKid[] = "manifest-test-key";

  // `nowMs` gives the wall clock used for signed_at (default: real time).
  explicit ManifestRoutes(TestCoordinator& server, json::Json payload = json::Json::object(),
                          std::function<double()> nowMs = &EnvelopeSigner::nowMs);
  ~ManifestRoutes();

  const EnvelopeSigner& signer() const;
  void setPayload(json::Json payload);
  void setBehaviour(ManifestBehaviour behaviour);
  void setQualification(std::string token, json::Json payload);
  // Requests answered so far on either path.
  int requestCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
