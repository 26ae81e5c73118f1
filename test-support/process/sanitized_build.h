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
// freed blocks in its quarantine (64 MiB, set by scripts/sanitize.sh) before
// it reuses them, and with their shadow and its allocator's caches that
// comes to up to about twice the quarantine. Nothing elsewhere.
inline constexpr long long kFreedMemoryHeldBytes = kSanitizedBuild ? (128ll << 20) : 0;

// And per thread that runs our code: its fake stack, where AddressSanitizer
// keeps frames to catch a use after return (scripts/sanitize.sh turns that
// on). Frames take its slots in turn, so over a long run it fills whole:
// eleven frame sizes of 1 MiB each for a thread whose stack is 1 MiB or more.
inline constexpr long long kFakeStackBytesPerThread = kSanitizedBuild ? (11ll << 20) : 0;

// Why a test that runs a process out of descriptors cannot run there.
inline constexpr char kNeedsFreeDescriptors[] =
    "UndefinedBehaviorSanitizer opens a pipe to check each dynamic type it has not seen yet, so in a process "
    "with no free descriptor its first such check reports an invalid vptr";

}  // namespace tolvane::testing
