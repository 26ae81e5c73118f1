// Pure rules on phoneme strings: stress levels, weight, and the English plural,
// past and -ing endings of a stem. An absent string gives an absent result.
#pragma once

#include <optional>
#include <string>

namespace tolvane::voxmere::lexora {

using Phonemes = std::optional<std::string>;

// Levels: below -1 strips all stress; -1 (or 0 / -0.5 on a string with a
// primary stress) demotes; 0, 0.5 and 1 add a secondary stress to an
// unstressed word; above 1 promotes secondaries or adds a primary.
Phonemes applyStress(const Phonemes& phonemes, std::optional<double> stress);

// 2 per diphthong or affricate, 1 per other character (stress marks included).
int stressWeight(const Phonemes& phonemes);

Phonemes pluralSuffix(const Phonemes& stem, bool british);
Phonemes edSuffix(const Phonemes& stem, bool british);
Phonemes ingSuffix(const Phonemes& stem, bool british);

}  // namespace tolvane::voxmere::lexora
