// Test only: the engine's window loop (language detection, temperature
// fallback with seeded sampling, the no-speech skip, timestamp segments, the
// earlier text as prompt) run on the double-precision reference network. The
// engine lends its tokenizer, token rules and segment cutting only; every
// logit comes from the reference. A service's transcript is checked against it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "packages/whisper/whisper_engine.h"
#include "packages/whisper/whisper_reference.h"

namespace tolvane::whisper::test_model {

struct ReferenceTranscript {
  WhisperTranscript transcript;
  // The tokens of the kept segments, in order (text and timestamps).
  std::vector<std::int32_t> tokens;
};

ReferenceTranscript referenceTranscribe(const ReferenceWhisper& network, const WhisperEngine& engine,
                                        std::span<const float> samples, std::uint64_t seed);

}  // namespace tolvane::whisper::test_model
