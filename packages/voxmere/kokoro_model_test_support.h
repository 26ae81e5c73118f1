// Speech model directories written by tests and benchmarks: a configuration,
// a checkpoint under the PyTorch names with seeded random values in bfloat16
// (scaled so the network's output is neither silent nor clipped) and a voice
// pack. Nothing is downloaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "packages/voxmere/kokoro_config.h"
#include "platform/json/strict_json.h"

namespace tolvane::voxmere::testing {

// Phoneme symbols of the test vocabulary (ids 1, 2, ... in this order).
extern const char* const kTestPhonemeSymbols;

// A small network: narrow encoders, the decoder's fixed widths, a vocoder of
// two short stages. `maxPositionEmbeddings` 512 as shipped.
json::Json tinyConfig();
// The shipped network's shapes.
json::Json fullSizeConfig();

struct ModelWriteOptions {
  std::uint64_t seed = 1;
  // Frames each token gets on average at speed 1.
  double framesPerToken = 4.0;
  // Store the checkpoint in float32 (mapped and used in place) rather than
  // bfloat16 (converted at load).
  bool float32 = false;
  // Called with each checkpoint key and its values before they are written,
  // so a test can plant a fault.
  std::function<void(const std::string& key, std::vector<float>& values)> edit;
};

// Writes config.json, kokoro-v1_0.safetensors and voices/af_heart.safetensors
// into `directory`.
void writeModelDirectory(const std::filesystem::path& directory, const json::Json& config,
                         const ModelWriteOptions& options = {});

// The folder's voice pack also as the neural-engine build ships voices:
// "ANE/<voiceID>.bin", raw little-endian float32.
void writeRawVoice(const std::filesystem::path& directory, const std::string& voiceID);

// Tests run many processes side by side: one compute thread each keeps them
// from crowding each other out.
void useOneComputeThread();
// The network's compute threads for this process.
void useComputeThreads(int threads);

// The kind of KokoroError `call` throws; nothing when it throws none.
std::optional<KokoroError::Kind> kokoroErrorKind(const std::function<void()>& call);

// The checkpoint key under which the network's parameter `key` is stored.
std::string checkpointKeyOf(const std::string& key);

}  // namespace tolvane::voxmere::testing
