#include "app/Security/mac_handoff_state.h"

#include "platform/crypto/bytes.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace {

double secondsSince1970(exec::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

MacHandoffState::MacHandoffState(defaults::Defaults& defaults, std::shared_ptr<exec::Clock> clock)
    : defaults_(defaults), clock_(std::move(clock)) {}

std::string MacHandoffState::begin() {
  const crypto::Bytes random = crypto::randomBytes(32);
  std::string state = json::base64UrlEncode(random);
  defaults_.set(kStateKey, state);
  defaults_.set(kIssuedAtKey, secondsSince1970(clock_->wallNow()));
  return state;
}

bool MacHandoffState::consume(std::optional<std::string_view> received) {
  const std::optional<std::string> stored = defaults_.string(kStateKey);
  const double issuedAt = defaults_.doubleValue(kIssuedAtKey);
  defaults_.remove(kStateKey);
  defaults_.remove(kIssuedAtKey);

  if (!stored || stored->empty() || !received || received->empty() || !(issuedAt > 0)) return false;
  const double age = secondsSince1970(clock_->wallNow()) - issuedAt;
  // A state stamped later than now was not issued by this clock's past: refuse
  // it rather than let a clock set backwards stretch its life.
  if (age < 0 || age > static_cast<double>(kMaxAge.count())) return false;
  return crypto::constantTimeEqual(crypto::toBytes(*stored), crypto::toBytes(*received));
}

}  // namespace tolvane
