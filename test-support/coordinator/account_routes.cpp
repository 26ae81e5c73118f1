/*
 * Answers account requests with mostly canned JSON, so client code can run against a server that
 * remembers just two facts: whether the agreement was accepted and whether a payout account
 * exists. The constructor registers the routes through add(), which puts the session check in
 * front of each endpoint and shares one State among them. Endpoints read or raise the flags in
 * that State and hand a finished string to reply(). The functions that build bodies keep no state
 * and take what varies as arguments.
 */
#include "test-support/coordinator/account_routes.h"

#include <charconv>
#include <mutex>

#include <boost/url/parse.hpp>

#include "platform/json/strict_json.h"

namespace tolvane::testing {
namespace asio = boost::asio;
using json::Json;

// Shared by the route handlers and the AccountRoutes object. The flags only ever go from false to
// true, so a test that needs a new account needs a new AccountRoutes.
struct AccountRoutes::State {
  std::function<std::string()> sessionToken;
  std::mutex mutex;
  bool agreementAccepted = false;
  bool hasPayoutAccount = false;

  // The member pointer picks the flag, so one locked function serves both. The value is copied
  // out, and no lock is held while a coroutine is suspended.
  bool read(bool State::*flag) {
    std::lock_guard lock(mutex);
    return this->*flag;
  }
  void raise(bool State::*flag) {
    std::lock_guard lock(mutex);
    this->*flag = true;
  }
  bool authorised(const ServerExchange& ex) const {
    // Asked again for every request, so signing in or out counts from the next one. An empty token
    // refuses everybody; without that test a bare "Bearer " header would match it.
    const std::string token = sessionToken();
    return !token.empty() && ex.header("Authorization") == "Bearer " + token;
  }
};

namespace {

using AccountStatePtr = std::shared_ptr<AccountRoutes::State>;

// Bodies are built as text outside the coroutines (GCC 12 mishandles braced
// JSON literals held across a suspension).
asio::awaitable<void> reply(ServerExchange& ex, unsigned status, std::string body) {
  // `body` is a by-value parameter and lives in the coroutine frame, so it lasts until the
  // response has been sent.
  HeaderList headers{{"Content-Type", "application/json"}};
  co_await ex.respond(status, std::move(headers), std::move(body));
}

std::string accountErrorBody(const std::string& message) {
  Json out = Json::object();
  out["error"] = message;
  return json::dump(out);
}

// device-2 comes first and has only an id and a reliability, which makes a client cope with absent
// fields and with an order that does not follow the ids. Both ids are ones that earnings()
// accepts.
std::string devicesBody() {
  return R"({"devices":[)"
         R"({"id":"device-2","reliability":0.5},)"
         R"({"id":"device-1","reliability":0.93,"uptime_7d_pct":97,"golden_passes":12,"payout_frozen":false,)"
         R"("integrity":0.99,"meets_payout_gate":true,"payout_gate_checks_needed":0}]})";
}

// The one-device body leaves out the payable, held and lifetime fields. In the account-wide body
// the sums agree: 5 payable + 2.5 held = 7.5 pending. The payouts run newest first, and their
// week_start values are 604,800,000 ms apart, exactly seven days.
std::string earningsBody(bool oneDevice) {
  if (oneDevice)
    return R"({"today_usd":1.25,"last7_usd":8.5,"pending_usd":3.75,"paid_jobs_today":4,"payouts":[]})";
  return R"({"today_usd":2.5,"last7_usd":17,"pending_usd":7.5,"payable_usd":5,"held_usd":2.5,)"
         R"("payout_hold_reason":"New account review","lifetime_usd":120.25,"paid_jobs_today":9,)"
         R"("payouts":[{"id":"po-2","week_start":1700000000000,"amount_usd":42.1,"status":"paid"},)"
         R"({"id":"po-1","week_start":1699395200000,"amount_usd":30,"status":"paid"}]})";
}

// Only `accepted` varies. The id has to stay the same as the name legalAccept() compares with, or
// the listed document could not be accepted.
std::string legalDocumentsBody(bool accepted) {
  Json document = Json::object();
  document["id"] = "provider-agreement";
  document["label"] = "Provider Agreement";
  document["path"] = "/legal/provider-agreement";
  document["published"] = true;
  document["enforced"] = true;
  document["version"] = AccountRoutes::kAgreementVersion;
  document["accepted"] = accepted;
  Json out = Json::object();
  out["documents"] = Json::array({document});
  return json::dump(out);
}

// One device of each kind: device-1 is vetted, with its evaluation time between vetted_at and
// vetted_expires_at, and device-2 is quarantined, with a blocker and a reason but no trust_score.
std::string trustStatusBody() {
  return R"({"evaluator_mode":"enforcing","devices":[)"
         R"({"device_id":"device-1","reliability":0.93,"trust_state":"vetted","trust_score":0.97,)"
         R"("trust_blockers":[],"trust_evaluated_at":1700000000000,"vetted":true,"vetted_at":1690000000000,)"
         R"("vetted_expires_at":1710000000000,"last_heartbeat_at":1700000100000},)"
         R"({"device_id":"device-2","reliability":0.5,"trust_state":"quarantined",)"
         R"("trust_blockers":["golden_failures"],"vetted":false,"quarantined_at":1700000050000,)"
         R"("quarantine_reason":"Failed check jobs"}]})";
}

// Even with an account, charges and payouts stay disabled and two requirements are due: the state
// of an owner who has begun onboarding but not completed it.
std::string connectStatusBody(bool hasAccount) {
  if (!hasAccount)
    return R"({"has_account":false,"charges_enabled":false,"payouts_enabled":false,"requirements_due":[]})";
  return R"({"has_account":true,"charges_enabled":false,"payouts_enabled":false,)"
         R"("requirements_due":["external_account","individual.verification.document"]})";
}

// The tariff suggested for a place, with a time-of-use alternative.
std::string ratesBody() {
  Json peak = Json::array();
  for (int month = 0; month < 12; ++month) {
    Json row = Json::array();
    // Each entry is an index into period_usd_per_kwh. Hours 16 to 20 hold 1 and cost 0.48; hour 21
    // and the rest hold 0 and cost 0.21. All twelve months are alike.
    for (int hour = 0; hour < 24; ++hour) row.push_back(hour >= 16 && hour < 21 ? 1 : 0);
    peak.push_back(row);
  }
  Json schedule = Json::object();
  schedule["weekday"] = peak;
  schedule["weekend"] = peak;
  schedule["period_usd_per_kwh"] = Json::array({0.21, 0.48});
  Json timeOfUse = Json::object();
  timeOfUse["source"] = "utility";
  timeOfUse["utility"] = "Bay Power";
  timeOfUse["tariff"] = "TOU-C";
  // A fixed figure, not computed from the schedule, so changing the periods does not change it.
  timeOfUse["average_usd_per_kwh"] = 0.3;
  timeOfUse["schedule"] = schedule;
  Json flat = Json::object();
  flat["utility"] = "Bay Power";
  flat["average_usd_per_kwh"] = 0.32;
  flat["fetched_at"] = 787708800.0;
  Json out = Json::object();
  out["source"] = "utility_rate_database";
  out["suggested"] = flat;
  out["alternatives"] = Json::array({timeOfUse});
  out["excludes_fixed_charges"] = true;
  return json::dump(out);
}

// A decimal coordinate within [-limit, limit], or nullopt.
std::optional<double> coordinate(const std::optional<std::string>& text, double limit) {
  if (!text) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number, so "12abc" is refused although from_chars reads 12 from it.
  // The range test is written as a negation because comparisons with NaN are false: "nan" parses,
  // and would slip past value < -limit || value > limit.
  if (ec != std::errc() || end != text->data() + text->size() || !(value >= -limit && value <= limit))
    return std::nullopt;
  return value;
}

std::optional<std::string> queryValue(const std::string& target, std::string_view name) {
  // Takes a path with its query, such as /v1/energy/rates?lat=37.5&lon=-122; anything that does
  // not parse counts as having no value.
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  auto params = url->params();
  auto found = params.find(name);
  // "?lat" without an equals sign counts as absent, while "?lat=" gives an empty string, which
  // coordinate() then refuses.
  if (found == params.end() || !(*found).has_value) return std::nullopt;
  return std::string((*found).value);
}

using AccountEndpoint = std::function<asio::awaitable<void>(ServerExchange&, AccountRoutes::State&)>;

// Every route needs the session; the handler runs only for a signed-in caller.
void add(TestCoordinator& server, const AccountStatePtr& state, std::string method, std::string path,
         AccountEndpoint endpoint) {
  // The handler holds its own shared_ptr, so the state stays valid for as long as the route does,
  // even after the AccountRoutes object is gone.
  server.route(std::move(method), std::move(path), [state, endpoint](ServerExchange& ex) -> asio::awaitable<void> {
    if (!state->authorised(ex)) {
      co_await reply(ex, 401, accountErrorBody("Not signed in"));
      co_return;
    }
    co_await endpoint(ex, *state);
  });
}

asio::awaitable<void> devices(ServerExchange& ex, AccountRoutes::State&) { co_await reply(ex, 200, devicesBody()); }

asio::awaitable<void> earnings(ServerExchange& ex, AccountRoutes::State&) {
  std::optional<std::string> device = queryValue(ex.target(), "device_id");
  // Without device_id the whole account is reported. An empty device_id is still a value, matches
  // neither device and gets the 404.
  if (device && *device != AccountRoutes::kDeviceId && *device != AccountRoutes::kOtherDeviceId) {
    co_await reply(ex, 404, accountErrorBody("Unknown device"));
    co_return;
  }
  co_await reply(ex, 200, earningsBody(device.has_value()));
}

asio::awaitable<void> legalDocuments(ServerExchange& ex, AccountRoutes::State& state) {
  co_await reply(ex, 200, legalDocumentsBody(state.read(&AccountRoutes::State::agreementAccepted)));
}

asio::awaitable<void> legalAccept(ServerExchange& ex, AccountRoutes::State& state) {
  std::string text = co_await ex.readBody();
  std::string document;
  // Text that does not parse, a body that is not an object and a missing name all leave `document`
  // empty and end in the one 400 below. The reply has to wait until after the handler, since
  // co_await is not allowed inside a catch block.
  try {
    Json body = json::parse(text);
    if (body.is_object()) document = json::optionalString(body, "document").value_or("");
  } catch (const json::JsonError&) {
  }
  if (document != "provider-agreement") {
    co_await reply(ex, 400, accountErrorBody("Unknown document"));
    co_return;
  }
  // Raised before the reply goes out, so a client that has seen the 200 finds the agreement
  // accepted on its next request. Accepting again changes nothing and gives the same answer.
  state.raise(&AccountRoutes::State::agreementAccepted);
  Json out = Json::object();
  out["document"] = document;
  out["version"] = AccountRoutes::kAgreementVersion;
  out["accepted"] = true;
  co_await reply(ex, 200, json::dump(out));
}

asio::awaitable<void> trustStatus(ServerExchange& ex, AccountRoutes::State&) {
  co_await reply(ex, 200, trustStatusBody());
}

asio::awaitable<void> connectStatus(ServerExchange& ex, AccountRoutes::State& state) {
  co_await reply(ex, 200, connectStatusBody(state.read(&AccountRoutes::State::hasPayoutAccount)));
}

// Creates the payout account on first use; each call hands out a fresh link.
asio::awaitable<void> connectOnboard(ServerExchange& ex, AccountRoutes::State& state) {
  std::string text = co_await ex.readBody();
  // Any body is refused, even "{}", and the account is then not created.
  if (!text.empty()) {
    co_await reply(ex, 400, accountErrorBody("No body expected"));
    co_return;
  }
  state.raise(&AccountRoutes::State::hasPayoutAccount);
  Json out = Json::object();
  // The link is a constant, so repeated calls return the same text.
  out["account_link"] = AccountRoutes::kOnboardingLink;
  co_await reply(ex, 200, json::dump(out));
}

asio::awaitable<void> rates(ServerExchange& ex, AccountRoutes::State&) {
  // A missing, malformed or out-of-range coordinate gives the same 400: lat=90 passes, lat=90.1
  // does not.
  if (!coordinate(queryValue(ex.target(), "lat"), 90) || !coordinate(queryValue(ex.target(), "lon"), 180)) {
    co_await reply(ex, 400, accountErrorBody("invalid_location"));
    co_return;
  }
  co_await reply(ex, 200, ratesBody());
}

}  // namespace

AccountRoutes::AccountRoutes(TestCoordinator& server, std::function<std::string()> sessionToken)
    : state_(std::make_shared<State>()) {
  // Set before the first route is added, because the session check in every handler calls it.
  state_->sessionToken = std::move(sessionToken);
  add(server, state_, "GET", "/v1/me/devices", devices);
  add(server, state_, "GET", "/v1/me/earnings", earnings);
  add(server, state_, "GET", "/v1/legal/documents", legalDocuments);
  add(server, state_, "POST", "/v1/legal/accept", legalAccept);
  add(server, state_, "GET", "/v1/providers/trust-status", trustStatus);
  add(server, state_, "GET", "/v1/providers/connect/status", connectStatus);
  add(server, state_, "POST", "/v1/providers/connect/onboard", connectOnboard);
  add(server, state_, "GET", "/v1/energy/rates", rates);
}

AccountRoutes::~AccountRoutes() = default;

bool AccountRoutes::agreementAccepted() const { return state_->read(&State::agreementAccepted); }

}  // namespace tolvane::testing
