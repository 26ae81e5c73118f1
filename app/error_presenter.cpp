/*
 * Picks the owner's sentence for a raw error by scanning a fixed table from top to bottom and
 * stopping at the first fragment found. Both the text and the fragment go through fold() before
 * the search, so case plays no part. The raw text is copied into the result unfolded.
 */
#include "app/error_presenter.h"

#include <array>
#include <exception>
#include <utility>

#include "platform/unicode/unicode.h"

namespace tolvane::ErrorPresenter {
namespace {

// Order matters where fragments overlap: payout rows before "stripe",
// "model download failed" and "timeout" before "network".
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTable{{
    {"Invalid email or password", "That email and password didn't match. Try again."},
    {"Email already registered", "There's already an account with that email. Try signing in instead."},
    {"password must be at least", "Your password needs to be at least 8 characters."},
    {"Couldn't verify you're human",
     "Account creation happens on the website. Click Sign up on the website, then return here to sign in."},
    {"Unauthorized", "Signed out \xE2\x80\x94 please sign in again."},
    {"bank account not verified",
     "Your payout account isn't connected yet. Open Settings \xE2\x86\x92 Payouts to finish Stripe setup."},
    {"provider_not_payable",
     "Finish connecting your payout account in Settings \xE2\x86\x92 Payouts before payouts can move."},
    {"payout pending",
     "Your payout is on the way \xE2\x80\x94 Stripe deposits usually settle within ~2 business days."},
    {"payout failed",
     "We couldn't deliver your payout. Open Settings \xE2\x86\x92 Payouts to review your Stripe payout account."},
    {"stripe",
     "Our payments processor returned an error. We'll retry automatically; if it persists, ping us via Help "
     "\xE2\x86\x92 Send Feedback."},
    {"model download failed", "A model bundle didn't download cleanly. We'll retry on the next idle window."},
    {"quarantined",
     "The system quarantined a downloaded file. Reopening the app should clear it; otherwise reinstall Tolvane."},
    {"insufficient memory", "Not enough free memory for this task. We'll pass it to another provider."},
    {"no runner", "Your computer doesn't have a runtime for this task type \xE2\x80\x94 we'll route around it."},
    {"rate limit", "Slow down a moment \xE2\x80\x94 we're throttling traffic. Try again in a minute."},
    {"HTTP 429", "Slow down a moment \xE2\x80\x94 we're throttling traffic. Try again in a minute."},
    {"quota", "You've hit a usage cap. Settings \xE2\x86\x92 Account shows your current limits."},
    {"lease expired", "That task took longer than expected. We'll pick up another one shortly."},
    {"thermal", "Your computer got warm and paused. It'll resume once it cools down."},
    {"timeout", "The network took too long to respond. Trying again in a moment."},
    {"network", "Couldn't reach Tolvane. Check your internet connection."},
}};

// Folded for a caseless comparison; ill-formed text falls back to ASCII folding.
std::string fold(std::string_view text) {
  try {
    return unicode::caseFold(text);
  } catch (const std::exception&) {
    // Folding only A to Z is enough here because every fragment in the table is plain ASCII. Other
    // bytes pass through untouched: two stray bytes before "Quota" stay, and the "quota" after
    // them is still found.
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
}

}  // namespace

FriendlyError present(std::string_view raw) {
  const std::string folded = fold(raw);
  // A new row only takes effect for text that no earlier row matches. The array size must equal
  // the number of rows: a size left too large adds pairs with an empty fragment, which is found in
  // every text and would return an empty message in place of the fallback.
  for (const auto& [pattern, message] : kTable) {
    // "Stripe: payout failed" stops at "payout failed" and never reaches "stripe". The views are
    // copied into strings, so the result doesn't depend on the caller's buffer.
    if (folded.find(fold(pattern)) != std::string::npos) return {std::string(message), std::string(raw)};
  }
  return {std::string(kFallback), std::string(raw)};
}

}  // namespace tolvane::ErrorPresenter
