/*
 * Checks present() against a list of raw texts and the exact sentence expected for each, covering
 * row order, case, the fallback and ill-formed bytes.
 */
#include "app/error_presenter.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace error_presenter_test {

TEST(ErrorPresenterTest, FirstMatchingRowWinsCaselessly) {
  // Shared by two cases because the "HTTP 429" and "rate limit" rows carry the same sentence.
  const std::string throttled = "Slow down a moment \xE2\x80\x94 we're throttling traffic. Try again in a minute.";
  const std::string payoutFailed =
      "We couldn't deliver your payout. Open Settings \xE2\x86\x92 Payouts to review your Stripe payout account.";
  // Several inputs contain more than one fragment, so they pin the table's order: "Network
  // timeout" holds both "timeout" and "network" and must get the timeout sentence. Moving rows can
  // break these cases.
  const struct {
    std::string raw;
    std::string message;
  } cases[] = {
      {"Invalid email or password", "That email and password didn't match. Try again."},
      {"HTTP 401 Unauthorized", "Signed out \xE2\x80\x94 please sign in again."},
      {"unauthorized", "Signed out \xE2\x80\x94 please sign in again."},
      {"HTTP 429 Too Many Requests", throttled},
      {"Rate limit exceeded", throttled},
      {"Stripe: payout failed", payoutFailed},
      {"STRIPE_API_ERROR",
       "Our payments processor returned an error. We'll retry automatically; if it persists, ping us via Help "
       "\xE2\x86\x92 Send Feedback."},
      {"Network timeout", "The network took too long to respond. Trying again in a moment."},
      {"Model download failed: network unreachable",
       "A model bundle didn't download cleanly. We'll retry on the next idle window."},
      {"provider_not_payable",
       "Finish connecting your payout account in Settings \xE2\x86\x92 Payouts before payouts can move."},
      {"could not reach the NETWORK", "Couldn't reach Tolvane. Check your internet connection."},
      {"", std::string(ErrorPresenter::kFallback)},
      {"Disk full", std::string(ErrorPresenter::kFallback)},
      // Ill-formed text still yields an answer.
      {"\xFF\xFEQuota", "You've hit a usage cap. Settings \xE2\x86\x92 Account shows your current limits."},
  };
  for (const auto& c : cases) {
    const FriendlyError friendly = ErrorPresenter::present(c.raw);
    // EXPECT lets the remaining cases run after a mismatch, and the streamed raw text tells which
    // one failed.
    EXPECT_EQ(friendly.message, c.message) << c.raw;
    EXPECT_EQ(friendly.detail, c.raw) << "the detail is always the input";
  }
}

}  // namespace error_presenter_test
}  // namespace tolvane
