// The engine's audio at 16 kHz from the shared decoder, its refusals in the
// engine's own error (same kinds, same descriptions).
#include "packages/whisper/whisper_audio.h"
#include "platform/media/mono_audio.h"

namespace tolvane::whisper {

std::vector<float> loadMono16k(const std::filesystem::path& file, const AudioLimits& limits, const exec::Clock& clock,
                               const exec::CancelToken* cancel) {
  try {
    return media::decodeMono(file, limits, [](int) { return kSampleRate; }, clock, cancel).samples;
  } catch (const media::AudioDecodeError& e) {
    throw WhisperAudioError(e.kind(), std::string(e.description()));
  }
}

}  // namespace tolvane::whisper
