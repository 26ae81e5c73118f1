// Turns the raw text of a failure (a control-plane reply, a network error, a
// runner or payout problem) into one short sentence for the owner, by a fixed
// table of known fragments. Pure and stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

struct FriendlyError {
  std::string message;  // what the owner reads
  std::string detail;   // the raw text, unchanged
};

namespace ErrorPresenter {

inline constexpr std::string_view kFallback =
    "Something went wrong. Try again, or copy the details below if you contact support.";

// The first table row whose fragment the text contains (case-insensitively)
// gives the message; no row: the fallback. Never fails, the empty text included.
FriendlyError present(std::string_view raw);

}  // namespace ErrorPresenter
}  // namespace tolvane
