// What the sanitizer build (scripts/sanitize.sh: AddressSanitizer and
// UndefinedBehaviorSanitizer) changes for tests that measure a process.
#pragma once

namespace tolvane::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Resident bytes a process may gain with no leak: AddressSanitizer keeps
// freed blocks in its quarantine (256 MiB by default) before it reuses them,
// plus their shadow (an eighth). Nothing elsewhere.
inline constexpr long long kFreedMemoryHeldBytes = kSanitizedBuild ? (288ll << 20) : 0;

}  // namespace tolvane::testing
