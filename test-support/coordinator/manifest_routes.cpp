/*
 * Signs a model manifest afresh for each request and can spoil the answer in a chosen way. Both
 * routes run the same coroutine, serve, with a flag for the qualification variant; it has
 * answerFor build the whole answer under the lock, then waits and sends without it. The setters
 * change the shared State, and a behaviour stays in force for both routes until it is replaced.
 */
#include "test-support/coordinator/manifest_routes.h"

#include <mutex>

#include "platform/crypto/random.h"

namespace tolvane::testing {
namespace asio = boost::asio;
using json::Json;

// The mutex guards the fields that change after construction; the two signers are set up once and
// only read.
struct ManifestRoutes::State {
  mutable std::mutex mutex;
  EnvelopeSigner signer{kKid};
  EnvelopeSigner stranger{"manifest-unknown-key"};
  // Called with the mutex held, so it must not call back into a ManifestRoutes method that locks.
  std::function<double()> nowMs;
  Json payload;
  ManifestBehaviour behaviour;
  std::string qualificationToken;
  Json qualificationPayload = Json::object();
  int requests = 0;
};

namespace {

using StatePtr = std::shared_ptr<ManifestRoutes::State>;
using Body = ManifestBehaviour::Body;

struct Answer {
  unsigned status = 200;
  std::string body;
  bool truncated = false;
  std::chrono::milliseconds delay{0};
};

// Built outside the coroutine: GCC 12 mishandles braced lists held across a suspension.
Answer answerFor(const StatePtr& state, bool qualification, const std::optional<std::string>& authorization) {
  std::lock_guard lock(state->mutex);
  // Counted before the outcome is known, so refused and scripted failures count too, and a delayed
  // answer counts before it is sent.
  ++state->requests;
  const ManifestBehaviour b = state->behaviour;
  Answer answer{b.status, {}, false, b.delay};
  // Checked ahead of the scripted status: a wrong or absent token gives 401 even when the
  // behaviour asks for 500. The delay still applies.
  if (qualification && authorization != "Bearer " + state->qualificationToken) {
    answer.status = 401;
    answer.body = json::dump(Json{{"error", "invalid qualification token"}});
    return answer;
  }
  if (b.status != 200) {
    answer.body = json::dump(Json{{"error", "scripted failure"}});
    return answer;
  }
  const Json& payload = qualification ? state->qualificationPayload : state->payload;
  // The stranger's envelope is properly signed; only the key and its id differ.
  const EnvelopeSigner& signer = b.body == Body::unknownKid ? state->stranger : state->signer;
  // With a clock of 1,000,000 ms and an offset of -5,000, the envelope is signed as of 995,000.
  // The random nonce makes envelopes differ even for the same payload and time.
  Json manifest = signer.sign("model_manifest", payload, EnvelopeSigner::Domain::modelManifest,
                              state->nowMs() + b.signedAtOffsetMs, "n-" + crypto::toHex(crypto::randomBytes(16)));
  Json body = Json::object();
  body["signed"] = b.body != Body::signedFalse;
  switch (b.body) {
    case Body::notJson:
      answer.body = "<html>model manifest</html>";
      return answer;
    case Body::jsonArray:
      answer.body = "[1,2,3]";
      return answer;
    case Body::withoutManifest:
      answer.body = json::dump(body);
      return answer;
    case Body::manifestString:
      body["manifest"] = json::dump(manifest);
      answer.body = json::dump(body);
      return answer;
    case Body::badSignature:
      // The payload is changed after signing, so the signature no longer covers what is sent.
      manifest["payload"]["tampered"] = true;
      break;
    case Body::badAlgorithm:
      manifest["sig"]["alg"] = "rsa";
      break;
    case Body::missingNonce:
      manifest["sig"].erase("nonce");
      break;
    case Body::truncated:
      // The envelope stays whole here; serve makes the cut when it sends.
      answer.truncated = true;
      break;
    // The remaining kinds were settled above, by the choice of signer or the "signed" flag.
    default:
      break;
  }
  body["manifest"] = std::move(manifest);
  answer.body = json::dump(body);
  return answer;
}

asio::awaitable<void> serve(StatePtr state, bool qualification, ServerExchange& ex) {
  co_await ex.consumeBody([](std::string_view) {});
  Answer answer = answerFor(state, qualification, ex.header("Authorization"));
  // The envelope is already signed, so a delay of 2000 ms makes it two seconds older when it is
  // sent.
  if (answer.delay.count() > 0) co_await ex.sleep(answer.delay);
  HeaderList headers{{"Content-Type", "application/json"}};
  if (answer.truncated) {
    // Taken before the body is moved from in the call below; a body of 301 bytes is cut after 150.
    const std::size_t half = answer.body.size() / 2;
    co_await ex.respondTruncated(answer.status, std::move(headers), std::move(answer.body), half);
  } else {
    co_await ex.respond(answer.status, std::move(headers), std::move(answer.body));
  }
}

}  // namespace

ManifestRoutes::ManifestRoutes(TestCoordinator& server, Json payload, std::function<double()> nowMs)
    : state_(std::make_shared<State>()) {
  state_->payload = std::move(payload);
  state_->nowMs = std::move(nowMs);
  const std::string path = "/v1/system/model-manifest";
  server.route("GET", path, [s = state_](ServerExchange& ex) { return serve(s, false, ex); });
  server.route("GET", path + "/qualification", [s = state_](ServerExchange& ex) { return serve(s, true, ex); });
}

ManifestRoutes::~ManifestRoutes() = default;

// Returned without the lock, as the signer does not change; the reference is good while this
// object lives.
const EnvelopeSigner& ManifestRoutes::signer() const { return state_->signer; }

void ManifestRoutes::setPayload(Json payload) {
  std::lock_guard lock(state_->mutex);
  state_->payload = std::move(payload);
}

void ManifestRoutes::setBehaviour(ManifestBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = behaviour;
}

void ManifestRoutes::setQualification(std::string token, Json payload) {
  // One lock covers both fields, so no request sees the new token with the old payload.
  std::lock_guard lock(state_->mutex);
  state_->qualificationToken = std::move(token);
  state_->qualificationPayload = std::move(payload);
}

int ManifestRoutes::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace tolvane::testing
