// The audio clean-up jobs: loudness normalisation ("audio_normalize") to a
// target integrated loudness under a true-peak ceiling, and spectral-gate
// noise reduction ("accelerate_denoise"). Each reads the private input copy,
// works on mono float samples (audio_dsp.h), writes "result.m4a" (AAC) into a
// fresh 0700 directory "tv-xpc-audio-<operation>-<UUID>" in the private
// scratch root and returns the plain response with that file. Errors are
// XPCAudioDSPContractError cases, or exec::CancellationError; on any failure
// the directory is gone.
#pragma once

#include <filesystem>

#include "app/Execution/audio_processing_contract.h"
#include "platform/media/mono_audio.h"

namespace tolvane {
namespace exec {
class Clock;
class CancelToken;
}  // namespace exec

namespace audio {

struct AudioDSPResult {
  XPCAudioDSPResponse response;
  std::filesystem::path outputURL;   // result.m4a
  std::filesystem::path cleanupURL;  // its directory, the caller's to remove
};

struct SystemAudioDSPWorker {
  static constexpr double kMaxAudioSeconds = 10'800;  // three hours
  static constexpr double kNormalizeRate = 48'000;

  // What an input may be before it is decoded: three hours, 512 MiB,
  // 8 channels, 2 kHz to 384 kHz, a 10-minute decode.
  static media::AudioLimits limits();

  static AudioDSPResult normalize(const XPCAudioNormalizeRequest& request, const std::filesystem::path& input,
                                  const std::filesystem::path& scratchRoot, const exec::Clock& clock,
                                  const exec::CancelToken* cancel = nullptr);
  static AudioDSPResult denoise(const XPCAudioDenoiseRequest& request, const std::filesystem::path& input,
                                const std::filesystem::path& scratchRoot, const exec::Clock& clock,
                                const exec::CancelToken* cancel = nullptr);

  // The rate a denoised file is loaded and encoded at: the source's, capped at
  // 48 kHz and raised to the next rate the AAC encoder takes.
  static int denoiseRate(int sourceRate);
};

}  // namespace audio
}  // namespace tolvane
