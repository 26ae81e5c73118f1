/*
 * Answers a provider's account and device requests from one in-memory state that the route
 * handlers share. Login, handoff redemption, refresh and e-mail verification issue a bearer token,
 * and only the newest one passes the check wrapped around the remaining routes. A sealed-executor
 * key then takes three calls in order: register the public point, request a challenge for the
 * returned key id, and post a signature over the challenge bytes. A mutex guards the changing
 * fields, and handlers release it before they suspend or call a function that locks it again.
 */
#include "test-support/coordinator/control_plane_routes.h"

#include <map>
#include <mutex>

#include "platform/crypto/p256.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"

namespace tolvane::testing {
namespace asio = boost::asio;
using json::Json;

struct ControlPlaneRoutes::State {
  // Mutable so that the const check in authorised can lock it. It is not recursive, so a method
  // that locks it must not be called while it is held.
  mutable std::mutex mutex;
  // Set by the constructor before any route is added and only read afterwards, which is why
  // handlers read it without the lock.
  ControlPlaneAccount account;
  std::string token;
  int issued = 0;
  std::string fingerprint;
  std::map<std::string, crypto::Bytes> keys;                                 // key id -> X9.63 point
  std::map<std::string, std::pair<std::string, crypto::Bytes>> challenges;  // id -> key id, bytes
  std::optional<crypto::Bytes> provenKey;
  bool emailVerified = false;
  std::function<std::optional<std::string>()> enrollmentState;

  std::string issueToken() {
    std::lock_guard lock(mutex);
    // Overwriting the token ends the previous one: after a second issue the value is "token-2" and
    // a request bearing "token-1" gets 401.
    token = "token-" + std::to_string(++issued);
    return token;
  }
  bool authorised(ServerExchange& ex) const {
    std::lock_guard lock(mutex);
    // The empty check matters before the first issue, when a bare "Bearer " header would otherwise
    // equal the expected value.
    return !token.empty() && ex.header("Authorization") == "Bearer " + token;
  }
  Json session() {
    Json out = Json::object();
    out["token"] = issueToken();
    out["refresh_token"] = account.refreshToken;
    out["user_id"] = account.userId;
    out["email"] = account.email;
    out["full_name"] = account.fullName;
    out["expires_in"] = 3600;
    // Locked only here because issueToken takes the same mutex itself; locking at the top of the
    // function would deadlock.
    std::lock_guard lock(mutex);
    if (emailVerified) out["email_verified_at"] = 1.7e12;
    return out;
  }
};

namespace {

using StatePtr = std::shared_ptr<ControlPlaneRoutes::State>;

// Replies are built outside the coroutines: GCC 12 miscompiles braced lists
// of string literals held across a suspension.
HeaderList jsonHeaders() { return {{"Content-Type", "application/json"}}; }
Json errorBody(std::string message) { return Json{{"error", std::move(message)}}; }
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

asio::awaitable<void> reply(ServerExchange& ex, unsigned status, Json body) {
  HeaderList headers = jsonHeaders();
  std::string text = json::dump(body);
  co_await ex.respond(status, std::move(headers), std::move(text));
}

asio::awaitable<void> fail(ServerExchange& ex, unsigned status, std::string message) {
  Json body = errorBody(std::move(message));
  co_await reply(ex, status, std::move(body));
}

// Reads a JSON object body; nullopt after answering 400 when it is not one.
asio::awaitable<std::optional<Json>> readObject(ServerExchange& ex) {
  std::string text = co_await ex.readBody();
  try {
    Json body = json::parse(text);
    // An array or scalar such as [1] parses but falls through to the same 400 as a syntax error.
    // That reply comes after the try block because co_await is not allowed inside a catch handler.
    if (body.is_object()) co_return body;
  } catch (const json::JsonError&) {
  }
  co_await fail(ex, 400, "Malformed request body");
  co_return std::nullopt;
}

using Endpoint = std::function<asio::awaitable<void>(ServerExchange&, StatePtr)>;

void add(TestCoordinator& server, const StatePtr& state, std::string method, std::string path, Endpoint endpoint,
         bool prefix = false) {
  // The captures live in the lambda object, not in the coroutine frame, so the stored handler must
  // outlive the exchanges it is running.
  Handler handler = [state, endpoint](ServerExchange& ex) -> asio::awaitable<void> {
    co_await endpoint(ex, state);
  };
  if (prefix) {
    server.routePrefix(std::move(method), std::move(path), std::move(handler));
  } else {
    server.route(std::move(method), std::move(path), std::move(handler));
  }
}

// For routes that need the session: the endpoint runs only for a signed-in caller.
Endpoint signedIn(Endpoint endpoint) {
  return [endpoint](ServerExchange& ex, StatePtr state) -> asio::awaitable<void> {
    if (!state->authorised(ex)) {
      co_await fail(ex, 401, "Not signed in");
      co_return;
    }
    co_await endpoint(ex, std::move(state));
  };
}

asio::awaitable<void> login(ServerExchange& ex, StatePtr state) {
  auto body = co_await readObject(ex);
  if (!body) co_return;
  const ControlPlaneAccount& account = state->account;
  if (body->value("email", "") != account.email || body->value("password", "") != account.password) {
    co_await fail(ex, 401, "Invalid email or password");
    co_return;
  }
  // Checked only after the password matched. The reply is a 200 without a token, and the current
  // token stays as it was.
  if (account.mfaRequired) {
    Json body1 = object({{"mfa_required", true}});
    co_await reply(ex, 200, std::move(body1));
    co_return;
  }
  co_await reply(ex, 200, state->session());
}

asio::awaitable<void> redeem(ServerExchange& ex, StatePtr state) {
  auto body = co_await readObject(ex);
  if (!body) co_return;
  if (body->value("code", "") != state->account.handoffCode) {
    co_await fail(ex, 400, "Handoff code expired");
    co_return;
  }
  co_await reply(ex, 200, state->session());
}

asio::awaitable<void> refresh(ServerExchange& ex, StatePtr state) {
  std::string text = co_await ex.readBody();
  bool accepted = false;
  // There are two ways to renew: an empty body relies on the current bearer token, while a body
  // must carry the account's refresh token. The refresh token itself does not change.
  if (text.empty()) {
    accepted = state->authorised(ex);
  } else {
    Json body = json::parse(text);
    accepted = body.value("refresh_token", "") == state->account.refreshToken;
  }
  if (!accepted) {
    co_await fail(ex, 401, "Session expired");
    co_return;
  }
  co_await reply(ex, 200, state->session());
}

asio::awaitable<void> verifyEmail(ServerExchange& ex, StatePtr state) {
  auto body = co_await readObject(ex);
  if (!body) co_return;
  if (body->value("email", "") != state->account.email ||
      body->value("code", "") != state->account.verificationCode) {
    co_await fail(ex, 400, "Invalid verification code");
    co_return;
  }
  {
    // This scope must close before issueToken below, which takes the same mutex.
    std::lock_guard lock(state->mutex);
    state->emailVerified = true;
  }
  Json body2 = object({{"token", state->issueToken()}, {"email_verified_at", 1.7e12}});
  co_await reply(ex, 200, std::move(body2));
}

asio::awaitable<void> resendVerification(ServerExchange& ex, StatePtr) {
  Json body3 = object({{"ok", true}});
  co_await reply(ex, 200, std::move(body3));
}

asio::awaitable<void> enroll(ServerExchange& ex, StatePtr state) {
  auto body = co_await readObject(ex);
  if (!body) co_return;
  {
    std::lock_guard lock(state->mutex);
    state->fingerprint = body->value("fingerprint", "");
  }
  Json body4 = object({{"device_id", ControlPlaneRoutes::kDeviceId}, {"ws_url", "wss://localhost/v1/ws/provider"}});
  std::function<std::optional<std::string>()> enrollmentState;
  {
    std::lock_guard lock(state->mutex);
    // Copied out so that the callback runs unlocked: it may then call currentToken or another
    // locking method without deadlock.
    enrollmentState = state->enrollmentState;
  }
  if (enrollmentState) {
    if (auto answer = enrollmentState()) body4["enrollment_state"] = *answer;
  }
  co_await reply(ex, 200, std::move(body4));
}

asio::awaitable<void> updatePolicy(ServerExchange& ex, StatePtr) {
  Json body5 = object({{"status", "current"},
                      {"message", ""},
                      {"minimum_version", "0.1.0"},
                      {"latest_version", "0.1.0"},
                      {"appcast_url", "https://api.tolvane.net/appcast.xml"}});
  co_await reply(ex, 200, std::move(body5));
}

// Turns the parser's exception into a bool, so registerKey can answer outside a catch handler and
// stores only points that parse.
bool isCurvePoint(const crypto::Bytes& x963) {
  try {
    crypto::P256PublicKey::fromX963(x963);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

asio::awaitable<void> registerKey(ServerExchange& ex, StatePtr state) {
  auto body = co_await readObject(ex);
  if (!body) co_return;
  auto point = json::base64UrlDecode(body->value("public_key_x963_b64", ""));
  if (body->value("device_id", "") != ControlPlaneRoutes::kDeviceId || !point) {
    co_await fail(ex, 400, "Invalid executor key");
    co_return;
  }
  if (!isCurvePoint(*point)) {
    co_await fail(ex, 400, "Invalid executor key");
    co_return;
  }
  std::string keyId;
  {
    std::lock_guard lock(state->mutex);
    // Keys are never removed, so size plus one is unused: the first is key-1, the next key-2.
    // Registering the same point again gives it a second id.
    keyId = "key-" + std::to_string(state->keys.size() + 1);
    state->keys[keyId] = *point;
  }
  Json body6 = object({{"key_id", keyId}, {"enrollment_state", "pending_proof"}, {"sealed_execution_available", false}});
  co_await reply(ex, 200, std::move(body6));
}

// "/v1/providers/sealed-executor-keys/<key id>/challenge" and ".../proof".
asio::awaitable<void> keyAction(ServerExchange& ex, StatePtr state) {
  static constexpr std::string_view kPrefix = "/v1/providers/sealed-executor-keys/";
  const std::string path = ex.path();
  // In range because the route matched this prefix. For a path ending in "key-1/proof" the key id
  // is "key-1" and the action "proof"; without a slash the action is empty and a known key ends in
  // the final 404.
  const std::string rest = path.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  const std::string keyId = rest.substr(0, slash);
  const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  auto body = co_await readObject(ex);
  if (!body) co_return;
  // A unique_lock, since each branch has to unlock by hand before its co_await. Work with the map
  // iterators has to be finished by then.
  std::unique_lock lock(state->mutex);
  auto key = state->keys.find(keyId);
  if (key == state->keys.end()) {
    lock.unlock();
    co_await fail(ex, 404, "Unknown executor key");
    co_return;
  }
  if (action == "challenge") {
    const std::string challengeId = "challenge-" + std::to_string(state->challenges.size() + 1);
    crypto::Bytes bytes = crypto::randomBytes(32);
    state->challenges[challengeId] = {keyId, bytes};
    lock.unlock();
    Json body7 = object({{"challenge_id", challengeId},
                        {"challenge_b64", json::base64UrlEncode(bytes)},
                        {"expires_at", 1.7e12},
                        {"sealed_execution_available", false}});
    co_await reply(ex, 200, std::move(body7));
    co_return;
  }
  if (action == "proof") {
    auto challenge = state->challenges.find(body->value("challenge_id", ""));
    auto signature = json::base64UrlDecode(body->value("signature_der_b64", ""));
    // The order of the tests matters: the lookup is checked before its iterator is dereferenced,
    // and the decoded signature before it is unwrapped. fromX963 gets bytes that registerKey has
    // already parsed.
    const bool valid = challenge != state->challenges.end() && challenge->second.first == keyId && signature &&
                       crypto::P256PublicKey::fromX963(key->second)
                           .isValidDerSignature(*signature, challenge->second.second);
    // Must follow the verification, which reads the stored bytes through this iterator. A failed
    // proof uses up the challenge too, so the caller has to request a new one.
    if (challenge != state->challenges.end()) state->challenges.erase(challenge);  // one use each
    if (valid) state->provenKey = key->second;
    const std::vector<std::string> workloads = state->account.sealedWorkloads;
    lock.unlock();
    if (!valid) {
      co_await fail(ex, 400, "Executor key proof rejected");
      co_return;
    }
    Json body8 = object({{"key_id", keyId},
                        {"enrollment_state", "active"},
                        {"last_proof_at", 1.7e12},
                        {"sealed_execution_available", true},
                        {"sealed_workloads", Json(workloads)}});
    co_await reply(ex, 200, std::move(body8));
    co_return;
  }
  lock.unlock();
  co_await fail(ex, 404, "Not found");
}

}  // namespace

ControlPlaneRoutes::ControlPlaneRoutes(TestCoordinator& server, ControlPlaneAccount account)
    : state_(std::make_shared<State>()) {
  // Stored before the first route is added. The handlers hold their own shared_ptr copies, so the
  // state outlives this object while they exist.
  state_->account = std::move(account);
  add(server, state_, "POST", "/v1/auth/login", login);
  add(server, state_, "POST", "/v1/auth/mac-app-handoff/redeem", redeem);
  add(server, state_, "POST", "/v1/auth/refresh", refresh);
  add(server, state_, "POST", "/v1/auth/verify-email", verifyEmail);
  add(server, state_, "POST", "/v1/auth/resend-verification", signedIn(resendVerification));
  add(server, state_, "POST", "/v1/providers/enroll", signedIn(enroll));
  add(server, state_, "GET", "/v1/providers/update-policy", signedIn(updatePolicy));
  add(server, state_, "POST", "/v1/providers/sealed-executor-keys", signedIn(registerKey));
  // The trailing slash keeps the bare path, which registers a key, from matching this prefix.
  add(server, state_, "POST", "/v1/providers/sealed-executor-keys/", signedIn(keyAction), /*prefix=*/true);
}

ControlPlaneRoutes::~ControlPlaneRoutes() = default;

std::string ControlPlaneRoutes::currentToken() const {
  std::lock_guard lock(state_->mutex);
  return state_->token;
}

std::optional<std::vector<std::uint8_t>> ControlPlaneRoutes::provenExecutorKey() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->provenKey) return std::nullopt;
  return std::vector<std::uint8_t>(state_->provenKey->begin(), state_->provenKey->end());
}

std::string ControlPlaneRoutes::lastFingerprint() const {
  std::lock_guard lock(state_->mutex);
  return state_->fingerprint;
}

// Sets the same flag as verifyEmail but issues no token, so a signed-in caller stays signed in.
void ControlPlaneRoutes::markEmailVerified() {
  std::lock_guard lock(state_->mutex);
  state_->emailVerified = true;
}

// Takes effect with the next enrolment; one that has already copied the old callback still calls
// that one. An empty function drops the field from replies.
void ControlPlaneRoutes::setEnrollmentState(std::function<std::optional<std::string>()> state) {
  std::lock_guard lock(state_->mutex);
  state_->enrollmentState = std::move(state);
}

}  // namespace tolvane::testing
