#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane {

// Fixed texts and limits of the sealed formats. The coordinator seals task keys and
// inputs and opens outputs with exactly these values: changing one breaks
// every sealed job until the coordinator changes it too.

// First field of the task-key AAD: names the AAD scheme and its version.
inline constexpr std::string_view kSealedTaskKeyAADLabel = "tolvane-sealed-task-key-1";
// First field of the artifact context of "aes-256-gcm-chunked-v1".
inline constexpr std::string_view kSealedArtifactContextLabel = "tolvane-sealed-art-v1";
// Last field of the artifact context of an input (outputs carry the attempt).
inline constexpr std::string_view kSealedArtifactInputWord = "inputs";
// Appended to the associated data of an artifact's last chunk, so that an
// artifact cut at a chunk boundary fails to open.
inline constexpr std::string_view kSealedArtifactFinalChunkMark = "final";

// Size limits of "aes-256-gcm-chunked-v1": a whole artifact's ciphertext and
// one chunk's plaintext.
inline constexpr std::int64_t kSealedArtifactMaximumBytes = 21'474'836'480LL;
inline constexpr std::int64_t kSealedChunkMinimumBytes = 4096;
inline constexpr std::int64_t kSealedChunkMaximumBytes = 16'777'216;

static_assert(kSealedTaskKeyAADLabel.size() == 25);
static_assert(kSealedArtifactContextLabel.size() == 21);
static_assert(kSealedArtifactInputWord.size() == 6);

}  // namespace tolvane
