// How far a start of the provider engine goes.
#pragma once

namespace tolvane {

// `enrolOnly`: the start ends once this computer is enrolled (and its
// executor key registered), without a router link, so no job is taken
// (`tolvane --headless --sign-in`).
enum class ProviderStartMode { online, enrolOnly };

}  // namespace tolvane
